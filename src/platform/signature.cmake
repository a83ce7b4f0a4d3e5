# Installer signature check: osslsigncode through the runner, OpenSSL to read
# the signer certificate.
target_sources(tovra_platform PRIVATE "${CMAKE_CURRENT_LIST_DIR}/signature.cpp")
target_link_libraries(tovra_platform PUBLIC OpenSSL::Crypto)
