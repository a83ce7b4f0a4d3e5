#pragma once
// The environment a new terminal session starts with: the program's own
// environment, corrected by the machine and user environment settings of the
// Windows registry where there is one, then the terminal's own variables.
//
// The registry is read through the kept "reg query" program line. On Linux
// no such program exists, the query answers nothing and the session
// environment is our own; its parser is tested on captured output.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/process.h"

namespace tovra::terminal {

// An environment as name and value pairs, in order; raw bytes.
using EnvList = std::vector<std::pair<std::string, std::string>>;

// The running program's environment.
EnvList process_environment();
// The last value of name in env (exact name).
std::optional<std::string> env_value(const EnvList& env, std::string_view name);

// Names on Windows are one variable in any letter case; on Linux "http_proxy"
// and "HTTP_PROXY" are two variables, so folding them would lose one.
enum class NameCase { Folded, Exact };
#ifdef _WIN32
inline constexpr NameCase NATIVE_NAME_CASE = NameCase::Folded;
#else
inline constexpr NameCase NATIVE_NAME_CASE = NameCase::Exact;
#endif

// Full Unicode lower-casing; a text that is not valid UTF-8 comes back
// unchanged.
std::string unicode_lower(std::string_view s);

// A map of variables keyed by name (lower-cased under NameCase::Folded). A
// later set replaces an earlier one of the same key, and the name is then
// written as the last writer spelled it.
class SessionEnvironment {
 public:
  explicit SessionEnvironment(NameCase names) : names_(names) {}
  void set(std::string name, std::string value);
  std::optional<std::string> get(std::string_view name) const;
  EnvList list() const;  // in key order

 private:
  std::string key(std::string_view name) const;
  NameCase names_;
  std::map<std::string, std::pair<std::string, std::string>> entries_;
};

// One value line of "reg query" output.
struct RegistryValue {
  std::string name;
  std::string type;  // "REG_SZ", "REG_EXPAND_SZ", "REG_MULTI_SZ", "REG_DWORD", ...
  std::string data;  // as reg prints it
};

inline constexpr std::string_view MACHINE_ENVIRONMENT_KEY =
    "HKLM\\System\\CurrentControlSet\\Control\\Session Manager\\Environment";
inline constexpr std::string_view USER_ENVIRONMENT_KEY = "HKCU\\Environment";

// The value lines of "reg query <key>" output, in order.
std::vector<RegistryValue> parse_reg_query(std::string_view output);
// Runs "reg query <key>"; no values when the program is missing or fails.
std::vector<RegistryValue> query_registry(platform::Runner& runner, std::string_view key);

// %NAME% replaced by the variable's value (names in any letter case); an
// unknown name stays as written.
std::string expand_windows_variables(std::string_view text, const EnvList& env);
// A value as environment text: strings as they are, expandable strings
// expanded against env, multi-strings joined by their NUL separators. nullopt
// for other types and for a text holding a NUL (a multi-string of two or more
// items), which no environment can carry.
std::optional<std::string> registry_text(const RegistryValue& value, const EnvList& env);

// The process environment, then the machine values (never "username"), then
// the user values (a user "path" is appended to the one there with ";").
SessionEnvironment session_environment(const EnvList& process,
                                       const std::vector<RegistryValue>& machine,
                                       const std::vector<RegistryValue>& user, NameCase names);

}  // namespace tovra::terminal
