target_sources(tovra_common PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/url.cpp ${CMAKE_CURRENT_SOURCE_DIR}/url_pattern.cpp)
target_link_libraries(tovra_common PUBLIC ICU::uc ICU::i18n)
