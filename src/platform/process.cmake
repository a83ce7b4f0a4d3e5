# Process runner, its fake for tests, program lookup.
target_sources(tovra_platform PRIVATE
  "${CMAKE_CURRENT_LIST_DIR}/child_exec.cpp"
  "${CMAKE_CURRENT_LIST_DIR}/process.cpp"
  "${CMAKE_CURRENT_LIST_DIR}/fake_runner.cpp")
