#pragma once
// The own-page check: is the calling window the main window showing a page
// of the compiled-in panel host over https? Used by the gate, ready and
// sign-in commands; the caller reads the window's label and current address.

#include <optional>
#include <string>
#include <string_view>

namespace tovra::webview {
class Window;
}

namespace tovra::context {

// True when the label is exactly "main", the current address parses with
// the scheme "https", and its serialised host equals that of the product's
// PANEL_URL. Port, path, query and fragment are not compared. An address that
// could not be read (nullopt) or does not parse gives false.
bool is_own_main_page(std::string_view window_label, const std::optional<std::string>& current_url);

// The same check against another panel address.
bool is_own_main_page_of(std::string_view panel_url, std::string_view window_label,
                         const std::optional<std::string>& current_url);

// Whether the product's PANEL_URL holds tool_path (plain substring test); the
// tool families answer only in the product whose address holds their path.
bool panel_url_contains(std::string_view tool_path);

// The own-page check on a live window (null or gone: false): its label and the
// address of the page it currently shows.
bool is_own_main_page(webview::Window* window);

}  // namespace tovra::context
