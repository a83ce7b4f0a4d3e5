# Text to speech commands.
target_sources(tovra_shell PRIVATE "${CMAKE_CURRENT_LIST_DIR}/tts.cpp")
