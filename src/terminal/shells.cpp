#include "terminal/shells.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

#include "common/text.h"

namespace tovra::terminal {

Json shell_entry(std::string_view id, std::string_view name, std::string_view path) {
  return {{"id", text::to_utf8_lossy(id)},
          {"name", text::to_utf8_lossy(name)},
          {"path", text::to_utf8_lossy(path)}};
}

Json listed_shells(std::string_view etc_shells, const PathTest& executable) {
  Json rows = Json::array();
  std::set<std::string, std::less<>> seen;
  std::size_t pos = 0;
  while (pos < etc_shells.size()) {
    std::size_t end = etc_shells.find('\n', pos);
    if (end == std::string_view::npos) end = etc_shells.size();
    const std::string_view line = text::trim(etc_shells.substr(pos, end - pos));
    pos = end + 1;
    if (line.empty() || line.front() != '/') continue;  // comments start with '#'
    const std::string path(line);
    const std::string id = path.substr(path.rfind('/') + 1);
    if (id.empty() || seen.contains(id) || !executable(path)) continue;
    seen.insert(id);
    const std::string name = id == "powershell" ? "shell-ps"
                             : id == "pwsh"     ? "shell-ps7"
                                                : "shell-" + id;
    rows.push_back(shell_entry(id, name, path));
  }
  return rows;
}

Json windows_shells(std::string_view system_root, const PathTest& exists) {
  const std::string root(system_root);
  Json rows = Json::array();
  const std::string ps = root + "\\System32\\WindowsPowerShell\\v1.0\\powershell.exe";
  if (exists(ps)) rows.push_back(shell_entry("powershell", "shell-ps", ps));
  for (const char* pwsh : {"C:\\Program Files\\PowerShell\\7\\pwsh.exe",
                           "C:\\Program Files\\PowerShell\\6\\pwsh.exe"}) {
    if (exists(pwsh)) {
      rows.push_back(shell_entry("pwsh", "shell-ps7", pwsh));
      break;
    }
  }
  rows.push_back(shell_entry("cmd", "shell-cmd", root + "\\System32\\cmd.exe"));
  const std::string wsl = root + "\\System32\\wsl.exe";
  if (exists(wsl)) rows.push_back(shell_entry("wsl", "shell-wsl", wsl));
  const std::string git = "C:\\Program Files\\Git\\bin\\bash.exe";
  if (exists(git)) rows.push_back(shell_entry("gitbash", "shell-gitbash", git));
  return rows;
}

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

Json shells_answer(const std::string& etc_shells_path) {
  std::ifstream in(etc_shells_path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return {{"shells", listed_shells(text.str(), is_executable_file)}};
}

}  // namespace tovra::terminal
