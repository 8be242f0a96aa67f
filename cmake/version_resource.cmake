# corvidu_io_version_resource(<target> <description>)
#
# Gives a Windows executable or DLL a VERSIONINFO resource made from the project's version:
# file and product version (major.minor.patch.0), product name, the description, copyright,
# internal and original file name. Compiled by the mingw resource compiler (windres). Does
# nothing outside Windows builds.
if(WIN32)
  enable_language(RC)
endif()

set(CORVIDU_IO_VERSION_RC_IN ${CMAKE_CURRENT_LIST_DIR}/version.rc.in)
set(CORVIDU_IO_PRODUCT_NAME "corvidu_io")
set(CORVIDU_IO_COPYRIGHT "Copyright (C) 2026 The corvidu_io authors. Apache License 2.0.")

function(corvidu_io_version_resource target description)
  if(NOT WIN32)
    return()
  endif()
  get_target_property(type ${target} TYPE)
  get_target_property(name ${target} OUTPUT_NAME)
  if(NOT name)
    set(name ${target})
  endif()
  if(type STREQUAL "SHARED_LIBRARY")
    set(CORVIDU_IO_RC_FILE_TYPE "VFT_DLL")
    set(CORVIDU_IO_RC_FILE_NAME "${name}.dll")
  else()
    set(CORVIDU_IO_RC_FILE_TYPE "VFT_APP")
    set(CORVIDU_IO_RC_FILE_NAME "${name}.exe")
  endif()
  set(CORVIDU_IO_RC_DESCRIPTION "${description}")
  set(CORVIDU_IO_RC_INTERNAL_NAME "${name}")
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc)
  configure_file(${CORVIDU_IO_VERSION_RC_IN} ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
endfunction()
