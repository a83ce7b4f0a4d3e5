tovra_add_test(common_url_test SOURCES url_test.cpp url_pattern_test.cpp LIBS tovra_common)
