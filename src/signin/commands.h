#pragma once
// The five sign-in commands. The handlers read their inputs from the command
// context and answer exactly once; the bodies below them take the calling
// page, the dependencies and a way to run blocking work, so tests call them
// with a fake caller and their own threads.
//
// Routing: tovra_signin_state runs at once on the event-loop thread; the
// other four are async: the dispatcher calls them on the worker pool and they
// do their lock, vault and network work as one task on the blocking pool.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "common/json.h"
#include "common/result.h"
#include "context/own_page.h"
#include "signin/signin.h"
#include "webview/app.h"

namespace tovra::signin {

void tovra_signin_state(webview::CommandContext& ctx);
void tovra_signin_forget(webview::CommandContext& ctx);
void tovra_signin_forget_here(webview::CommandContext& ctx);
void tovra_signin_mint(webview::CommandContext& ctx);
void tovra_signin_share(webview::CommandContext& ctx);

// What a blocking task hands back: a boolean, or its failure word.
using TaskOutcome = std::variant<bool, SigninFailure>;

// The blocking tasks. Each takes the device lock where it needs it (3 s) and
// writes one log line with its outcome.
TaskOutcome signin_mint_task(const SigninFolder& folder, const std::string& access,
                             const SigninDeps& deps);
TaskOutcome signin_adopt_task(const SigninFolder& folder, const std::string& ticket,
                              const SigninDeps& deps);
TaskOutcome signin_forget_task(const SigninFolder& folder, const SigninDeps& deps);

// Runs blocking work somewhere (the blocking pool; a thread in tests).
using Spawn = std::function<void(std::function<void()>)>;
// Receives the command's one answer.
using Answer = std::function<void(Result<Json>)>;

// Runs task through spawn and hands its outcome to done exactly once;
// nullopt when the task threw, could not be started, or was dropped unrun.
void run_blocking(const Spawn& spawn, std::function<TaskOutcome()> task,
                  std::function<void(std::optional<TaskOutcome>)> done);

// The bodies. `caller` is the page that made the call (the own-page check
// looks at it); forget_here also takes the calling window, whose data it
// clears and which it sends back to the panel (null when it has gone: that
// is not the application's own main page).
Result<Json> signin_state(const context::CallingPage& caller, const SigninDeps& deps);
void signin_mint(const context::CallingPage& caller, std::string access, SigninDeps deps,
                 const Spawn& spawn, Answer answer);
void signin_share(const context::CallingPage& caller, std::string ticket, SigninDeps deps,
                  const Spawn& spawn, Answer answer);
void signin_forget(const SigninDeps& deps, const Spawn& spawn, Answer answer);
void signin_forget_here(const context::CallingPage& caller,
                        const std::shared_ptr<webview::Window>& window, const SigninDeps& deps,
                        const Spawn& spawn, Answer answer);

}  // namespace tovra::signin
