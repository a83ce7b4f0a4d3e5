#pragma once
// The splash and main windows, their initialisation scripts and the splash
// closer.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "webview/app.h"

namespace tovra::shell {

inline constexpr std::string_view SPLASH_LABEL = "splash";
inline constexpr std::string_view MAIN_LABEL = "main";
inline constexpr std::string_view LOCAL_PAGE_PREFIX = "tovra://localhost/";

// Set once by tovra_app_ready from the application's own page; never reset.
std::atomic<bool>& page_ready();

// "window.__QX_LANG=<lang>;"
std::string splash_script(std::string_view language);
// The three globals, each on its own line, then the desktop bridge script.
std::string main_script(std::string_view start_address, std::string_view language);

webview::WindowOptions splash_window_options(std::string_view display_name,
                                             std::string_view language);
webview::WindowOptions main_window_options(std::string_view display_name,
                                           std::string_view main_address,
                                           std::string_view start_address,
                                           std::string_view language);

// How long the splash may take to paint after it was built before its page
// is loaded again in a new page process, and how long the new process then
// has before the splash is closed and the main window shown. Under full load
// a healthy splash paints within about 3 s of the program's start.
inline constexpr std::chrono::milliseconds SPLASH_PAINT_WAIT{4000};
inline constexpr std::chrono::milliseconds SPLASH_RETRY_WAIT{3000};

// Watches the splash until it has painted or closed, on a thread of its own:
// a splash with no paint after SPLASH_PAINT_WAIT gets its page in a new page
// process; one that has still not painted SPLASH_RETRY_WAIT later is closed
// after the main window has been shown and focused, as the closer would. Each
// step writes one line on standard error. Call on the main thread, before the
// splash can have painted (during set-up).
void watch_splash_paint(webview::App& app, const std::shared_ptr<webview::Window>& splash,
                        const std::shared_ptr<webview::Window>& main);

// Sleeps 1.5 s, then waits (100 ms steps) until the page is ready or 8 whole
// seconds have passed since start, logs "splash: closed after {} ms ({})",
// shows and focuses the main window and closes the splash.
void splash_close_thread(const std::shared_ptr<webview::Window>& main, webview::App* app);

}  // namespace tovra::shell
