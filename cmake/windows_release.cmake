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
  set(CORVIDU_IO_SYMBOLS_LINE2 "  bin\\corvidctl.pdb            symbols of corvidctl.exe (each example has its own .pdb)")
else()
  set(CORVIDU_IO_SYMBOLS_LINE1 "  debug\\                       debug information (DWARF, for gdb) of the DLL and of")
  set(CORVIDU_IO_SYMBOLS_LINE2 "                               corvidctl.exe, named in each by .gnu_debuglink")
endif()
configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/README-Windows.txt
               ${PROJECT_BINARY_DIR}/README-Windows.txt @ONLY NEWLINE_STYLE CRLF)
install(FILES ${PROJECT_BINARY_DIR}/README-Windows.txt DESTINATION .)
# The notices of the libraries compiled into the programs.
configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/THIRD-PARTY.txt
               ${PROJECT_BINARY_DIR}/THIRD-PARTY.txt @ONLY NEWLINE_STYLE CRLF)
install(FILES ${PROJECT_BINARY_DIR}/THIRD-PARTY.txt DESTINATION .)

# The built examples go into bin/, beside the DLL that they load, so that they run from where
# the zip was unpacked; their sources stay in examples/.
set(CORVIDU_IO_EXAMPLES exchange_message update_firmware)
foreach(example ${CORVIDU_IO_EXAMPLES})
  add_executable(${example} ${PROJECT_SOURCE_DIR}/examples/${example}.c)
  target_link_libraries(${example} PRIVATE corvidu_io)
  # Needing no DLL beyond corvidu_io.dll and the system's own. With PDBs each gets its own
  # beside it and loses the DWARF of GCC's static libraries at install (cmake/package.cmake);
  # without, it is stripped.
  target_link_options(${example} PRIVATE -static-libgcc -static -fstack-protector-strong)
  if(NOT CORVIDU_IO_PDB)
    target_link_options(${example} PRIVATE -s)
  endif()
  set_target_properties(${example} PROPERTIES RUNTIME_OUTPUT_DIRECTORY
                        ${PROJECT_BINARY_DIR}/examples)
  install(TARGETS ${example} RUNTIME DESTINATION bin)
  install(FILES ${PROJECT_SOURCE_DIR}/examples/${example}.c DESTINATION examples)
endforeach()
# update_firmware takes its arguments from the wide command line (wmain).
target_link_options(update_firmware PRIVATE -municode)
install(FILES ${PROJECT_SOURCE_DIR}/examples/CMakeLists.txt DESTINATION examples)
# An image for trying update_firmware.exe on the simulator: text, not firmware for a probe.
string(REPEAT "A stand-in firmware image for corvid-sim; it is not firmware for a probe.\r\n" 64
       sample_image)
file(WRITE ${PROJECT_BINARY_DIR}/examples/sim_firmware.bin "${sample_image}")
install(FILES ${PROJECT_BINARY_DIR}/examples/sim_firmware.bin DESTINATION examples)
install(FILES ${PROJECT_SOURCE_DIR}/cmake/${CORVIDU_IO_MINGW_TOOLCHAIN}
              ${PROJECT_SOURCE_DIR}/cmake/clang-cl.cmake
        DESTINATION toolchains)
