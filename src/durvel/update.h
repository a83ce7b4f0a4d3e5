#pragma once
// The self-update: every chunk reports its progress as the event
// "tovra://update-progress"; the install checks the received file, verifies
// its signature, starts the installer detached and then has the shell leave
// 900 ms later, so that the installer can replace the running program.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "durvel/transfer.h"
#include "platform/process.h"
#include "platform/signature.h"

namespace tovra::durvel {

inline constexpr std::string_view UPDATE_PROGRESS_EVENT = "tovra://update-progress";
inline constexpr std::string_view INCOMPLETE_DOWNLOAD = "incomplete download";
inline constexpr std::string_view SIZE_MISMATCH = "size mismatch";
inline constexpr std::chrono::milliseconds EXIT_DELAY{900};

struct UpdateProgress {
  std::uint64_t received = 0;
  std::uint64_t total = 0;
  std::int32_t percent = -1;
};

// -1 when total is 0; otherwise received / total * 100 in doubles, rounded half
// away from zero, at most 100.
std::int32_t update_percent(std::uint64_t received, std::uint64_t total);
UpdateProgress make_progress(std::uint64_t received, std::uint64_t total);
// The payload in its declared field order: {"received":…,"total":…,"percent":…}.
OrderedJson progress_payload(const UpdateProgress& p);
std::string progress_text(const UpdateProgress& p);

using ProgressSink = std::function<void(const UpdateProgress&)>;

// The update's chunk step: append, then report the progress after the
// record's lock is released.
Result<std::uint64_t> update_chunk(UpdateSlot& record, std::string_view data,
                                   const ProgressSink& sink);

struct UpdateInstallDeps {
  platform::Runner& runner;
  platform::SignatureChecker& checker;
  // Starts the exit thread once the installer has started.
  std::function<void()> start_exit;
};

// The program line that starts an update file, by its name (ASCII case
// insensitive): .exe/.msi through cmd's start with /S /UPDATE /R, an AppImage
// directly, anything else through xdg-open.
std::vector<std::string> update_command(const std::string& file);

// Checks the recorded file (under the record's lock only while it reads the
// record and opens the file), verifies and starts a private copy of it (so a
// later begin or chunk cannot change what runs), then starts the exit thread.
// The record still points to its file afterwards, and the answer is that
// file's path. The started copy stays for the installer; a copy that is not
// started is removed. Blocking: the copy and the check may take minutes.
Result<std::string> install_update(UpdateSlot& record, const UpdateInstallDeps& deps);

// Waits `delay`, then asks the event loop to exit (request_exit returns false
// when the request cannot be delivered); if it cannot, runs `fallback`.
void exit_after_delay(std::chrono::milliseconds delay, const std::function<bool()>& request_exit,
                      const std::function<void()>& fallback);

}  // namespace tovra::durvel
