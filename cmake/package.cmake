# The release packages, made by CPack from the install tree:
#   build/win32: cpack -G ZIP  -> corvidu_io-<version>-win32.zip
#   build/win64: cpack -G ZIP  -> corvidu_io-<version>-win64.zip, the same layout for x86-64
#                bin/ (corvidu_io.dll, corvidctl.exe, and their .pdb when built with
#                cmake/clang-mingw.cmake), include/, lib/ (corvidu_io.lib,
#                libcorvidu_io.dll.a, corvidu_io.def, cmake/corvidu_io/), debug/ (DWARF files,
#                when built with GCC), examples/, toolchains/, README-Windows.txt, README.md,
#                docs/ (the pages README.md links), LICENSE, CHANGELOG.md
#   build/linux: cpack         -> corvidu_io-<version>-Linux.tar.gz and corvidu_io_<version>_<arch>.deb
#
# Included last by the top-level CMakeLists.txt, so that every target it names exists.
include(GNUInstallDirs)

# The simulator beside the library, where it was built (corvidctl installs itself, in
# tools/corvidctl/CMakeLists.txt).
if(TARGET corvid-sim AND CORVIDU_IO_TOOLS AND NOT WIN32)
  install(TARGETS corvid-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

if(WIN32)
  set(CORVIDU_IO_DOC_DIR .)
else()
  set(CORVIDU_IO_DOC_DIR ${CMAKE_INSTALL_DOCDIR})
endif()
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE
              ${PROJECT_SOURCE_DIR}/CHANGELOG.md
        DESTINATION ${CORVIDU_IO_DOC_DIR})
# The pages that README.md links, beside it as in the sources.
foreach(page building windows-sdk probes network labgrid corvidctl simulator captures testing RELIABILITY)
  install(FILES ${PROJECT_SOURCE_DIR}/docs/${page}.md DESTINATION ${CORVIDU_IO_DOC_DIR}/docs)
endforeach()

# corvidu_io_install_split_debug(<target>): the installed copy of the binary in bin/ is
# stripped; its debug information goes to debug/<file>.debug, which the binary names in its
# .gnu_debuglink section (gdb finds it beside the binary or under its debug-file-directory).
function(corvidu_io_install_split_debug target)
  if(NOT CMAKE_OBJCOPY OR NOT CMAKE_STRIP)
    message(WARNING "objcopy or strip not found: ${target} is installed with its debug information")
    return()
  endif()
  set(file "$<TARGET_FILE_NAME:${target}>")
  install(CODE "
    set(root \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
    set(binary \"\${root}/${CMAKE_INSTALL_BINDIR}/${file}\")
    set(debug \"\${root}/debug/${file}.debug\")
    file(MAKE_DIRECTORY \"\${root}/debug\")
    message(STATUS \"Splitting debug information: \${debug}\")
    execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --only-keep-debug \"\${binary}\" \"\${debug}\"
                    RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR \"objcopy --only-keep-debug failed on \${binary}\")
    endif()
    execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-all \"\${binary}\" RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR \"strip failed on \${binary}\")
    endif()
    execute_process(COMMAND \"${CMAKE_OBJCOPY}\" \"--add-gnu-debuglink=\${debug}\" \"\${binary}\"
                    RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR \"objcopy --add-gnu-debuglink failed on \${binary}\")
    endif()
  ")
endfunction()

# corvidu_io_install_pdb(<target>): built with clang and lld (cmake/clang-mingw.cmake), the
# binary names its PDB in its debug directory by file name; the PDB goes beside it into bin/,
# where Visual Studio and WinDbg look first.
# The DWARF sections that GCC's static libraries (libstdc++, libgcc) bring into the binary are
# stripped from the installed copy (llvm-objcopy keeps the debug directory).
function(corvidu_io_install_pdb target)
  install(FILES "$<TARGET_FILE_DIR:${target}>/$<TARGET_FILE_BASE_NAME:${target}>.pdb"
          DESTINATION ${CMAKE_INSTALL_BINDIR})
  set(file "$<TARGET_FILE_NAME:${target}>")
  install(CODE "
    set(binary \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/${file}\")
    execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --strip-debug \"\${binary}\" RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR \"llvm-objcopy --strip-debug failed on \${binary}\")
    endif()
  ")
endfunction()

if(WIN32)
  foreach(target corvidu_io corvidctl exchange_message update_firmware)
    if(NOT TARGET ${target})
      continue()
    endif()
    if(CORVIDU_IO_PDB)
      corvidu_io_install_pdb(${target})
    elseif(NOT target IN_LIST CORVIDU_IO_EXAMPLES)  # the examples are stripped
      corvidu_io_install_split_debug(${target})
    endif()
  endforeach()
endif()

set(CPACK_PACKAGE_NAME corvidu_io)
set(CPACK_PACKAGE_VENDOR "The corvidu_io authors")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Host-side driver for the Corvid USB debug probes")
set(CPACK_PACKAGE_CONTACT "The corvidu_io authors")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
if(WIN32)
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(CPACK_SYSTEM_NAME win64)
  else()
    set(CPACK_SYSTEM_NAME win32)
  endif()
  set(CPACK_GENERATOR ZIP)
else()
  set(CPACK_GENERATOR TGZ DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION devel)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
      "libcorvidu_io.so with its header, pkg-config file and CMake package configuration;\n corvidctl, the maintenance tool; corvid-sim, the probe simulator.")
  # The .deb installs under /usr (CPack's default for it); the .tar.gz holds the install tree
  # as it is. Both carry stripped binaries.
  set(CPACK_STRIP_FILES ON)
endif()
include(CPack)
