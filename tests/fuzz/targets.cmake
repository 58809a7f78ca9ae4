# The fuzz targets, shared by the libFuzzer build (CMakeLists.txt) and the replay in the test
# suite (replay.cmake). Each target is <name>_fuzz.cpp with its seed inputs in corpus/<name>/ and
# the inputs of fixed failures in regressions/<name>/.
set(CFG_FUZZ_DIR ${CMAKE_CURRENT_LIST_DIR})
set(CFG_FUZZ_TARGETS document name remote_args request)

# Adds a target's body to target and links the code it exercises.
function(cfg_fuzz_link target name)
  target_sources(${target} PRIVATE ${CFG_FUZZ_DIR}/${name}_fuzz.cpp ${CFG_FUZZ_DIR}/fuzz_support.cpp)
  target_include_directories(${target} PRIVATE ${CFG_FUZZ_DIR})
  if(name STREQUAL "request")
    target_link_libraries(${target} PRIVATE tramelo_wire cfg_warnings)
  else()
    target_link_libraries(${target} PRIVATE cfg_core cfg_warnings Threads::Threads)
  endif()
endfunction()
