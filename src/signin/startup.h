#pragma once
// What start-up and set-up take from the shared sign-in: the two
// command-line modes, the start-up hand-off and the sign-out watch.

#include <string>
#include <string_view>
#include <vector>

#include "signin/signin.h"
#include "signin/watcher.h"

namespace tovra::signin {

inline constexpr std::string_view STATE_SWITCH = "--tovra-signin-state";
inline constexpr std::string_view SIGNOUT_SWITCH = "--tovra-signout";

// Whole, case-sensitive arguments; the program path counts too.
bool cli_has_switch(const std::vector<std::string>& args, std::string_view word);

enum class CliMode { None, State, Signout };
// The state switch wins when both are given.
CliMode cli_signin_mode(const std::vector<std::string>& args);

struct CliOutcome {
  int exit_code = 0;
  std::string out;  // standard output
  std::string err;  // standard error
};

// "shared sign-in: signed in" / "signed out" (also on a vault failure), exit 0.
CliOutcome signin_state_mode(const SigninDeps& deps);
// "shared sign-in: signed out (record removed|no record)" on standard output,
// exit 0; "shared sign-in: sign-out failed (busy|no-vault)" on standard
// error, exit 2.
CliOutcome signout_mode(const SigninDeps& deps);

// The same with the build's dependencies, printing the lines; they return
// the process's exit code.
int run_signin_state_mode();
int run_signout_mode();

}  // namespace tovra::signin
