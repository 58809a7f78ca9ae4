# Read by cpack before each generator runs the install.
if(CPACK_GENERATOR MATCHES "^(TGZ|ZIP)$")
  set(ENV{CFG_PC_RELOCATABLE} 1)
else()
  unset(ENV{CFG_PC_RELOCATABLE})
endif()
