#pragma once
// Control of the separate remote-desktop engine program: find it on disk, run
// it with one switch at a time, install its service and set its access
// password elevated through PowerShell, and read what it says about itself.
// The commands answer only in the remote-desktop product.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "platform/process.h"

namespace tovra::remote {

inline constexpr std::string_view NOT_RD_APP = "not the remote-desktop app";
inline constexpr std::string_view BAD_PASSWORD = "bad password";
inline constexpr std::string_view ENGINE_NOT_INSTALLED = "engine not installed";
inline constexpr std::string_view RD_TOOL_PATH = "app/remote-desktop";

struct EngineDeps {
  platform::Runner& runner;
  std::string_view panel_url;
  // The running program's own path, or an error when it cannot be read.
  std::function<Result<std::string>()> own_exe;
  // An environment variable's value, nullopt when unset.
  std::function<std::optional<std::string>(const char* name)> env;
};

// The production dependencies: the system runner, this build's panel address,
// /proc/self/exe and the process environment.
EngineDeps system_engine_deps();

bool is_remote_desktop_app(std::string_view panel_url);

// Where the engine may be, in the order it is searched.
std::vector<std::string> rd_engine_candidates(const EngineDeps& deps);
// The first candidate that is a regular file; searched anew on every call.
std::optional<std::string> find_rd_engine(const EngineDeps& deps);
// Runs the engine with one switch and waits: its standard output, trimmed
// (exit code and standard error ignored), or the error of starting it.
Result<std::string> run_rd_engine(platform::Runner& runner, const std::string& engine,
                                  std::string_view switch_text);

// At least 8 characters, at most 128 bytes, no double quote or apostrophe.
bool valid_rd_password(std::string_view password);
// A single-quoted PowerShell string literal: every character PowerShell reads
// as a single quote (apostrophe, U+2018 to U+201B) is doubled.
std::string ps_single_quoted(std::string_view text);
// The one-line scripts (elevated, hidden). The password script waits for the
// engine and hands it "--password" and the password as two arguments.
std::string rd_start_script(std::string_view engine);
std::string rd_password_script(std::string_view engine, std::string_view password);
std::vector<std::string> powershell_command(std::string script);

// The engine's information line: the first line starting with '{' parsed as
// an object ({} when none or broken), "installed" set to true and "id" null
// unless "service" is true.
Json parse_rd_info(std::string_view output);

// The four commands' bodies.
Result<void> rd_start(const EngineDeps& deps);
Result<void> rd_set_password(const EngineDeps& deps, std::string_view password);
Result<void> rd_new_password(const EngineDeps& deps);
Result<Json> rd_info(const EngineDeps& deps);

}  // namespace tovra::remote
