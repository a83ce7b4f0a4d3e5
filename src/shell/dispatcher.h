#pragma once
// The command dispatcher: one routing table from command name to handler.
//
// Every admitted invoke whose key has no "plugin:" prefix arrives here on the
// main thread. A matched name runs its handler at once (Main) or on the worker
// pool (Worker); the handler answers through its context exactly once. A name
// that is not routed returns false and the webview layer answers
// "Command {} not found".

#include <string_view>
#include <vector>

#include "webview/app.h"

namespace tovra::shell {

enum class RunOn { Main, Worker };
using Handler = void (*)(webview::CommandContext&);

struct Route {
  std::string_view name;
  Handler handler;  // null: the family is not built into this program, the name is not routed
  RunOn run_on;
};

// Every name the dispatcher knows, ordered by byte length, then bytes.
const std::vector<Route>& routing_table();
// The route of a name (exact bytes), or null; allocates nothing.
const Route* find_route(std::string_view name);

bool dispatch_command(webview::App& app, webview::Invoke&& invoke);
// Runs a route's handler; an exception escaping it answers the invoke with
// its text unless the handler has already answered.
void run_guarded(const Route& route, webview::CommandContext& ctx);

}  // namespace tovra::shell
