#include "security_suite/quarantine.h"

#include <cstdint>

#include "common/text.h"
#include "security_suite/files.h"

namespace tovra::security_suite {

std::string quarantine_key(std::string_view path) {
  std::string_view last;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(i, end - i);
    if (!part.empty() && part != ".") last = part;
    i = end + 1;
  }
  if (last.empty() || last == "..") return "file";
  return std::string(last);
}

Result<Json> quarantine_file(SecuritySuiteState& s, const std::string& path,
                             const std::string& folder) {
  // One walk opens the file and fixes where it lies, so the place kept is the
  // one the bytes came from, whatever is swapped in along the path meanwhile.
  auto opened = open_placed(path);
  if (!opened) return err("cannot read file");
  auto content = read_up_to(opened->file.get(), opened->size);
  if (!content) return err("cannot read file");
  const std::string key = quarantine_key(path);
  const auto size = static_cast<std::uint64_t>(content->size());
  QuarantineRecord& record = s.quarantine[key];
  record = QuarantineRecord{path, std::move(*content), std::move(opened->place), opened->folder};
  // The copy is best effort. It holds the bytes just read, so it always
  // matches the record even when the file changes meanwhile.
  if (make_folders(folder)) (void)replace_in_folder(folder, key, record.content);
  return Json{{"original", path}, {"quarantined", text::to_utf8_lossy(key)}, {"size", size}};
}

Json quarantine_list(const SecuritySuiteState& s) {
  Json items = Json::array();
  for (const auto& [name, record] : s.quarantine) {
    items.push_back({{"name", text::to_utf8_lossy(name)},
                     {"original", record.original},
                     {"size", static_cast<std::uint64_t>(record.content.size())}});
  }
  return Json{{"items", std::move(items)}};
}

Result<Json> quarantine_restore(SecuritySuiteState& s, const std::string& name) {
  auto it = s.quarantine.find(name);
  if (it == s.quarantine.end()) return err("not quarantined");
  const QuarantineRecord& record = it->second;
  if (!record.folder || !restore_file(record.source, *record.folder, record.content)) {
    return err("cannot restore");
  }
  Json answer{{"restored", name}, {"to", record.original}};
  s.quarantine.erase(it);
  return answer;
}

Result<Json> quarantine_delete(SecuritySuiteState& s, const std::string& name) {
  if (s.quarantine.erase(name) == 0) return err("not quarantined");
  return Json{{"deleted", name}};
}

}  // namespace tovra::security_suite
