# Folder walks from descriptors that follow no link, on real trees.
tovra_add_test(platform_fd_test
  SOURCES "${CMAKE_CURRENT_LIST_DIR}/fd_test.cpp"
  LIBS tovra_platform)
