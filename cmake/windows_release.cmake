# What the Windows zip holds beside the library: README-Windows.txt (CRLF line ends), the two
# example programs (sources, their CMakeLists.txt and the built .exe) and the toolchain files
# that the readme names.
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(CORVIDU_IO_ARCH_TEXT "64-bit, x86-64")
  set(CORVIDU_IO_MINGW x86_64-w64-mingw32)
  set(CORVIDU_IO_MINGW_TOOLCHAIN mingw-x86_64.cmake)
else()
  set(CORVIDU_IO_ARCH_TEXT "32-bit, x86")
  set(CORVIDU_IO_MINGW i686-w64-mingw32)
  set(CORVIDU_IO_MINGW_TOOLCHAIN mingw-i686.cmake)
endif()
set(CORVIDU_IO_VERSION ${PROJECT_VERSION})
if(CORVIDU_IO_PDB)
  set(CORVIDU_IO_SYMBOLS_LINE1 "  bin\\corvidu_io.pdb           symbols of the DLL for Visual Studio and WinDbg")
  set(CORVIDU_IO_SYMBOLS_LINE2 "  bin\\corvidctl.pdb            symbols of corvidctl.exe")
else()
  set(CORVIDU_IO_SYMBOLS_LINE1 "  debug\\                       debug information (DWARF, for gdb) of the DLL and of")
  set(CORVIDU_IO_SYMBOLS_LINE2 "                               corvidctl.exe, named in each by .gnu_debuglink")
endif()
configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/README-Windows.txt
               ${PROJECT_BINARY_DIR}/README-Windows.txt @ONLY NEWLINE_STYLE CRLF)
install(FILES ${PROJECT_BINARY_DIR}/README-Windows.txt DESTINATION .)

set(CORVIDU_IO_EXAMPLES exchange_message update_firmware)
foreach(example ${CORVIDU_IO_EXAMPLES})
  add_executable(${example} ${PROJECT_SOURCE_DIR}/examples/${example}.c)
  target_link_libraries(${example} PRIVATE corvidu_io)
  # Stripped, needing no DLL beyond corvidu_io.dll and the system's own.
  target_link_options(${example} PRIVATE -s -static-libgcc -static -fstack-protector-strong)
  set_target_properties(${example} PROPERTIES RUNTIME_OUTPUT_DIRECTORY
                        ${PROJECT_BINARY_DIR}/examples)
  install(TARGETS ${example} RUNTIME DESTINATION examples)
  install(FILES ${PROJECT_SOURCE_DIR}/examples/${example}.c DESTINATION examples)
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/examples/CMakeLists.txt DESTINATION examples)
install(FILES ${PROJECT_SOURCE_DIR}/cmake/${CORVIDU_IO_MINGW_TOOLCHAIN}
              ${PROJECT_SOURCE_DIR}/cmake/clang-cl.cmake
        DESTINATION toolchains)
