#include "system_monitor/queries.h"

#include "common/text.h"

namespace tovra::system_monitor {

namespace {

constexpr std::string_view SERVICES_SCRIPT =
    "[Console]::OutputEncoding=[Text.Encoding]::UTF8; Get-Service | Select-Object "
    "Name,DisplayName,@{n='Status';e={$_.Status.ToString()}},@{n='StartType';e={$_.StartType."
    "ToString()}} | ConvertTo-Json -Compress";
constexpr std::string_view STARTUP_SCRIPT =
    "[Console]::OutputEncoding=[Text.Encoding]::UTF8; Get-CimInstance Win32_StartupCommand | "
    "Select-Object Name,Command,Location,User | ConvertTo-Json -Compress";
constexpr std::string_view WINDOWS_SCRIPT =
    "Get-Process | Where-Object { $_.MainWindowHandle -ne 0 } | Select-Object -ExpandProperty Id "
    "| ConvertTo-Json -Compress";

bool blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

std::string run_hidden_capture(platform::Runner& runner, std::string_view program,
                               const std::vector<std::string>& arguments) {
  platform::RunOptions o;
  o.argv.emplace_back(program);
  o.argv.insert(o.argv.end(), arguments.begin(), arguments.end());
  o.timeout = CAPTURE_LIMIT;
  auto r = runner.run(o);
  if (!r) return {};
  return text::to_utf8_lossy(r->out);
}

std::optional<Json> parse_tool_json(std::string_view output) {
  const std::string_view t = text::trim(output);
  // The parser would skip a byte-order mark; it is not part of JSON text.
  if (t.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;
  Json v = Json::parse(t.begin(), t.end(), nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

Json json_or_empty_list(std::string_view output) {
  return parse_tool_json(output).value_or(Json::array());
}

std::vector<std::uint32_t> window_pids(std::string_view output) {
  const Json v = json_or_empty_list(output);
  std::vector<std::uint32_t> pids;
  const auto take = [&](const Json& e) {
    if (e.is_number_unsigned()) {
      pids.push_back(static_cast<std::uint32_t>(e.get<std::uint64_t>()));
    } else if (e.is_number_integer() && e.get<std::int64_t>() >= 0) {
      pids.push_back(static_cast<std::uint32_t>(e.get<std::int64_t>()));
    }
  };
  if (v.is_array()) {
    for (const auto& e : v) take(e);
  } else {
    take(v);
  }
  return pids;
}

Json list_services(platform::Runner& runner) {
  const auto out = run_hidden_capture(runner, "powershell",
                                      {"-NoProfile", "-Command", std::string(SERVICES_SCRIPT)});
  return {{"services", json_or_empty_list(out)}};
}

Json list_startup(platform::Runner& runner) {
  const auto out = run_hidden_capture(runner, "powershell",
                                      {"-NoProfile", "-Command", std::string(STARTUP_SCRIPT)});
  return {{"startup", json_or_empty_list(out)}};
}

Json list_app_windows(platform::Runner& runner) {
  const auto out = run_hidden_capture(
      runner, "powershell",
      {"-NoProfile", "-NonInteractive", "-Command", std::string(WINDOWS_SCRIPT)});
  return {{"pids", window_pids(out)}};
}

std::vector<std::string> command_words(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && blank(s[i])) ++i;
    if (i == s.size()) break;
    std::string word;
    while (i < s.size() && !blank(s[i])) {
      const char c = s[i++];
      if (c == '\'') {
        while (i < s.size() && s[i] != '\'') word.push_back(s[i++]);
        if (i < s.size()) ++i;
      } else if (c == '"') {
        while (i < s.size() && s[i] != '"') {
          if (s[i] == '\\' && i + 1 < s.size() && (s[i + 1] == '"' || s[i + 1] == '\\')) ++i;
          word.push_back(s[i++]);
        }
        if (i < s.size()) ++i;
      } else if (c == '\\' && i < s.size()) {
        word.push_back(s[i++]);
      } else {
        word.push_back(c);
      }
    }
    out.push_back(std::move(word));
  }
  return out;
}

Result<void> run_command_line(platform::Runner& runner, std::string_view text) {
  const std::string_view trimmed = text::trim(text);
  if (trimmed.empty()) return err(std::string(EMPTY_COMMAND_TEXT));
  platform::RunOptions o;
  o.argv = command_words(trimmed);
  // The program is the user's: it must not end with the terminal the shell
  // was started from.
  o.new_session = true;
  if (o.argv.empty() || o.argv.front().empty())
    return err(std::string(platform::PROGRAM_NOT_FOUND));
  auto pid = runner.spawn(o);
  if (!pid) return std::move(pid).take_error();
  return {};
}

Result<void> run_command_line_windows(platform::Runner& runner, std::string_view text) {
  const std::string_view trimmed = text::trim(text);
  if (trimmed.empty()) return err(std::string(EMPTY_COMMAND_TEXT));
  platform::RunOptions o;
  o.argv = {"cmd", "/c", "start", "", std::string(trimmed)};
  auto pid = runner.spawn(o);
  if (!pid) return std::move(pid).take_error();
  return {};
}

}  // namespace tovra::system_monitor
