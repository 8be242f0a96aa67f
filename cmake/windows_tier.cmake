# The windows tier, in the mingw-w64 build tree: the checks of the DLL itself and the host
# program that loads it under Wine against corvid-sim (tests/windows).
#
# corvid-sim is a Linux program, built by the Linux tree: name it with
#   -DCORVID_SIM_EXECUTABLE=<linux build>/sim/corvid-sim
# The default is build/linux/sim/corvid-sim of the source tree.
option(CORVIDU_IO_WINDOWS_TIER "Build the windows tier (host program, Wine harness)" ON)
if(NOT CORVIDU_IO_WINDOWS_TIER)
  return()
endif()

set(CORVID_SIM_EXECUTABLE "${PROJECT_SOURCE_DIR}/build/linux/sim/corvid-sim"
    CACHE FILEPATH "corvid-sim built by the Linux tree, for the windows tier")

enable_testing()
add_subdirectory(${PROJECT_SOURCE_DIR}/tests/windows ${PROJECT_BINARY_DIR}/tests/windows)
