# Cross-compiling corvidu_io.dll with clang and lld for the mingw-w64 target, with CodeView
# debug information in PDB files that Visual Studio and WinDbg read.
#
#   cmake -S . -B build/win32 -DCMAKE_TOOLCHAIN_FILE=cmake/clang-mingw.cmake
#   cmake -S . -B build/win64 -DCMAKE_TOOLCHAIN_FILE=cmake/clang-mingw.cmake -DMINGW_ARCH=x86_64
#
# Debian: apt-get install clang lld g++-mingw-w64-i686 (or -x86-64): clang compiles and lld
# links, against the C++ library, headers and runtime of mingw-w64's GCC. Every binary gets
# a PDB beside it (<name>.pdb) named in its debug directory; the builds are reproducible (no
# time stamp in the PE header, no build-machine path in the binaries or PDBs).
set(CMAKE_SYSTEM_NAME Windows)
if(NOT MINGW_ARCH)
  set(MINGW_ARCH i686)
endif()
set(MINGW_ARCH ${MINGW_ARCH} CACHE STRING "i686 or x86_64")
set(CMAKE_SYSTEM_PROCESSOR ${MINGW_ARCH})
set(MINGW_PREFIX ${MINGW_ARCH}-w64-mingw32)
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES MINGW_ARCH)

find_program(CMAKE_C_COMPILER NAMES clang clang-14 REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES clang++ clang++-14 REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${MINGW_PREFIX}-windres)
find_program(CMAKE_AR NAMES llvm-ar llvm-ar-14 ${MINGW_PREFIX}-ar)
find_program(CMAKE_RANLIB NAMES llvm-ranlib llvm-ranlib-14 ${MINGW_PREFIX}-ranlib)
find_program(CMAKE_OBJDUMP NAMES ${MINGW_PREFIX}-objdump)
# Strips the DWARF that GCC's static libraries bring along from the installed binaries.
find_program(CMAKE_OBJCOPY NAMES llvm-objcopy llvm-objcopy-14)
set(CMAKE_C_COMPILER_TARGET ${MINGW_PREFIX})
set(CMAKE_CXX_COMPILER_TARGET ${MINGW_PREFIX})

# The C++ library of mingw-w64's GCC (the win32 threading flavour, as its g++ uses).
file(GLOB MINGW_GCC_DIRS /usr/lib/gcc/${MINGW_PREFIX}/*-win32)
list(GET MINGW_GCC_DIRS 0 MINGW_GCC_DIR)
set(mingw_cxx_include
    "-isystem ${MINGW_GCC_DIR}/include/c++ -isystem ${MINGW_GCC_DIR}/include/c++/${MINGW_PREFIX}")
# CodeView, and paths in it relative to the source tree. The compiler and the linker see the
# tree's path as a relative one (cmake/tree_relative.sh), and the compilation directory as ".",
# so that the command lines that CodeView and the PDB keep name no path of the build machine.
get_filename_component(corvidu_source_root "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
set(reproducible "-gcodeview -ffile-compilation-dir=. -ffile-prefix-map=${corvidu_source_root}/=")
foreach(lang C CXX)
  set(CMAKE_${lang}_COMPILER_LAUNCHER ${CMAKE_CURRENT_LIST_DIR}/tree_relative.sh
      ${corvidu_source_root})
  set(CMAKE_${lang}_LINKER_LAUNCHER ${CMAKE_CURRENT_LIST_DIR}/tree_relative.sh
      ${corvidu_source_root})
endforeach()
# The mingw-w64 sysroot alone: never the build machine's /usr/include.
set(CMAKE_SYSROOT /usr/${MINGW_PREFIX})
set(CMAKE_C_FLAGS_INIT "${reproducible}")
set(CMAKE_CXX_FLAGS_INIT "${mingw_cxx_include} ${reproducible}")
# GCC's start files (-B: its crtbegin.o registers the DWARF unwind tables that 32-bit C++
# exceptions need) and its stack protector library (clang's driver does not add it for
# -fstack-protector).
# Every binary's PDB beside it (--pdb= with no name: <binary>.pdb), named in the binary by its
# file name alone. The PDB keeps relative paths relative (/pdbsourcepath:.), where lld would
# otherwise put the build directory before them.
set(linker_flags "-fuse-ld=lld -L${MINGW_GCC_DIR} -B${MINGW_GCC_DIR} -Wl,--no-insert-timestamp -lssp -Wl,--pdb= -Wl,--Xlink=/pdbaltpath:%_PDB% -Wl,--Xlink=/pdbsourcepath:.")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${linker_flags}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${linker_flags}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${linker_flags}")
set(CORVIDU_IO_PDB ON CACHE BOOL "Each binary with a PDB beside it")

set(CMAKE_FIND_ROOT_PATH /usr/${MINGW_PREFIX} ${CMAKE_PREFIX_PATH})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(WINE_EXECUTABLE NAMES wine)
if(WINE_EXECUTABLE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${WINE_EXECUTABLE})
endif()
