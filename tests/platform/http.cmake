# The HTTPS client against the sign-in tests' loopback TLS stand-in.
tovra_add_test(platform_http_test
  SOURCES "${CMAKE_CURRENT_LIST_DIR}/http_test.cpp"
  LIBS tovra_platform)
target_include_directories(platform_http_test PRIVATE "${CMAKE_SOURCE_DIR}/tests/signin")
target_compile_definitions(platform_http_test PRIVATE
  TOVRA_STANDIN_SCRIPT="${CMAKE_SOURCE_DIR}/tests/signin/standin.py")
