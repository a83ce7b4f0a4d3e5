#pragma once
// The splash and main windows, their initialisation scripts and the splash
// closer.

#include <atomic>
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

// Sleeps 1.5 s, then waits (100 ms steps) until the page is ready or 8 whole
// seconds have passed since start, logs "splash: closed after {} ms ({})",
// shows and focuses the main window and closes the splash.
void splash_close_thread(const std::shared_ptr<webview::Window>& main, webview::App* app);

}  // namespace tovra::shell
