# The 32-bit (i686) Linux build: the library, the test double and the unit tier, with the host's
# gcc and g++ and -m32 (Debian: gcc-multilib and g++-multilib), so that the unit tier also runs
# with the 32-bit types of the shipped DLL. File offsets stay 64-bit (_FILE_OFFSET_BITS=64), as in
# any 32-bit Linux build that meets files past 2 GiB.
#
#   cmake -S . -B build/linux32 -DCMAKE_TOOLCHAIN_FILE=cmake/linux-i686.cmake \
#         -DCORVIDU_IO_TOOLS=OFF -DCORVIDU_IO_FUZZ=OFF -DCORVIDU_IO_BENCH=OFF
#   cmake --build build/linux32 --target corvidu_io unit_tests
#
# Debian's libgtest-dev is 64-bit only: GoogleTest is built from its sources inside this build
# (CORVIDU_IO_GTEST_SOURCE, default /usr/src/googletest from the googletest package).
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_FLAGS_INIT "-m32 -D_FILE_OFFSET_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-m32 -D_FILE_OFFSET_BITS=64")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)

if(NOT CORVIDU_IO_GTEST_SOURCE)
  set(CORVIDU_IO_GTEST_SOURCE /usr/src/googletest)
endif()
set(CORVIDU_IO_GTEST_SOURCE ${CORVIDU_IO_GTEST_SOURCE} CACHE PATH
    "GoogleTest sources to build inside this build, in place of an installed GoogleTest")
