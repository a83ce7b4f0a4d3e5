// A second program that shares the sign-in folder with the shell, for the
// end-to-end tests. It uses the build's real dependencies (Secret Service,
// PANEL_ORIGIN, the sign-in client), as another desktop app would.
//
//   signin_helper mint <access>   runs the mint task; prints its outcome
//                                 ("true" or the failure word)
//   signin_helper hold <seconds>  takes the device lock, prints "held",
//                                 keeps it for that long, then releases it

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <variant>

#include "signin/commands.h"

using namespace tovra::signin;

int main(int argc, char** argv) {
  const std::string verb = argc > 1 ? argv[1] : "";
  if (verb == "mint" && argc == 3) {
    const TaskOutcome outcome = signin_mint_task(signin_dir(), argv[2], production_deps());
    if (const bool* b = std::get_if<bool>(&outcome)) {
      std::printf("%s\n", *b ? "true" : "false");
    } else {
      std::printf("%s\n", std::string(failure_word(std::get<SigninFailure>(outcome))).c_str());
    }
    return 0;
  }
  if (verb == "hold" && argc == 3) {
    auto lock = acquire_device_lock(signin_dir(), LOCK_WAIT);
    if (!std::holds_alternative<DeviceLock>(lock)) {
      std::printf("busy\n");
      return 1;
    }
    std::printf("held\n");
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::duration<double>(std::atof(argv[2])));
    return 0;
  }
  std::fprintf(stderr, "usage: signin_helper mint <access> | hold <seconds>\n");
  return 64;
}
