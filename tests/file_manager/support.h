#pragma once
// Fixtures of the file-manager tests: temporary folders inside a throwaway
// HOME (so that the real trash lands there too), small file helpers, calls
// through a real command context, a recording xdg-open and a trash stand-in.

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "platform/trash.h"
#include "webview/app.h"

namespace tovra::file_manager::testing {

namespace fs = std::filesystem;

// The process's throwaway HOME (XDG_DATA_HOME is <home>/data), set before
// GLib first reads them.
const fs::path& test_home();

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return (path_ / rel).string(); }

 private:
  fs::path path_;
};

std::string read_file(const fs::path& p);
void write_file(const fs::path& p, const std::string& content = "");
// Sets the modification time (seconds since 1970, negative before).
void set_mtime(const fs::path& p, long long seconds);

// Runs a handler through a real command context and returns {"ok": value}
// or {"err": text}.
using Handler = void (*)(webview::CommandContext&);
Json call(webview::App& app, const std::string& command, Handler handler, Json args);
template <class Deps>
Json call_with(webview::App& app, const std::string& command,
               void (*handler)(webview::CommandContext&, const Deps&), const Deps& deps, Json args);

Json ok(Json v);
Json fail(std::string text);

// A trash that moves each item into a "bin" folder next to nothing else
// (same file system as the item), or fails when told to.
class BinTrash final : public platform::Trash {
 public:
  explicit BinTrash(fs::path bin) : bin_(std::move(bin)) { fs::create_directories(bin_); }
  Result<void> move_to_trash(const std::vector<std::string>& paths) override;
  std::vector<std::vector<std::string>> requests;
  std::optional<std::string> failure;

 private:
  fs::path bin_;
};

// A recording xdg-open first on PATH while alive; calls() waits for n.
class RecordingOpener {
 public:
  explicit RecordingOpener(const fs::path& dir);
  ~RecordingOpener();
  RecordingOpener(const RecordingOpener&) = delete;
  RecordingOpener& operator=(const RecordingOpener&) = delete;
  std::vector<std::vector<std::string>> wait_for_calls(std::size_t n) const;
  const fs::path& bin() const { return bin_; }

 private:
  fs::path bin_;
  fs::path log_;
  std::string old_path_;
};

}  // namespace tovra::file_manager::testing

#include "support_call.h"
