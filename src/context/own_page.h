#pragma once
// The own-page check: is the call from the main window's page of the
// compiled-in panel host over https? Used by the gate, ready and sign-in
// commands. It looks at the page that made the call: its window's label and
// the committed address the admission check saw, never the view's live
// address (which already shows a navigation that has only started).

#include <optional>
#include <string>
#include <string_view>

namespace tovra::webview {
class CommandContext;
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

// The page that made a call: its window's label and its committed address.
struct CallingPage {
  std::string label;
  std::string url;
};

// The calling page of an invoke, as the admission check saw it.
CallingPage calling_page(const webview::CommandContext& ctx);

bool is_own_main_page(const CallingPage& caller);
bool is_own_main_page(const webview::CommandContext& ctx);

}  // namespace tovra::context
