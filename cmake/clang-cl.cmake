# Building a program against corvidu_io with an MSVC-style toolchain on Linux: clang-cl and
# lld-link, for 32-bit (default) or 64-bit Windows.
#
#   cmake -S . -B build -DCMAKE_TOOLCHAIN_FILE=<this file> [-DCLANG_CL_TARGET=x86_64-pc-windows-msvc]
#         -DCMAKE_PREFIX_PATH=<unpacked corvidu_io zip>
#
# Debian: apt-get install clang lld. Without a Windows SDK there is no C runtime and no system
# import library to link: a program either brings its own (CLANG_CL_LINK_FLAGS names them, with
# /libpath: and /entry: as needed) or is built on Windows with the SDK's libraries.
set(CMAKE_SYSTEM_NAME Windows)
if(NOT CLANG_CL_TARGET)
  set(CLANG_CL_TARGET i686-pc-windows-msvc)
endif()
set(CLANG_CL_TARGET ${CLANG_CL_TARGET} CACHE STRING "clang-cl's target triple")
# The compiler checks read this file again in projects of their own: hand them the settings.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES CLANG_CL_TARGET CLANG_CL_LINK_FLAGS)
if(CLANG_CL_TARGET MATCHES "^x86_64")
  set(CMAKE_SYSTEM_PROCESSOR AMD64)
else()
  set(CMAKE_SYSTEM_PROCESSOR X86)
endif()

find_program(CMAKE_C_COMPILER NAMES clang-cl clang-cl-14 REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES clang-cl clang-cl-14 REQUIRED)
find_program(CMAKE_LINKER NAMES lld-link REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES llvm-rc llvm-rc-14)
find_program(CMAKE_MT NAMES llvm-mt llvm-mt-14)
set(CMAKE_C_COMPILER_TARGET ${CLANG_CL_TARGET})
set(CMAKE_CXX_COMPILER_TARGET ${CLANG_CL_TARGET})
# The compiler checks build a static library: linking a program needs the SDK's libraries.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_EXE_LINKER_FLAGS_INIT "${CLANG_CL_LINK_FLAGS}")
# Nor does it have the system libraries that CMake links into every program by default
# (kernel32.lib user32.lib ...): none, unless the project names its own here.
set(CMAKE_C_STANDARD_LIBRARIES "" CACHE STRING "Libraries linked into every C program")
set(CMAKE_CXX_STANDARD_LIBRARIES "" CACHE STRING "Libraries linked into every C++ program")

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
