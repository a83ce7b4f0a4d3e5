# Installer signature check against real signatures made at test time.
add_library(tovra_test_signing STATIC "${CMAKE_CURRENT_LIST_DIR}/signing_fixture.cpp")
target_link_libraries(tovra_test_signing PUBLIC tovra_platform)
target_include_directories(tovra_test_signing PUBLIC "${CMAKE_CURRENT_LIST_DIR}")
tovra_add_test(platform_signature_test
  SOURCES "${CMAKE_CURRENT_LIST_DIR}/signature_test.cpp"
  LIBS tovra_platform tovra_test_signing)
