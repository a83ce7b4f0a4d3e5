#pragma once
// Builds the webview application from the context and runs it.

#include <memory>
#include <string>

#include "context/app_context.h"
#include "webview/app.h"

namespace tovra::shell {

// Window mode: the application with the dispatcher, the admission check of
// the context's capability and set-up; returns the loop's exit code.
int run_window_mode(std::unique_ptr<context::AppContext> ctx, std::string display_name,
                    std::string start_address);

// Set-up, run once on the main thread before any window exists.
Result<void> setup_shell(webview::App& app, const std::string& display_name,
                         const std::string& start_address);

// The main window's address for a candidate: the embedded index page unless
// the candidate begins with "http"; an http candidate that does not parse is
// a broken invariant.
std::string main_address_for(const std::string& candidate);

}  // namespace tovra::shell
