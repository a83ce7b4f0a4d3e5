// The text output of the console tools and the small text files the
// families read: netstat's connection table, netsh's rule list, curl's
// status, reg query's value lines, user-dirs.dirs, /etc/shells, and the
// word splitter of the command line runner. Rows keep their shapes and
// every answer serialises.

#include <string>
#include <string_view>

#include "file_manager/entry.h"
#include "security_suite/network.h"
#include "system_monitor/queries.h"
#include "terminal/environment.h"
#include "terminal/shells.h"
#include "tool_output.h"

using namespace tovra;
using fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view output = fuzz::as_text(data, size);
  const std::string text = text::to_utf8_lossy(output);  // what run_for_output gives

  const Json connections = security_suite::net_inspect_rows(text);
  require(connections.is_array(), "netstat rows is not a list");
  for (const auto& row : connections) {
    require(row.is_object() && row.size() == 3, "netstat row shape");
    for (const char* k : {"local", "pid", "remote"})
      require(row.at(k).is_string(), "netstat row field is not a text");
  }
  fuzz::check_answer(connections, "netstat rows");

  const Json rules = security_suite::fw_rule_rows(text);
  for (const auto& row : rules) {
    const auto& name = row.at("name").get_ref<const std::string&>();
    require(name.find("Rule Name") != std::string::npos, "a rule row without its marker");
    require(text::trim(name) == name, "a rule name is not trimmed");
  }
  fuzz::check_answer(rules, "netsh rules");
  require(security_suite::probe_online(text) == (text::trim(text) == "200"), "probe_online");

  for (const auto& v : terminal::parse_reg_query(output)) {
    fuzz::check_answer(Json{{"n", v.name}, {"t", v.type}, {"d", v.data}}, "reg value");
  }

  for (const auto& [key, path] : file_manager::parse_user_dirs(output, "/home/u")) {
    require(key.rfind("XDG_", 0) == 0, "a user folder key without XDG_");
    require(path.find('\n') == std::string::npos, "a user folder path spans lines");
  }

  const Json shells = terminal::listed_shells(output, [](const std::string&) { return true; });
  require(shells.is_array(), "shell rows is not a list");
  for (const auto& row : shells) {
    require(row.is_object(), "a shell row is no object");
  }
  fuzz::check_answer(shells, "shells");

  for (const auto& word : system_monitor::command_words(output)) {
    require(word.size() <= output.size(), "a command word longer than its line");
  }
  return 0;
}
