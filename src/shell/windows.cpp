/*
 * Builds the scripts and options of the splash and main windows, and runs the two waits that
 * decide when the splash gives way. The main window starts hidden, so each wait calls
 * show_and_focus on it before closing the splash. The paint watch gets its news from the splash's
 * paint and close reports, through a SplashPaint shared with its thread; the closer polls
 * page_ready instead. Both block, so they belong off the main thread, and they reach the splash
 * through call_on_main. Either may find the splash already gone, and then has nothing to close.
 */
#include "shell/windows.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>

#include "shell/bridge/desktop_bridge.h"
#include "shell/quoted.h"

namespace tovra::shell {

// The static inside the function is created on the first call, safely even if two threads call at
// once, so the setter and the closer share one flag.
std::atomic<bool>& page_ready() {
  static std::atomic<bool> flag{false};
  return flag;
}

std::string splash_script(std::string_view language) {
  return "window.__QX_LANG=" + quoted_literal(language) + ";";
}

// The globals come first in the text, so they are already set when the bridge script after them
// runs. Both strings go in through quoted_literal; the gate is a bare false.
std::string main_script(std::string_view start_address, std::string_view language) {
  std::string s;
  s += "window.__QX_PANEL_URL=" + quoted_literal(start_address) + ";\n";
  s += "window.__QX_BOOT_LANG=" + quoted_literal(language) + ";\n";
  s += "window.__QX_SHELL_GATE=false;\n";
  s += desktop_bridge_script();
  return s;
}

webview::WindowOptions splash_window_options(std::string_view display_name,
                                             std::string_view language) {
  webview::WindowOptions o;
  o.label = std::string(SPLASH_LABEL);
  o.url = std::string(LOCAL_PAGE_PREFIX) + "splash.html";
  o.title = std::string(display_name);
  o.width = 640;
  o.height = 400;
  o.resizable = false;
  o.decorations = false;
  o.always_on_top = true;
  o.skip_taskbar = true;
  o.center = true;
  o.background = std::array<std::uint8_t, 4>{0, 0, 0, 255};
  o.visible = true;
  o.drag_drop = true;
  o.init_script = splash_script(language);
  o.init_script_all_frames = true;
  o.report_paint = true;
  return o;
}

webview::WindowOptions main_window_options(std::string_view display_name,
                                           std::string_view main_address,
                                           std::string_view start_address,
                                           std::string_view language) {
  webview::WindowOptions o;
  o.label = std::string(MAIN_LABEL);
  o.url = std::string(main_address);
  o.title = std::string(display_name);
  o.width = 1280;
  o.height = 800;
  o.min_width = 480;
  o.min_height = 360;
  o.resizable = true;
  o.decorations = true;
  o.maximized = true;
  o.visible = false;
  o.drag_drop = false;
  o.init_script = main_script(start_address, language);
  // The bridge expects to run in every frame of the main window's pages.
  o.init_script_all_frames = true;
  return o;
}

namespace {

// What the splash watch waits for; set on the main thread.
struct SplashPaint {
  std::mutex mu;
  std::condition_variable cv;
  // Both flags are guarded by mu and only go from false to true, so once settled() holds it stays
  // true.
  bool painted = false;
  bool closed = false;

  // Takes no lock itself: the caller must hold mu, as wait_until and still_unpainted do.
  bool settled() const { return painted || closed; }
  // The flag is chosen by member pointer. The lock ends before notify_all, so the woken thread
  // does not run straight into a held mutex.
  void set(bool SplashPaint::*flag) {
    {
      std::lock_guard lock(mu);
      this->*flag = true;
    }
    cv.notify_all();
  }
  bool wait_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu);
    // The predicate covers spurious wake-ups and a flag set before the wait began. False means the
    // deadline passed with neither flag set.
    return cv.wait_until(lock, deadline, [this] { return settled(); });
  }
  bool still_unpainted() {
    std::lock_guard lock(mu);
    return !settled();
  }
};

// Failures ignored.
void show_and_focus(const std::shared_ptr<webview::Window>& window) {
  if (!window) return;
  (void)window->show();
  (void)window->focus();
}

long long ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

}  // namespace

void watch_splash_paint(webview::App& app, const std::shared_ptr<webview::Window>& splash,
                        const std::shared_ptr<webview::Window>& main) {
  if (!splash) return;
  auto state = std::make_shared<SplashPaint>();
  // The handlers share ownership of the state, so a report that comes after the watch thread has
  // ended still writes to a live object.
  splash->on_painted([state](webview::Window&) { state->set(&SplashPaint::painted); });
  splash->on_closed([state](webview::Window&) { state->set(&SplashPaint::closed); });
  const auto start = std::chrono::steady_clock::now();
  // Weak pointers keep the watch from holding a closed window alive for its seconds of waiting.
  std::weak_ptr<webview::Window> weak_splash = splash;
  std::weak_ptr<webview::Window> weak_main = main;
  auto watch = [state, start, weak_splash, weak_main, app = &app] {
    // One step of recovery, taken on the main thread, where the paint and
    // close reports arrive, so neither can come in between the check and the
    // step. False when the splash has painted or gone meanwhile.
    auto step = [&](const char* what, auto&& act) {
      // The closure captures locals by reference, so this relies on call_on_main returning only
      // when the closure can no longer run.
      bool taken = false;
      app->call_on_main([&] {
        auto splash = weak_splash.lock();
        if (!splash || !state->still_unpainted()) return;
        std::fprintf(stderr, "splash: not painted after %lld ms; %s\n", ms_since(start), what);
        std::fflush(stderr);
        taken = act(*splash);
      });
      return taken;
    };
    if (state->wait_until(start + SPLASH_PAINT_WAIT)) return;
    // False ends the watch: the splash has painted, closed or gone, or restart_page failed.
    if (!step("loading it in a new page process",
              [](webview::Window& splash) { return splash.restart_page().ok(); }))
      return;
    // Counted from now, not from start, so the new process gets its full time: a restart at 4100
    // ms is given until about 7100 ms.
    if (state->wait_until(std::chrono::steady_clock::now() + SPLASH_RETRY_WAIT)) return;
    step("closing it, main window shown", [&](webview::Window& splash) {
      // Shown before the splash closes, so that the user is not left without a window in between.
      show_and_focus(weak_main.lock());
      (void)splash.close();
      return true;
    });
  };
  try {
    std::thread(std::move(watch)).detach();
  } catch (const std::system_error&) {
    webview::fatal("failed to spawn thread");
  }
}

void splash_close_thread(const std::shared_ptr<webview::Window>& main, webview::App* app) {
  using clock = std::chrono::steady_clock;
  const auto start = clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  while (!page_ready().load()) {
    // The first 1.5 s count towards the limit. The cast drops fractions, so 7.9 s reads as 7 and
    // the wait goes on until a check at 8.0 s or later.
    if (std::chrono::duration_cast<std::chrono::seconds>(clock::now() - start).count() >= 8) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const auto elapsed = clock::now() - start;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - secs);
  // Whole seconds and the rest are joined, fractions dropped: 2.3456 s gives 2 * 1000 + 345 =
  // 2345.
  const long long ms = secs.count() * 1000 + nanos.count() / 1000000;
  // Read again after the loop, so a page that became ready just after the last check is still
  // logged as ready.
  const bool ready = page_ready().load();
  std::fprintf(stderr, "splash: closed after %lld ms (%s)\n", ms, ready ? "page ready" : "timeout");
  std::fflush(stderr);
  show_and_focus(main);
  std::shared_ptr<webview::Window> splash;
  app->call_on_main([&] { splash = app->window(SPLASH_LABEL); });
  if (splash) (void)splash->close();
}

}  // namespace tovra::shell
