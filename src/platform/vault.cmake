# Credential vault: the Secret Service through libsecret, and an in-memory fake.
target_sources(tovra_platform PRIVATE "${CMAKE_CURRENT_LIST_DIR}/vault.cpp")
target_link_libraries(tovra_platform PUBLIC PkgConfig::LIBSECRET)
