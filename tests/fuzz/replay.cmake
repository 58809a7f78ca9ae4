# The fuzz targets' bodies as plain programs that run the seed and regression inputs once each, so
# that the test suite replays them in every build. Included from tests/CMakeLists.txt. The bodies
# use POSIX calls and the remote-call library's wire code, which only POSIX builds have.
if(WIN32)
  return()
endif()
include(${CMAKE_CURRENT_LIST_DIR}/targets.cmake)

foreach(name IN LISTS CFG_FUZZ_TARGETS)
  add_executable(${name}_replay ${CFG_FUZZ_DIR}/replay_main.cpp)
  cfg_fuzz_link(${name}_replay ${name})
  # The seeds and the regressions (found crashes, often none) in one run, which must meet some.
  add_test(NAME FuzzReplay.${name}
           COMMAND ${name}_replay ${CFG_FUZZ_DIR}/corpus/${name} ${CFG_FUZZ_DIR}/regressions/${name})
endforeach()
