# Makes the desktop bridge script of this build at configure time:
#   ${TOVRA_BRIDGE_GEN_DIR}/desktop_bridge.js     the script with the maker's domain filled in
#   ${TOVRA_BRIDGE_GEN_DIR}/desktop_bridge_js.h   the same bytes as a C++ byte array
# Editing desktop_bridge.js re-runs CMake (configure_file tracks its input).
# Included by the shell library and by the script's tests: every includer
# gets the paths, the files are made once per configure run.
set(TOVRA_BRIDGE_GEN_DIR "${TOVRA_GENERATED_DIR}/shell/bridge")
set(TOVRA_BRIDGE_JS "${TOVRA_BRIDGE_GEN_DIR}/desktop_bridge.js")
set(TOVRA_BRIDGE_JS_HEADER "${TOVRA_BRIDGE_GEN_DIR}/desktop_bridge_js.h")
get_property(_bridge_made GLOBAL PROPERTY TOVRA_BRIDGE_SCRIPT_MADE)
if(_bridge_made)
  return()
endif()
set_property(GLOBAL PROPERTY TOVRA_BRIDGE_SCRIPT_MADE TRUE)

# The domain goes into a single-quoted JavaScript literal.
set(TOVRA_BRIDGE_MAKER_DOMAIN "${TOVRA_MAKER_DOMAIN}")
string(REPLACE "\\" "\\\\" TOVRA_BRIDGE_MAKER_DOMAIN "${TOVRA_BRIDGE_MAKER_DOMAIN}")
string(REPLACE "'" "\\'" TOVRA_BRIDGE_MAKER_DOMAIN "${TOVRA_BRIDGE_MAKER_DOMAIN}")
string(REPLACE "\n" "\\n" TOVRA_BRIDGE_MAKER_DOMAIN "${TOVRA_BRIDGE_MAKER_DOMAIN}")
string(REPLACE "\r" "\\r" TOVRA_BRIDGE_MAKER_DOMAIN "${TOVRA_BRIDGE_MAKER_DOMAIN}")
configure_file("${CMAKE_CURRENT_LIST_DIR}/desktop_bridge.js" "${TOVRA_BRIDGE_JS}" @ONLY)

# A byte array carries any byte, so no text in the script can end the literal.
file(READ "${TOVRA_BRIDGE_JS}" _bridge_hex HEX)
string(LENGTH "${_bridge_hex}" _bridge_hex_len)
math(EXPR _bridge_size "${_bridge_hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bridge_bytes "${_bridge_hex}")
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){24})" "\\1\n" _bridge_bytes "${_bridge_bytes}")
file(WRITE "${TOVRA_BRIDGE_JS_HEADER}.tmp"
  "// Generated from src/shell/bridge/desktop_bridge.js by script.cmake. Do not edit.\n"
  "#pragma once\n#include <cstddef>\n\n"
  "namespace tovra::shell::generated {\n"
  "inline constexpr std::size_t DESKTOP_BRIDGE_JS_SIZE = ${_bridge_size};\n"
  "inline constexpr unsigned char DESKTOP_BRIDGE_JS[DESKTOP_BRIDGE_JS_SIZE + 1] = {\n"
  "${_bridge_bytes}0x00};\n"
  "}  // namespace tovra::shell::generated\n")
file(COPY_FILE "${TOVRA_BRIDGE_JS_HEADER}.tmp" "${TOVRA_BRIDGE_JS_HEADER}" ONLY_IF_DIFFERENT)
file(REMOVE "${TOVRA_BRIDGE_JS_HEADER}.tmp")
unset(_bridge_hex)
unset(_bridge_bytes)
