# Turns a text file into a C++ header holding it as a raw string constant.
# cmake -DINPUT=<file> -DOUTPUT=<header> -DNAME=<constant> -P embed_text.cmake
file(READ "${INPUT}" content)
string(FIND "${content}" ")TOVRA_EMBED\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} contains the raw string delimiter")
endif()
set(text "// Generated from ${INPUT}. Do not edit.\n#pragma once\n#include <string_view>\n\n")
string(APPEND text "namespace tovra::webview {\ninline constexpr std::string_view ${NAME} = R\"TOVRA_EMBED(${content})TOVRA_EMBED\";\n}\n")
file(WRITE "${OUTPUT}.tmp" "${text}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
