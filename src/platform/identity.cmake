# Process identity (program name and class) and the user-interface language.
target_sources(tovra_platform PRIVATE "${CMAKE_CURRENT_LIST_DIR}/identity.cpp")
target_link_libraries(tovra_platform PRIVATE PkgConfig::GTK3)
