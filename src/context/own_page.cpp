#include "context/own_page.h"

#include "webview/app.h"

#include "common/url.h"
#include "context/identity.h"

namespace tovra::context {

bool is_own_main_page_of(std::string_view panel_url, std::string_view window_label,
                         const std::optional<std::string>& current_url) {
  const std::optional<url::Url> panel = url::parse(panel_url);
  if (!panel || !panel->host) return false;
  if (!current_url) return false;
  const std::optional<url::Url> page = url::parse(*current_url);
  if (!page || page->scheme != "https") return false;
  if (page->host != panel->host) return false;
  return window_label == "main";
}

bool is_own_main_page(std::string_view window_label, const std::optional<std::string>& current_url) {
  return is_own_main_page_of(product::identity().panel_url, window_label, current_url);
}

bool panel_url_contains(std::string_view tool_path) {
  return product::identity().panel_url.find(tool_path) != std::string_view::npos;
}

CallingPage calling_page(const webview::CommandContext& ctx) {
  return CallingPage{ctx.window_label(), ctx.origin().url};
}

bool is_own_main_page(const CallingPage& caller) {
  return is_own_main_page(caller.label, std::optional<std::string>(caller.url));
}

bool is_own_main_page(const webview::CommandContext& ctx) {
  return is_own_main_page(calling_page(ctx));
}

}  // namespace tovra::context
