tovra_add_test(platform_process_test
  SOURCES
    "${CMAKE_CURRENT_LIST_DIR}/process_test.cpp"
    "${CMAKE_CURRENT_LIST_DIR}/process_fake_runner_test.cpp"
  LIBS tovra_platform
  LABELS threads)
