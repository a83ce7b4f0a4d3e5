# System information from /proc, /sys and /etc under a root path, one file per
# facility; ending a process and changing its priority.
target_sources(tovra_platform PRIVATE
  "${CMAKE_CURRENT_LIST_DIR}/sysinfo/source.cpp"
  "${CMAKE_CURRENT_LIST_DIR}/sysinfo/processors.cpp"
  "${CMAKE_CURRENT_LIST_DIR}/sysinfo/memory.cpp"
  "${CMAKE_CURRENT_LIST_DIR}/sysinfo/processes.cpp"
  "${CMAKE_CURRENT_LIST_DIR}/sysinfo/networks.cpp"
  "${CMAKE_CURRENT_LIST_DIR}/sysinfo/volumes.cpp"
  "${CMAKE_CURRENT_LIST_DIR}/sysinfo/sensors.cpp"
  "${CMAKE_CURRENT_LIST_DIR}/sysinfo/facts.cpp")
