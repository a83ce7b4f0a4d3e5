#pragma once
// Secondary windows of this process, and second instances of the program.

#include <optional>
#include <string>
#include <string_view>

#include "common/url.h"
#include "webview/app.h"

namespace tovra::shell {

void tovra_open_window(webview::CommandContext& ctx);
void tovra_open_app_window(webview::CommandContext& ctx);

inline constexpr std::string_view DEFAULT_SECONDARY_LABEL = "tovra-game";

// Keeps ASCII letters, digits, '_' and '-', at most 48; "tovra-game" when
// nothing is left or no label was given.
std::string filter_window_label(const std::optional<std::string>& label);
// The caller's title when given (an empty text counts), else "توورا".
std::string default_window_title(const std::optional<std::string>& title);

// An https address on the panel host (port, path, query and fragment free).
Result<url::Url> check_panel_address(std::string_view address, std::string_view command_prefix,
                                     bool prefix_bad_address);

// "window.__QX_PANEL_URL=<PANEL_URL>;\n" followed by the bridge script.
std::string secondary_window_script();

}  // namespace tovra::shell
