#pragma once
// The signed-out watcher: when any app that shares the sign-in folder signs
// out, it writes a newer "signed-out-at" stamp; each running app then wipes
// its main window's browsing data and sends it back to the start address.
// A thread checks every 1.5 s, and a focus hook checks when the main window
// gains the focus.

#include <memory>
#include <string>

#include "signin/signin.h"
#include "webview/app.h"

namespace tovra::signin {

// One comparison of the stamp with the last one seen, acting on a newer one.
// Gives whether the window's webview still answers.
bool signout_elsewhere_check(webview::Window& window, const std::string& wall, const SigninDeps& deps);

// The watcher thread's body: checks every deps.watch_interval until a check
// finds the window gone.
void signout_watch_thread(const std::shared_ptr<webview::Window>& window, const std::string& wall,
                          const SigninDeps& deps);

// Set-up's sign-out watch: when shared sign-in is on, installs the focus hook
// on the main window and starts the detached watcher thread, each with its
// own copy of the start address. Nothing when it is off. A thread that cannot
// be started ends the process.
void install_signout_watch(webview::App& app, std::shared_ptr<webview::Window> main,
                           const std::string& start_address);
void install_signout_watch(std::shared_ptr<webview::Window> main, const std::string& start_address,
                           const SigninDeps& deps);

}  // namespace tovra::signin
