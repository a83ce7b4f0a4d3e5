# Recycle bin: the freedesktop trash through GIO's g_file_trash.
if(NOT TARGET PkgConfig::TOVRA_TRASH_GIO)
  pkg_check_modules(TOVRA_TRASH_GIO REQUIRED IMPORTED_TARGET GLOBAL gio-2.0)
endif()
target_sources(tovra_platform PRIVATE "${CMAKE_CURRENT_LIST_DIR}/trash.cpp")
target_link_libraries(tovra_platform PUBLIC PkgConfig::TOVRA_TRASH_GIO)
