#include <cstdio>
#include <thread>

#include "common/url.h"
#include "context/identity.h"
#include "durvel/commands.h"
#include "platform/identity.h"
#include "platform/process.h"
#include "shell/app_builder.h"
#include "shell/dispatcher.h"
#include "shell/language.h"
#include "shell/offline_page.h"
#include "shell/startup.h"
#include "shell/windows.h"
#include "signin/startup.h"
#include "system_monitor/state.h"
#include "terminal/commands.h"

namespace tovra::shell {

std::string main_address_for(const std::string& candidate) {
  if (candidate.size() < 4 || candidate.compare(0, 4, "http") != 0) {
    return std::string(LOCAL_PAGE_PREFIX) + "index.html";
  }
  const auto parsed = url::parse(candidate);
  if (!parsed) webview::fatal("invalid start address");
  return parsed->href();
}

Result<void> setup_shell(webview::App& app, const std::string& display_name,
                         const std::string& start_address) {
  durvel::register_transfer_records(app);
  system_monitor::register_system_monitor_record(app);
  terminal::register_terminal_record(app);
  const std::string candidate = signin::startup_signin_handoff(start_address);
  const std::string main_address = main_address_for(candidate);

  const auto& id = product::identity();
  const std::string language =
      installer_language(platform::system_runner(), id.identifier, "", id.product_name);

  auto splash = app.create_window(splash_window_options(display_name, language));

  auto main = app.create_window(
      main_window_options(display_name, main_address, start_address, language));
  if (!main.ok()) return std::move(main).take_error();
  std::shared_ptr<webview::Window> main_window = main.value();
  if (splash.ok()) watch_splash_paint(app, splash.value(), main_window);

  if (start_address.size() >= 4 && start_address.compare(0, 4, "http") == 0) {
    std::weak_ptr<webview::Window> weak = main_window;
    app.run_on_main([weak, name = product_display_name(), address = start_address]() mutable {
      if (auto w = weak.lock()) install_offline_page(*w, std::move(name), std::move(address));
    });
  }

  signin::install_signout_watch(app, main_window, start_address);

  try {
    std::thread(splash_close_thread, main_window, &app).detach();
  } catch (const std::system_error&) {
    webview::fatal("failed to spawn thread");
  }
  return {};
}

int run_window_mode(std::unique_ptr<context::AppContext> ctx, std::string display_name,
                    std::string start_address) {
  // The context lives as long as the process: the admission check and the
  // asset lookup read it from the main loop and the invoke threads.
  const context::AppContext* c = ctx.release();
  webview::AppConfig config;
  config.identifier = c->config.identifier;
  config.program_name = c->config.product_name;
  config.assets = [c](std::string_view key) { return c->assets.lookup(key); };
  config.admission = [c](const webview::AdmissionRequest& r) {
    return c->authority.admits(r.command, r.window_label, r.webview_label, r.origin.local,
                               r.origin.url);
  };
  config.router = dispatch_command;
  // The engine takes its languages from the locale only; hand it the user's
  // interface language (which honours LANGUAGE) so pages see the same one.
  if (auto lang = platform::ui_language(); !lang.empty()) config.preferred_languages = {lang};
  config.default_icon = webview::RgbaImage{static_cast<int>(c->default_window_icon.width),
                                           static_cast<int>(c->default_window_icon.height),
                                           c->default_window_icon.rgba};
  config.setup = [display_name = std::move(display_name),
                  start_address = std::move(start_address)](webview::App& app) {
    return setup_shell(app, display_name, start_address);
  };
  // The application outlives the loop on purpose: detached threads (the
  // splash closer, the exit after a self-update, the sign-out watcher) may
  // still reach it after run() returns, and then find the loop ended.
  auto* app = new webview::App(std::move(config));
  if (auto started = app->started(); !started) {
    // No display is an ordinary failure to start, not a crash: one line and
    // status 1, as the desktop's launchers and crash reporters expect.
    std::fprintf(stderr, "%s\n", started.error().c_str());
    delete app;
    delete c;
    return 1;
  }
  return app->run();
}

}  // namespace tovra::shell
