#include "signin/startup.h"

#include <algorithm>
#include <cstdio>

namespace tovra::signin {
namespace {

int print(const CliOutcome& o) {
  if (!o.out.empty()) {
    std::fwrite(o.out.data(), 1, o.out.size(), stdout);
    std::fflush(stdout);
  }
  if (!o.err.empty()) {
    std::fwrite(o.err.data(), 1, o.err.size(), stderr);
    std::fflush(stderr);
  }
  return o.exit_code;
}

}  // namespace

bool cli_has_switch(const std::vector<std::string>& args, std::string_view word) {
  return std::any_of(args.begin(), args.end(), [word](const std::string& a) { return a == word; });
}

CliMode cli_signin_mode(const std::vector<std::string>& args) {
  if (cli_has_switch(args, STATE_SWITCH)) return CliMode::State;
  if (cli_has_switch(args, SIGNOUT_SWITCH)) return CliMode::Signout;
  return CliMode::None;
}

CliOutcome signin_state_mode(const SigninDeps& deps) {
  const SigninContext ctx = make_context(deps);
  auto record = read_shared_record(deps.vault_ref(), ctx.vault);
  const bool signed_in = record.ok() && record.value().has_value();
  return {0, std::string("shared sign-in: ") + (signed_in ? "signed in" : "signed out") + "\n", ""};
}

CliOutcome signout_mode(const SigninDeps& deps) {
  const SigninContext ctx = make_context(deps);
  auto result = sign_out(ctx, deps);
  if (const bool* removed = std::get_if<bool>(&result)) {
    return {0, std::string("shared sign-in: signed out (") + (*removed ? "record removed" : "no record") + ")\n",
            ""};
  }
  return {2, "",
          "shared sign-in: sign-out failed (" + std::string(failure_word(std::get<SigninFailure>(result))) + ")\n"};
}

int run_signin_state_mode() { return print(signin_state_mode(production_deps())); }

int run_signout_mode() { return print(signout_mode(production_deps())); }

}  // namespace tovra::signin
