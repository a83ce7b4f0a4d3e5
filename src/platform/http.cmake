# HTTPS client over libcurl.
target_sources(tovra_platform PRIVATE "${CMAKE_CURRENT_LIST_DIR}/http.cpp")
target_link_libraries(tovra_platform PUBLIC PkgConfig::LIBCURL)
