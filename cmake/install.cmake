# cmake --install: the library, its header, a CMake package configuration
# (find_package(corvidu_io) -> corvidu_io::corvidu_io) and the pkg-config file corvidu_io.pc.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(CORVIDU_IO_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/corvidu_io)

install(TARGETS corvidu_io EXPORT corvidu_io_targets
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/corvidu_io.h ${PROJECT_BINARY_DIR}/include/corvidu_io_version.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(EXPORT corvidu_io_targets NAMESPACE corvidu_io:: FILE corvidu_io-targets.cmake
        DESTINATION ${CORVIDU_IO_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/corvidu_io-config.cmake.in
                              ${PROJECT_BINARY_DIR}/corvidu_io-config.cmake
                              INSTALL_DESTINATION ${CORVIDU_IO_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/corvidu_io-config-version.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/corvidu_io-config.cmake
              ${PROJECT_BINARY_DIR}/corvidu_io-config-version.cmake
        DESTINATION ${CORVIDU_IO_CMAKE_DIR})

# pkg-config: paths relative to the file itself, so that the tree installs under any
# --prefix and can be moved.
set(CORVIDU_IO_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH CORVIDU_IO_PC_TO_PREFIX /prefix/${CORVIDU_IO_PC_DIR} /prefix)
string(REGEX REPLACE "/$" "" CORVIDU_IO_PC_TO_PREFIX "${CORVIDU_IO_PC_TO_PREFIX}")
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(CORVIDU_IO_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
else()
  set(CORVIDU_IO_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(CORVIDU_IO_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(CORVIDU_IO_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/corvidu_io.pc.in ${PROJECT_BINARY_DIR}/corvidu_io.pc
               @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/corvidu_io.pc DESTINATION ${CORVIDU_IO_PC_DIR})

# Windows: lib/ also holds corvidu_io.def and corvidu_io.lib, the import library for
# MSVC-style linkers (link.exe, lld-link), made from the .def for the DLL's machine. The GNU import library
# libcorvidu_io.dll.a (installed above) lacks the safe-SEH marking that those linkers ask for
# by default.
if(WIN32)
  install(FILES ${PROJECT_SOURCE_DIR}/corvidu_io.def DESTINATION ${CMAKE_INSTALL_LIBDIR})
  find_program(CORVIDU_IO_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14
               DOC "llvm-dlltool, for the MSVC-style import library corvidu_io.lib")
  if(CORVIDU_IO_DLLTOOL)
    set(CORVIDU_IO_MSVC_LIB ${PROJECT_BINARY_DIR}/corvidu_io.lib)
    if(CMAKE_SIZEOF_VOID_P EQUAL 8)
      set(CORVIDU_IO_DLLTOOL_MACHINE i386:x86-64)
    else()
      set(CORVIDU_IO_DLLTOOL_MACHINE i386)
    endif()
    add_custom_command(OUTPUT ${CORVIDU_IO_MSVC_LIB}
                       COMMAND ${CORVIDU_IO_DLLTOOL} -m ${CORVIDU_IO_DLLTOOL_MACHINE} -d ${PROJECT_SOURCE_DIR}/corvidu_io.def
                               -l ${CORVIDU_IO_MSVC_LIB}
                       DEPENDS ${PROJECT_SOURCE_DIR}/corvidu_io.def
                       COMMENT "MSVC-style import library corvidu_io.lib")
    add_custom_target(corvidu_io_msvc_lib ALL DEPENDS ${CORVIDU_IO_MSVC_LIB})
    install(FILES ${CORVIDU_IO_MSVC_LIB} DESTINATION ${CMAKE_INSTALL_LIBDIR})
  else()
    message(WARNING "llvm-dlltool not found (Debian: llvm): corvidu_io.lib is not made")
  endif()
endif()

# An example options file, beside the documentation.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/examples/qvcorvidopts.cfg
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

# Linux: the udev rule that gives the logged-in user access to a plugged-in probe.
if(NOT WIN32)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/linux/70-corvid-probe.rules
          DESTINATION lib/udev/rules.d)
endif()

# The Wireshark dissector of the link captures, for Wireshark's plugin folder.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/wireshark/corvid.lua
        DESTINATION ${CMAKE_INSTALL_DATADIR}/corvidu_io/wireshark)
