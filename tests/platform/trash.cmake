# The freedesktop trash through GIO, in a throwaway HOME.
tovra_add_test(platform_trash_test
  SOURCES "${CMAKE_CURRENT_LIST_DIR}/trash_test.cpp"
  LIBS tovra_platform)
