tovra_add_test(platform_pty_test
  SOURCES "${CMAKE_CURRENT_LIST_DIR}/pty_test.cpp"
  LIBS tovra_platform
  LABELS threads)
