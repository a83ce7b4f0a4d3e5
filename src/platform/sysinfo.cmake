# System information from /proc, /sys and /etc under a root path; ending a
# process and changing its priority.
target_sources(tovra_platform PRIVATE "${CMAKE_CURRENT_LIST_DIR}/sysinfo.cpp")
