// A shell stand-in for the self-update's exit: it receives and installs a
// signed update, prints the answer and the monotonic time, and then waits for
// the exit thread to end it.
//
//   durvel_exit_probe <deliver|loop|ended> <download root> <signed installer> <CA file>
//
// deliver: the event loop takes the exit request and main returns its code;
// loop: the shell's own exit thread on a real application whose loop runs (a
// display is needed) and takes the request;
// ended: the same on an application whose loop has already ended (no
// display): the request cannot be delivered, and the main thread, still busy
// until the exit thread is done, ends the process with the loop's own code
// after printing "main finished <code>".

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
  bool exit_thread_done = false;
  auto request_exit = [&]() -> bool {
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
  durvel::UpdateInstallDeps deps{platform::system_runner(), *checker, [&] {
                                   std::thread([&] {
                                     if (mode == "deliver") {
                                       durvel::exit_after_delay(durvel::EXIT_DELAY, request_exit,
                                                                [] {});
                                       return;
                                     }
                                     durvel::exit_after_update_thread(app);
                                     std::lock_guard lock(mu);
                                     exit_thread_done = true;
                                     cv.notify_all();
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
  if (mode == "loop") return app.run();
  if (mode == "ended") {
    const int code = app.run();
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, std::chrono::seconds(60), [&] { return exit_thread_done; })) return 68;
    std::printf("main finished %d\n", code);
    return code;
  }
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return exit_code.has_value(); });
  return *exit_code;
}
