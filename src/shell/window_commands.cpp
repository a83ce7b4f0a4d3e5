/*
 * Lets a page control the window it is shown in and report its own state. Each handler first
 * obtains the calling window and gives up if it is gone. tovra_window_ctl then passes a named
 * operation to apply_window_op, while the other two commands first require the application's own
 * main page.
 */
#include "shell/window_commands.h"

#include <algorithm>

#include "context/own_page.h"
#include "shell/windows.h"

namespace tovra::shell {
namespace {

double clamp_lower_first(double v, double lo, double hi) { return std::min(std::max(v, lo), hi); }

// A null return means the command has already been rejected, so the caller must return without
// answering again.
std::shared_ptr<webview::Window> calling_window(webview::CommandContext& ctx) {
  auto w = ctx.window();
  if (!w) ctx.reject("window closed");
  return w;
}

}  // namespace

// Missing values become 1280 by 800; a request for 100 by 9000 gives 320 by 4320.
Size window_ctl_size(std::optional<double> width, std::optional<double> height) {
  return {clamp_lower_first(width.value_or(1280), 320, 7680),
          clamp_lower_first(height.value_or(800), 240, 4320)};
}

// Names are matched exactly, case included. Width and height matter only to "size"; the preparing
// and centring steps there are best effort, and the result of set_size decides.
Result<void> apply_window_op(webview::Window& w, const std::string& op,
                             std::optional<double> width, std::optional<double> height) {
  if (op == "size") {
    (void)w.set_fullscreen(false);
    (void)w.unmaximize();
    const Size s = window_ctl_size(width, height);
    if (auto r = w.set_size(s.width, s.height); !r) return r;
    (void)w.center();
    return {};
  }
  if (op == "close") return w.close();
  if (op == "front") {
    (void)w.show();
    // Showing comes first because a hidden window cannot take the focus; only the focus result is
    // reported.
    return w.focus();
  }
  if (op == "ontop") return w.set_always_on_top(true);
  if (op == "notontop") return w.set_always_on_top(false);
  if (op == "maximize") return w.maximize();
  if (op == "minimize") return w.minimize();
  if (op == "framed") return w.set_decorations(true);
  if (op == "frameless") return w.set_decorations(false);
  if (op == "fullscreen") return w.set_fullscreen(true);
  return err("tovra_window_ctl: unknown op");
}

void tovra_window_ctl(webview::CommandContext& ctx) {
  auto window = calling_window(ctx);
  if (!window) return;
  auto op = ctx.string("op");
  if (!op) return ctx.reject(op.error());
  // Both sizes are read before the operation is known, so a value of the wrong type rejects even
  // "close".
  auto width = ctx.opt_f64("width");
  if (!width) return ctx.reject(width.error());
  auto height = ctx.opt_f64("height");
  if (!height) return ctx.reject(height.error());
  auto r = apply_window_op(*window, *op, *width, *height);
  if (!r) return ctx.reject(r.error());
  ctx.resolve(nullptr);
}

void tovra_gate_show(webview::CommandContext& ctx) {
  auto window = calling_window(ctx);
  if (!window) return;
  // The page check precedes the show, so a foreign page in the window cannot make it appear
  // through this command.
  if (!context::is_own_main_page(ctx)) return ctx.reject("gate: not the application's own page");
  auto r = window->show();
  if (!r) return ctx.reject(r.error());
  ctx.resolve(nullptr);
}

void tovra_app_ready(webview::CommandContext& ctx) {
  auto window = calling_window(ctx);
  if (!window) return;
  if (!context::is_own_main_page(ctx)) return ctx.reject("ready: not the application's own page");
  // The flag is only ever set to true here, so a page that reports ready twice changes nothing.
  page_ready().exchange(true);
  ctx.resolve(nullptr);
}

}  // namespace tovra::shell
