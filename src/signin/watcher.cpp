#include "signin/watcher.h"

#include <system_error>
#include <thread>

#include "common/url.h"

namespace tovra::signin {

bool signout_elsewhere_check(webview::Window& window, const std::string& wall, const SigninDeps& deps) {
  const std::int64_t stamp = read_signed_out_at(signin_dir());
  const std::int64_t seen = last_signed_out_at().load();
  if (stamp <= seen) return window.current_url().ok();

  last_signed_out_at().exchange(stamp);
  deps.write_log("signed out elsewhere: clearing this app's cookies and showing the sign-in wall");
  (void)window.clear_browsing_data();
  if (auto target = url::parse(wall)) return window.navigate(target->href()).ok();
  return window.current_url().ok();
}

void signout_watch_thread(const std::shared_ptr<webview::Window>& window, const std::string& wall,
                          const SigninDeps& deps) {
  for (;;) {
    std::this_thread::sleep_for(deps.watch_interval);
    if (!signout_elsewhere_check(*window, wall, deps)) return;  // the webview is gone
  }
}

void install_signout_watch(std::shared_ptr<webview::Window> main, const std::string& start_address,
                           const SigninDeps& deps) {
  if (!shared_signin_enabled()) return;
  // The hook gets the window from the event; holding it would keep the window
  // alive through its own handler.
  main->on_focus_in([wall = start_address, deps](webview::Window& w) {
    (void)signout_elsewhere_check(w, wall, deps);
  });
  try {
    std::thread(signout_watch_thread, std::move(main), start_address, deps).detach();
  } catch (const std::system_error&) {
    webview::fatal("failed to spawn thread");
  }
}

void install_signout_watch(webview::App& /*app*/, std::shared_ptr<webview::Window> main,
                           const std::string& start_address) {
  install_signout_watch(std::move(main), start_address, production_deps());
}

}  // namespace tovra::signin
