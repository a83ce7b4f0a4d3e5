#pragma once
// The program catalogue: run a received installer silently and report its
// exit code, list the maker's installed programs, start an installed program.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "durvel/transfer.h"
#include "platform/process.h"
#include "platform/signature.h"

namespace tovra::durvel {

inline constexpr std::string_view NOT_TOVRA_PROGRAM = "not a Tovra program";
inline constexpr std::string_view NOT_INSTALLED = "not installed";
inline constexpr std::string_view NO_PROGRAM_IN_FOLDER = "no program in this folder";

// An installer taken out of DurvelSlot and moved into a fresh private folder,
// where nothing else can replace it before it runs.
struct PreparedInstaller {
  std::filesystem::path file;
  std::filesystem::path run_folder;
};

// The install's quick part, under the record's lock: the record gives up its
// file (total and received stay), the file moves into a private run folder and
// its size must be non-zero, equal `received`, and equal a non-zero `total`;
// otherwise it is deleted and the answer is "incomplete download".
Result<PreparedInstaller> take_durvel_installer(DurvelSlot& record);

// cmd's start with /wait: msiexec /i <file> /qn for an .msi, else <file> /S.
std::vector<std::string> durvel_install_command(const std::string& file);

// The blocking part: verify (a refused file is deleted and not started), run
// and wait, delete the installer, answer {"exit": code}. An installer that
// cannot be started is deleted too: the record no longer knows it, so a copy
// kept in its private folder would only pile up.
Result<Json> durvel_install_task(const PreparedInstaller& installer, platform::Runner& runner,
                                 platform::SignatureChecker& checker);

// The PowerShell line that lists the maker's uninstall entries.
extern const std::string_view INSTALLED_SCRIPT;
std::vector<std::string> installed_command();

// Fills an empty "location" with the folder of "icon" (quotes trimmed, cut at
// its first ','); "icon" itself never changes; a non-object passes unchanged.
Json fill_install_location(Json record);
// PowerShell's output (BOMs, white space, one object or an array) as the
// answer list; anything else gives [].
Json parse_installed_output(std::string_view output);
// Runs the query; a missing PowerShell gives [].
Json durvel_installed_task(platform::Runner& runner);

// Entries of `folder` whose lower-cased name ends with ".exe" and starts with
// neither "uninstall" nor "unins"; unreadable entries are skipped.
std::vector<std::filesystem::path> find_program_exe(const std::filesystem::path& folder);

struct LaunchDeps {
  platform::Runner& runner;
  // The shell's own download folders: nothing inside them is launched.
  std::vector<std::filesystem::path> refused_folders;
};

// Starts the program at `path` (a file, or the first program of a folder in
// path order) through explorer.exe, without waiting.
Result<void> durvel_launch(std::string_view path, const LaunchDeps& deps);

// Full Unicode lower-casing.
std::string unicode_lower(std::string_view s);

}  // namespace tovra::durvel
