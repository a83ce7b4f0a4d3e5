# The desktop bridge script, compiled into the shell library.
include("${CMAKE_CURRENT_LIST_DIR}/script.cmake")
target_sources(tovra_shell PRIVATE "${CMAKE_CURRENT_LIST_DIR}/desktop_bridge.cpp")
target_include_directories(tovra_shell PUBLIC "${TOVRA_GENERATED_DIR}")
