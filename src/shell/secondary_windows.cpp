/*
 * Opens panel addresses in a further window of this process or in a new process of the same
 * program. Both commands read their arguments first, then let check_panel_address compare the
 * address with the configured panel, and only then act. The window path goes on through the label
 * filter, the title default and the start script, and does its window lookup and creation on the
 * main loop.
 */
#include "shell/secondary_windows.h"

#include <algorithm>

#include "context/identity.h"
#include "platform/process.h"
#include "shell/bridge/desktop_bridge.h"
#include "shell/quoted.h"

namespace tovra::shell {

// Unwanted bytes are dropped, not replaced, so "my game" and "mygame" both give "mygame" and name
// the same window. A label written wholly in Persian letters leaves nothing and gets the default.
std::string filter_window_label(const std::optional<std::string>& label) {
  std::string out;
  if (label) {
    for (char ch : *label) {
      if (out.size() == 48) break;
      const bool keep = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                        (ch >= '0' && ch <= '9') || ch == '_' || ch == '-';
      if (keep) out.push_back(ch);
    }
  }
  if (out.empty()) out = DEFAULT_SECONDARY_LABEL;
  return out;
}

std::string default_window_title(const std::optional<std::string>& title) {
  return title ? *title : std::string("توورا");
}

// prefix_bad_address decides whether the errors about the caller's address carry the prefix; the
// missing panel address carries it in either case. Both hosts are tested for presence before they
// are dereferenced.
Result<url::Url> check_panel_address(std::string_view address, std::string_view prefix,
                                     bool prefix_bad_address) {
  const auto panel = url::parse(product::identity().panel_url);
  if (!panel) return err(std::string(prefix) + "no panel address");
  auto parsed = url::parse(address);
  if (!parsed) return err(prefix_bad_address ? std::string(prefix) + "bad address" : "bad address");
  if (parsed->scheme != "https" || !parsed->host || !panel->host || *parsed->host != *panel->host) {
    return err(prefix_bad_address ? std::string(prefix) + "foreign host refused"
                                  : "foreign host refused");
  }
  return *std::move(parsed);
}

// The address is assigned before the bridge script's text, so the global is already set when that
// script runs. A panel address that does not parse is passed on as configured.
std::string secondary_window_script() {
  const auto panel = url::parse(product::identity().panel_url);
  const std::string text = panel ? panel->href() : std::string(product::identity().panel_url);
  return "window.__QX_PANEL_URL=" + quoted_literal(text) + ";\n" + std::string(desktop_bridge_script());
}

void tovra_open_window(webview::CommandContext& ctx) {
  webview::App& app = ctx.app();
  auto address = ctx.string("url");
  if (!address) return ctx.reject(address.error());
  auto width = ctx.opt_f64("width");
  if (!width) return ctx.reject(width.error());
  auto height = ctx.opt_f64("height");
  if (!height) return ctx.reject(height.error());
  auto label = ctx.opt_string("label");
  if (!label) return ctx.reject(label.error());
  auto title = ctx.opt_string("title");
  if (!title) return ctx.reject(title.error());

  auto checked = check_panel_address(*address, "tovra_open_window: ", true);
  if (!checked) return ctx.reject(checked.error());

  webview::WindowOptions o;
  o.label = filter_window_label(*label);
  o.url = checked->href();
  o.title = default_window_title(*title);
  // Without a width the window gets 1280; a request for 100 is raised to 480 and one for 10000
  // lowered to 7680. The height works alike.
  o.width = std::min(std::max(width->value_or(1280), 480.0), 7680.0);
  o.height = std::min(std::max(height->value_or(800), 360.0), 4320.0);
  o.focused = true;
  o.init_script = secondary_window_script();
  o.init_script_all_frames = false;

  std::shared_ptr<webview::Window> existing;
  std::optional<Result<std::shared_ptr<webview::Window>>> created;
  // Lookup and creation share one main-loop call, so two requests for one label handled here
  // cannot both find it free. The results are read right after the call, through the captured
  // references.
  const bool ran = app.call_on_main([&] {
    existing = app.window(o.label);
    if (!existing) created.emplace(app.create_window(o));
  });
  if (!ran) return ctx.reject("the application has ended");
  // An open window with this label is only brought forward; the new address, title and size are
  // not applied to it.
  if (existing) {
    (void)existing->show();
    (void)existing->focus();
    return ctx.resolve(nullptr);
  }
  // created holds a value here, because the call ran and found no existing window.
  if (!created->ok()) return ctx.reject(created->error());
  (void)created->value()->focus();
  ctx.resolve(nullptr);
}

void tovra_open_app_window(webview::CommandContext& ctx) {
  auto address = ctx.string("url");
  if (!address) return ctx.reject(address.error());
  auto checked = check_panel_address(*address, "tovra_open_app_window: ", false);
  if (!checked) return ctx.reject(checked.error());
  auto exe = platform::current_exe();
  if (!exe) return ctx.reject(exe.error());
  platform::RunOptions run;
  // The new process receives the address as its first argument, where choose_start_address looks
  // for it. Being an https address, it cannot be taken for a switch such as --help.
  run.argv = {*exe, checked->href()};
  run.inherit_stdio = true;
  auto started = platform::system_runner().spawn(run);
  if (!started) return ctx.reject(started.error());
  ctx.resolve(nullptr);
}

}  // namespace tovra::shell
