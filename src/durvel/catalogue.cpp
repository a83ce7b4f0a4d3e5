#include "durvel/catalogue.h"

#include <fcntl.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <system_error>

#include "common/text.h"
#include "durvel/files.h"
#include "durvel/update.h"

namespace tovra::durvel {

namespace fs = std::filesystem;
using text::os_error;

namespace {

// Whether the file at `path` holds what the record counted: a size that is
// not 0, equals `received`, and equals a non-zero announced `total`.
bool complete_download(const fs::path& path, std::uint64_t total, std::uint64_t received) {
  std::uint64_t size = 0;
  if (auto fd = open_regular(path, O_RDONLY)) {
    if (auto s = file_size(fd->get())) size = *s;
  }
  return size != 0 && size == received && (total == 0 || total == received);
}

}  // namespace

Result<PreparedInstaller> take_durvel_installer(DurvelSlot& record) {
  PreparedInstaller out;
  std::lock_guard lock(record.mutex);
  auto file = std::exchange(record.slot.file, std::nullopt);
  if (!file) return err(std::string(NO_DOWNLOAD));
  const std::uint64_t total = record.slot.total;
  const std::uint64_t received = record.slot.received;
  // Checked where it lies, so that an incomplete download is answered as one
  // even when no run folder can be made (a full disk) ...
  if (!complete_download(*file, total, received)) {
    remove_quietly(*file);
    return err(std::string(INCOMPLETE_DOWNLOAD));
  }
  auto folder = make_run_folder(file->parent_path());
  if (!folder) {
    remove_quietly(*file);
    return std::move(folder).take_error();
  }
  out.run_folder = *folder;
  out.file = out.run_folder / file->filename();
  if (::rename(file->c_str(), out.file.c_str()) != 0) {
    remove_quietly(*file, out.run_folder);
    return err(std::string(INCOMPLETE_DOWNLOAD));
  }
  // ... and again once moved: a begin of the same name may have emptied or
  // replaced the file in between (it opens the file without the lock).
  if (!complete_download(out.file, total, received)) {
    remove_quietly(out.file, out.run_folder);
    return err(std::string(INCOMPLETE_DOWNLOAD));
  }
  return out;
}

std::vector<std::string> durvel_install_command(const std::string& file) {
  std::vector<std::string> argv = {"cmd", "/C", "start", "", "/wait"};
  if (text::ascii_iends_with(file, ".msi")) {
    argv.insert(argv.end(), {"msiexec", "/i", file, "/qn"});
  } else {
    argv.insert(argv.end(), {file, "/S"});
  }
  return argv;
}

Result<Json> durvel_install_task(const PreparedInstaller& installer, platform::Runner& runner,
                                 platform::SignatureChecker& checker) {
  const std::string file = installer.file.string();
  if (auto v = checker.verify(file); !v) {
    remove_quietly(installer.file, installer.run_folder);
    return std::move(v).take_error();
  }
  platform::RunOptions run;
  run.argv = durvel_install_command(file);
  run.inherit_stdio = true;
  run.stdin_data = std::string();
  auto done = runner.run(run);
  // Run or not, nothing uses the private copy again: the record gave it up.
  remove_quietly(installer.file, installer.run_folder);
  if (!done) return std::move(done).take_error();
  return Json{{"exit", static_cast<std::int32_t>(done->exit_code)}};
}

// One line; its match pattern holds the maker's name in Persian and in Latin
// letters.
const std::string_view INSTALLED_SCRIPT =
    "[Console]::OutputEncoding=[Text.Encoding]::UTF8; $r=@(); foreach($p in "
    "'HKLM:\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\*',"
    "'HKLM:\\Software\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\*',"
    "'HKCU:\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\*'){ Get-ItemProperty $p "
    "-ErrorAction SilentlyContinue | Where-Object { ([string]$_.Publisher + ' ' + "
    "[string]$_.PSChildName) -match '\u062A\u0648\u0648\u0631\u0627|tovra' } | ForEach-Object { $r "
    "+= [pscustomobject]@{key=[string]$_.PSChildName;name=[string]$_.DisplayName;version=$(if(["
    "string]$_.TovraVersion){[string]$_.TovraVersion}else{[string]$_.DisplayVersion});location=["
    "string]$_.InstallLocation;icon=[string]$_.DisplayIcon} } }; ConvertTo-Json -InputObject "
    "@($r) -Compress";

std::vector<std::string> installed_command() {
  return {"powershell",
          "-NoProfile",
          "-NonInteractive",
          "-ExecutionPolicy",
          "Bypass",
          "-Command",
          std::string(INSTALLED_SCRIPT)};
}

namespace {

bool is_separator(char c) { return c == '\\' || c == '/'; }

// The folder part of a Windows (or POSIX) path, as the path's parent: none for
// an empty path or a bare root ("C:\", "\\server\share\", "/"); the empty text
// for a bare file name; otherwise everything before the last component.
std::optional<std::string> windows_parent(std::string_view p) {
  std::size_t prefix = 0;
  if (p.size() >= 2 && is_separator(p[0]) && is_separator(p[1])) {
    // \\server\share
    std::size_t i = 2;
    for (int part = 0; part < 2; ++part) {
      while (i < p.size() && !is_separator(p[i])) ++i;
      if (part == 0 && i < p.size()) ++i;
    }
    prefix = i;
  } else if (p.size() >= 2 && p[1] == ':' &&
             ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'))) {
    prefix = 2;
  }
  std::size_t start = prefix;
  while (start < p.size() && is_separator(p[start])) ++start;
  // Components between `start` and the end; find the last one.
  std::size_t end = p.size();
  while (end > start && is_separator(p[end - 1])) --end;
  if (end == start) return std::nullopt;
  std::size_t last = end;
  while (last > start && !is_separator(p[last - 1])) --last;
  // `last` begins the final component; the parent ends at the component before.
  std::size_t parent_end = last;
  while (parent_end > start && is_separator(p[parent_end - 1])) --parent_end;
  if (parent_end == start) return std::string(p.substr(0, start));
  return std::string(p.substr(0, parent_end));
}

}  // namespace

Json fill_install_location(Json record) {
  if (!record.is_object()) return record;
  auto loc = record.find("location");
  if (loc != record.end() && loc->is_string() && !loc->get_ref<const std::string&>().empty()) {
    return record;
  }
  auto icon = record.find("icon");
  if (icon == record.end() || !icon->is_string()) return record;
  std::string_view s = icon->get_ref<const std::string&>();
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  s = s.substr(0, s.find(','));
  if (auto parent = windows_parent(s)) record["location"] = *parent;
  return record;
}

Json parse_installed_output(std::string_view output) {
  std::string text = text::to_utf8_lossy(output);
  std::string_view rest = text;
  constexpr std::string_view BOM = "\xEF\xBB\xBF";
  while (rest.starts_with(BOM)) rest.remove_prefix(BOM.size());
  rest = text::trim(rest);
  Json parsed = Json::parse(rest, nullptr, false);
  Json list = Json::array();
  if (parsed.is_array()) {
    for (auto& e : parsed) list.push_back(fill_install_location(std::move(e)));
  } else if (parsed.is_object()) {
    list.push_back(fill_install_location(std::move(parsed)));
  }
  return list;
}

Json durvel_installed_task(platform::Runner& runner) {
  platform::RunOptions run;
  run.argv = installed_command();
  auto done = runner.run(run);
  if (!done) return Json::array();
  return parse_installed_output(done->out);
}

std::string unicode_lower(std::string_view s) {
  icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<std::int32_t>(s.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::vector<fs::path> find_program_exe(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = unicode_lower(text::to_utf8_lossy(it->path().filename().string()));
    if (name.ends_with(".exe") && !name.starts_with("uninstall") && !name.starts_with("unins")) {
      out.push_back(it->path());
    }
  }
  return out;
}

namespace {

// True when `path` (links resolved) is one of `folders` or lies inside one.
bool inside_any(const fs::path& path, const std::vector<fs::path>& folders) {
  std::error_code ec;
  const fs::path target = fs::weakly_canonical(path, ec);
  if (ec) return false;
  for (const auto& f : folders) {
    const fs::path base = fs::weakly_canonical(f, ec);
    if (ec) continue;
    auto [b, t] = std::mismatch(base.begin(), base.end(), target.begin(), target.end());
    if (b == base.end()) return true;
  }
  return false;
}

}  // namespace

Result<void> durvel_launch(std::string_view path, const LaunchDeps& deps) {
  while (!path.empty() && path.front() == '"') path.remove_prefix(1);
  while (!path.empty() && path.back() == '"') path.remove_suffix(1);
  const std::string lower = unicode_lower(path);
  if (lower.find("tovra") == std::string::npos &&
      lower.find("\u062A\u0648\u0648\u0631\u0627") == std::string::npos) {
    return err(std::string(NOT_TOVRA_PROGRAM));
  }
  // The OS would read such a path only up to its U+0000.
  if (path.find('\0') != std::string_view::npos) return err(os_error(EINVAL));
  const fs::path target{std::string(path)};
  std::error_code ec;
  const fs::file_status st = fs::status(target, ec);
  if (ec || !fs::exists(st)) return err(std::string(NOT_INSTALLED));
  if (inside_any(target, deps.refused_folders)) return err(std::string(NOT_TOVRA_PROGRAM));

  fs::path program = target;
  if (fs::is_directory(st)) {
    fs::directory_iterator probe(target, ec);
    if (ec) return err(os_error(ec.value()));
    auto found = find_program_exe(target);
    if (found.empty()) return err(std::string(NO_PROGRAM_IN_FOLDER));
    program = *std::min_element(found.begin(), found.end());
    if (inside_any(program, deps.refused_folders)) return err(std::string(NOT_TOVRA_PROGRAM));
  }

  platform::RunOptions start;
  start.argv = {"explorer.exe", program.string()};
  start.inherit_stdio = true;
  start.stdin_data = std::string();
  auto pid = deps.runner.spawn(start);
  if (!pid) return std::move(pid).take_error();
  return {};
}

}  // namespace tovra::durvel
