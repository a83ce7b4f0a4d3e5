# The Secret Service vault against a throwaway keyring in a private D-Bus
# session (the test program starts itself inside one).
tovra_add_test(platform_vault_test
  SOURCES
    "${CMAKE_CURRENT_LIST_DIR}/vault_test.cpp"
    "${CMAKE_SOURCE_DIR}/tests/signin/keyring_main.cpp"
  LIBS tovra_platform)
target_compile_definitions(platform_vault_test PRIVATE
  TOVRA_KEYRING_SCRIPT="${CMAKE_SOURCE_DIR}/tests/signin/with_keyring.sh")
# Without any Secret Service every operation fails; never a plain file.
tovra_add_test(platform_vault_unavailable_test
  SOURCES "${CMAKE_CURRENT_LIST_DIR}/vault_unavailable_test.cpp"
  LIBS tovra_platform)
