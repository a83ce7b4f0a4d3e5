# Pseudo terminals: console, child in its own session, reaping watcher.
target_sources(tovra_platform PRIVATE "${CMAKE_CURRENT_LIST_DIR}/pty.cpp")
