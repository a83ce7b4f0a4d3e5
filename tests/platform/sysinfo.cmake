# System information on the fixture trees of tests/system_monitor/fixtures,
# process control on real children.
add_executable(sysinfo_threads_child "${CMAKE_CURRENT_LIST_DIR}/sysinfo_threads_child.cpp")
target_link_libraries(sysinfo_threads_child PRIVATE Threads::Threads)
tovra_add_test(platform_sysinfo_test
  SOURCES "${CMAKE_CURRENT_LIST_DIR}/sysinfo_test.cpp"
  LIBS tovra_platform)
target_compile_definitions(platform_sysinfo_test PRIVATE
  SYSINFO_THREADS_CHILD="$<TARGET_FILE:sysinfo_threads_child>")
add_dependencies(platform_sysinfo_test sysinfo_threads_child)
