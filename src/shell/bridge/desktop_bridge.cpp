/*
 * Exposes the generated script bytes as text without copying them; the length comes from the
 * generated size.
 */
#include "shell/bridge/desktop_bridge.h"

#include "shell/bridge/desktop_bridge_js.h"

namespace tovra::shell {

std::string_view desktop_bridge_script() {
  return {reinterpret_cast<const char*>(generated::DESKTOP_BRIDGE_JS),
          generated::DESKTOP_BRIDGE_JS_SIZE};
}

}  // namespace tovra::shell
