#pragma once
// Commands that act on the calling window, and the gate and ready commands of
// the application's own page.

#include <optional>
#include <string>

#include "webview/app.h"

namespace tovra::shell {

void tovra_window_ctl(webview::CommandContext& ctx);
void tovra_gate_show(webview::CommandContext& ctx);  // also routed as tovra_gate_open
void tovra_app_ready(webview::CommandContext& ctx);

struct Size {
  double width;
  double height;
};
// Sizes of "size": absent → 1280 x 800, then limited to 320..7680 x 240..4320
// (lower bound first).
Size window_ctl_size(std::optional<double> width, std::optional<double> height);

// Applies one op to a window; "unknown op" for any other text.
Result<void> apply_window_op(webview::Window& window, const std::string& op,
                             std::optional<double> width, std::optional<double> height);

}  // namespace tovra::shell
