tovra_add_test(platform_identity_test
  SOURCES "${CMAKE_CURRENT_LIST_DIR}/identity_test.cpp"
  LIBS tovra_platform PkgConfig::GTK3)

# A small GTK program that sets the identity, opens a display and prints what
# a window manager reads from its window; the test runs it under xvfb-run.
pkg_check_modules(TOVRA_IDENTITY_X11 IMPORTED_TARGET x11)
if(TOVRA_IDENTITY_X11_FOUND)
  add_executable(platform_identity_probe "${CMAKE_CURRENT_LIST_DIR}/identity_probe.cpp")
  target_link_libraries(platform_identity_probe PRIVATE tovra_platform PkgConfig::GTK3
    PkgConfig::TOVRA_IDENTITY_X11)
  add_dependencies(platform_identity_test platform_identity_probe)
  target_compile_definitions(platform_identity_test PRIVATE
    TOVRA_IDENTITY_PROBE="$<TARGET_FILE:platform_identity_probe>")
endif()
