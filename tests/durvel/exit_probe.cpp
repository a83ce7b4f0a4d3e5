// A shell stand-in for the self-update's exit: it receives and installs a
// signed update, prints the answer and the monotonic time, and then waits for
// the exit thread to end it.
//
//   durvel_exit_probe <deliver|fallback|app> <download root> <signed installer> <CA file>
//
// deliver: the event loop takes the exit request and main returns its code;
// fallback: the request cannot be delivered and the process ends itself;
// app: the shell's own exit thread on a real application object, whose loop
// either takes the request (with a display) or has already ended (without
// one), so that the thread ends the process itself.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "durvel/commands.h"
#include "durvel/transfer.h"
#include "durvel/update.h"
#include "test_support.h"

using namespace tovra;

int main(int argc, char** argv) {
  if (argc != 5) return 64;
  const std::string mode = argv[1];
  durvel::DownloadFolders folders{argv[2], true};
  const std::string bytes = testing::read_file(argv[3]);
  auto checker = platform::make_authenticode_checker(platform::system_runner(), {"Tovra", argv[4]});

  std::mutex mu;
  std::condition_variable cv;
  std::optional<int> exit_code;
  auto request_exit = [&]() -> bool {
    if (mode != "deliver") return false;
    std::lock_guard lock(mu);
    exit_code = 0;
    cv.notify_all();
    return true;
  };

  durvel::UpdateSlot record;
  if (!durvel::begin_transfer(record, folders, durvel::UPDATE_FOLDER, "Setup.exe", bytes.size()))
    return 65;
  if (!durvel::update_chunk(record, testing::base64_encode(bytes), nullptr)) return 66;
  webview::App app(webview::AppConfig{});
  durvel::UpdateInstallDeps deps{
      platform::system_runner(), *checker, [&] {
        if (mode == "app") {
          std::thread(durvel::exit_after_update_thread, std::ref(app)).detach();
          return;
        }
        std::thread([&] {
          durvel::exit_after_delay(durvel::EXIT_DELAY, request_exit, [] { std::exit(0); });
        }).detach();
      }};
  auto r = durvel::install_update(record, deps);
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  if (!r) {
    std::printf("error %s\n", r.error().c_str());
    return 67;
  }
  std::printf(
      "answer %s\n%lld\n", r->c_str(),
      static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
  std::fflush(stdout);
  if (mode == "app") {
    const int code = app.run();
    if (code == 0) return 0;  // the loop took the exit request
  }
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return exit_code.has_value(); });
  return *exit_code;
}
