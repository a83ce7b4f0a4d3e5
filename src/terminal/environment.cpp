/*
 * Gathers and merges the variables for a new session. The process block is read into a list,
 * registry output is parsed into values, and session_environment lays process, machine and user
 * values over each other in that order, so later ones win. Registry values first pass through
 * registry_text, which expands references against the process list and not the half-built result,
 * so the order of registry lines does not change an expansion.
 */
#include "terminal/environment.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <chrono>

#include "common/text.h"

extern char** environ;

namespace tovra::terminal {

EnvList process_environment() {
  EnvList out;
  // The array ends with a null pointer, and environ itself can be null after clearenv.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    // Only the first '=' separates, so "A=b=c" gives the name "A" and the value "b=c".
    const std::size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    out.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return out;
}

std::optional<std::string> env_value(const EnvList& env, std::string_view name) {
  std::optional<std::string> out;
  for (const auto& [n, v] : env) {
    // There is no early exit, so the last duplicate wins, as it does in SessionEnvironment::set.
    if (n == name) out = v;
  }
  return out;
}

std::string unicode_lower(std::string_view s) {
  // Converting bad bytes would turn them into U+FFFD, and different names could then share one
  // key.
  if (!text::is_valid_utf8(s)) return std::string(s);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), s.size()));
  // The root locale keeps keys independent of the user's language; Turkish rules would lower the
  // "I" of "WINDIR" to a dotless i.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// SessionEnvironment

std::string SessionEnvironment::key(std::string_view name) const {
  return names_ == NameCase::Folded ? unicode_lower(name) : std::string(name);
}

void SessionEnvironment::set(std::string name, std::string value) {
  // The key must be made before name is moved from below. Under Folded, setting "Path" and then
  // "PATH" leaves one entry with key "path" and name "PATH".
  std::string k = key(name);
  entries_[std::move(k)] = {std::move(name), std::move(value)};
}

std::optional<std::string> SessionEnvironment::get(std::string_view name) const {
  auto it = entries_.find(key(name));
  if (it == entries_.end()) return std::nullopt;
  return it->second.second;
}

EnvList SessionEnvironment::list() const {
  EnvList out;
  out.reserve(entries_.size());
  for (const auto& [k, entry] : entries_) out.push_back(entry);
  return out;
}

// Registry

std::vector<RegistryValue> parse_reg_query(std::string_view output) {
  // Value lines: four spaces, the name, four spaces, the type, four spaces
  // and the data (which may be empty, the separator then being optional).
  // Key lines and blank lines have no indent.
  constexpr std::string_view INDENT = "    ";
  std::vector<RegistryValue> out;
  std::size_t pos = 0;
  while (pos < output.size()) {
    std::size_t end = output.find('\n', pos);
    // A last line without a newline runs to the end of the text; pos then passes the size and ends
    // the loop.
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = output.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.starts_with(INDENT)) continue;
    line.remove_prefix(INDENT.size());
    // Searching for the type marker lets names hold spaces: "    My Var    REG_SZ    a b" gives
    // "My Var", "REG_SZ" and "a b".
    const std::size_t type_at = line.find("    REG_");
    if (type_at == std::string_view::npos) continue;
    RegistryValue v;
    v.name = std::string(line.substr(0, type_at));
    std::string_view rest = line.substr(type_at + INDENT.size());
    const std::size_t data_at = rest.find(INDENT);
    // Without a data separator data_at is npos, so the type takes the whole rest and data stays
    // empty.
    v.type = std::string(rest.substr(0, data_at));
    if (data_at != std::string_view::npos)
      v.data = std::string(rest.substr(data_at + INDENT.size()));
    if (v.name.empty() || v.name == "(Default)") continue;
    out.push_back(std::move(v));
  }
  return out;
}

std::vector<RegistryValue> query_registry(platform::Runner& runner, std::string_view key) {
  platform::RunOptions o;
  o.argv = {"reg", "query", std::string(key)};
  o.capture_stderr = false;
  // The caller waits for the query, and a spawn makes two, so this bounds each wait.
  o.timeout = std::chrono::seconds(10);
  auto r = runner.run(o);
  if (!r || !r->success()) return {};
  return parse_reg_query(text::to_utf8_lossy(r->out));
}

std::string expand_windows_variables(std::string_view text, const EnvList& env) {
  auto lookup = [&](std::string_view name) -> std::optional<std::string> {
    // Both sides are folded whatever the session's NameCase is.
    const std::string k = unicode_lower(name);
    std::optional<std::string> out;
    for (const auto& [n, v] : env) {
      if (unicode_lower(n) == k) out = v;
    }
    return out;
  };
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t open = text.find('%', i);
    if (open == std::string_view::npos) break;
    out.append(text.substr(i, open - i));
    const std::size_t close = text.find('%', open + 1);
    if (close == std::string_view::npos) {
      // Stepping back to the unclosed '%' lets the final append keep it and all that follows.
      i = open;
      break;
    }
    const std::string_view name = text.substr(open + 1, close - open - 1);
    // An empty name counts as unknown. With TEMP=T, "%%TEMP%" first yields "%", then the second
    // '%' opens TEMP, giving "%T".
    if (auto value = name.empty() ? std::nullopt : lookup(name)) {
      out += *value;
      // Scanning resumes after the reference, so a '%' inside the inserted value is not expanded
      // again.
      i = close + 1;
    } else {
      // Unknown: keep "%name" and let the closing '%' open the next one.
      out.append(text.substr(open, close - open));
      i = close;
    }
  }
  out.append(text.substr(std::min(i, text.size())));
  return out;
}

std::optional<std::string> registry_text(const RegistryValue& value, const EnvList& env) {
  std::string out;
  if (value.type == "REG_SZ") {
    out = value.data;
  } else if (value.type == "REG_EXPAND_SZ") {
    out = expand_windows_variables(value.data, env);
  } else if (value.type == "REG_MULTI_SZ") {
    // reg prints the separators as the two characters "\0".
    std::string_view d = value.data;
    for (std::size_t at; (at = d.find("\\0")) != std::string_view::npos;) {
      out.append(d.substr(0, at));
      out.push_back('\0');
      d.remove_prefix(at + 2);
    }
    out.append(d);
  } else {
    // The caller skips such a value, so an earlier one of the same name stays.
    return std::nullopt;
  }
  while (!out.empty() && out.back() == '\0') out.pop_back();
  if (out.find('\0') != std::string::npos) return std::nullopt;
  return out;
}

SessionEnvironment session_environment(const EnvList& process,
                                       const std::vector<RegistryValue>& machine,
                                       const std::vector<RegistryValue>& user, NameCase names) {
  SessionEnvironment env(names);
  for (const auto& [name, value] : process) env.set(name, value);
  for (const auto& v : machine) {
    // The machine key's user name is the system account's and would hide the real user's.
    if (text::ascii_lower(v.name) == "username") continue;
    if (auto t = registry_text(v, process)) env.set(v.name, std::move(*t));
  }
  for (const auto& v : user) {
    auto t = registry_text(v, process);
    if (!t) continue;
    if (text::ascii_lower(v.name) == "path") {
      // Under Folded, a machine "C:\A" has already replaced the process path, so a user "C:\B"
      // gives "C:\A;C:\B".
      if (auto existing = env.get("path")) t = *existing + ";" + *t;
    }
    env.set(v.name, std::move(*t));
  }
  return env;
}

}  // namespace tovra::terminal
