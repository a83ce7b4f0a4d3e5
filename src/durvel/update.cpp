#include "durvel/update.h"

#include <fcntl.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <thread>

#include "common/text.h"
#include "durvel/files.h"

namespace tovra::durvel {

namespace fs = std::filesystem;

std::int32_t update_percent(std::uint64_t received, std::uint64_t total) {
  if (total == 0) return -1;
  double p = std::round(static_cast<double>(received) / static_cast<double>(total) * 100.0);
  // Both counts are unsigned, so the value lies between 0 and 100.
  return static_cast<std::int32_t>(std::min(p, 100.0));
}

UpdateProgress make_progress(std::uint64_t received, std::uint64_t total) {
  return UpdateProgress{received, total, update_percent(received, total)};
}

OrderedJson progress_payload(const UpdateProgress& p) {
  OrderedJson j = OrderedJson::object();
  j["received"] = p.received;
  j["total"] = p.total;
  j["percent"] = p.percent;
  return j;
}

std::string progress_text(const UpdateProgress& p) { return dump(progress_payload(p)); }

Result<std::uint64_t> update_chunk(UpdateSlot& record, std::string_view data,
                                   const ProgressSink& sink) {
  auto r = append_chunk(record, data);
  if (!r) return std::move(r).take_error();
  if (sink) sink(make_progress(r->received, r->total));
  return r->received;
}

std::vector<std::string> update_command(const std::string& file) {
  const std::string name = text::ascii_lower(fs::path(file).filename().string());
  if (name.ends_with(".exe") || name.ends_with(".msi")) {
    return {"cmd", "/C", "start", "", file, "/S", "/UPDATE", "/R"};
  }
  if (name.ends_with(".appimage")) return {file};
  return {"xdg-open", file};
}

Result<std::string> install_update(UpdateSlot& record, const UpdateInstallDeps& deps) {
  fs::path original;
  platform::Fd fd;
  std::uint64_t size = 0;
  {
    std::lock_guard lock(record.mutex);
    const DownloadSlot& slot = record.slot;
    if (!slot.file) return err(std::string(NO_DOWNLOAD));
    original = *slot.file;
    auto opened = open_regular(original, O_RDONLY);
    if (!opened) return err(std::string(INCOMPLETE_DOWNLOAD));
    fd = std::move(*opened);
    auto s = file_size(fd.get());
    if (!s || *s == 0 || *s != slot.received) return err(std::string(INCOMPLETE_DOWNLOAD));
    if (slot.total != 0 && slot.total != slot.received) return err(std::string(SIZE_MISMATCH));
    size = *s;
  }

  // The copy that is checked is the copy that runs. It is made from the file
  // opened above, after the lock is released: chunks appended meanwhile lie
  // beyond `size`, and a begin that empties the file makes the copy come up
  // short, which is an incomplete download.
  auto folder = make_run_folder(original.parent_path());
  if (!folder) return std::move(folder).take_error();
  const fs::path run_folder = *folder;
  const fs::path copy = run_folder / original.filename();
  if (auto c = copy_into_new_file(fd.get(), size, copy); !c) {
    remove_quietly(copy, run_folder);
    if (c.error() == FILE_SHRANK) return err(std::string(INCOMPLETE_DOWNLOAD));
    return std::move(c).take_error();
  }
  fd.reset();

  if (auto v = deps.checker.verify(copy.string()); !v) {
    remove_quietly(copy, run_folder);
    return std::move(v).take_error();
  }

  platform::RunOptions start;
  start.argv = update_command(copy.string());
  start.capture_stdout = false;
  start.capture_stderr = false;
  auto pid = deps.runner.spawn(start);
  if (!pid) {
    remove_quietly(copy, run_folder);
    return err("Failed to start installer: " + pid.error());
  }
  if (deps.start_exit) deps.start_exit();
  return text::to_utf8_lossy(original.string());
}

void exit_after_delay(std::chrono::milliseconds delay, const std::function<bool()>& request_exit,
                      const std::function<void()>& fallback) {
  std::this_thread::sleep_for(delay);
  if (request_exit && request_exit()) return;
  if (fallback) fallback();
}

}  // namespace tovra::durvel
