#include "security_suite/scan.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include "common/text.h"
#include "security_suite/files.h"

namespace tovra::security_suite {

namespace {

// Folder identity, to notice a link that leads back into the walk.
using FolderId = std::pair<dev_t, ino_t>;

std::optional<FolderId> folder_id(const std::string& path) {
  if (has_nul(path)) return std::nullopt;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return FolderId{st.st_dev, st.st_ino};
}

void test_file(const std::string& path, std::uint64_t& scanned, Json& hits) {
  ++scanned;
  if (auto sig = eicar_signature(path)) hits.push_back(scan_hit(path, *sig));
}

}  // namespace

const std::string& eicar_test_string() {
  // Kept as two reversed halves.
  static const std::string value = [] {
    std::string a = "$}7)CC7)^P(45XZP\\4[PA@%P!O5X";
    std::string b = "*H+H$!ELIF-TSET-SURIVITNA-DRADNATS-RACIE";
    std::reverse(a.begin(), a.end());
    std::reverse(b.begin(), b.end());
    return a + b;
  }();
  return value;
}

std::optional<std::string> eicar_in(std::string_view content) {
  if (content.find(eicar_test_string()) == std::string_view::npos) return std::nullopt;
  return std::string(EICAR_NAME);
}

std::optional<std::string> eicar_signature(const std::string& path) {
  const std::string& needle = eicar_test_string();
  // The last needle-1 bytes of the previous piece go in front of the next, so
  // a string that spans two pieces is found.
  std::string window;
  bool found = false;
  const bool read = read_in_chunks(path, [&](std::string_view piece) {
    window.append(piece);
    if (window.find(needle) != std::string::npos) {
      found = true;
      return true;
    }
    if (window.size() >= needle.size()) window.erase(0, window.size() - (needle.size() - 1));
    return false;
  });
  if (!read || !found) return std::nullopt;
  return std::string(EICAR_NAME);
}

Json scan_hit(const std::string& path, const std::string& signature) {
  return Json{{"path", text::to_utf8_lossy(path)}, {"signature", signature}};
}

void scan_walk(const std::string& path, std::uint64_t& scanned, Json& hits) {
  struct Frame {
    std::string path;
    std::vector<std::string> names;
    std::size_t next = 0;
  };
  auto root_id = folder_id(path);
  if (!root_id) return test_file(path, scanned, hits);

  std::vector<Frame> stack;
  // Every folder this walk has entered: one reached again through a link
  // (a cycle, or links fanning out to the same folders) is walked once.
  std::set<FolderId> visited;
  auto enter = [&](const std::string& p, FolderId id) {
    if (!visited.insert(id).second) return;
    auto names = list_folder(p);
    if (!names) return;  // cannot be listed: contributes nothing
    stack.push_back(Frame{p, std::move(*names)});
  };
  enter(path, *root_id);
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.names.size()) {
      stack.pop_back();
      continue;
    }
    const std::string entry = join_path(top.path, top.names[top.next++]);
    if (auto id = folder_id(entry)) {
      enter(entry, *id);  // `top` may dangle from here
    } else {
      test_file(entry, scanned, hits);
    }
  }
}

EntryScan scan_entries(const std::string& path) {
  EntryScan r;
  if (!is_folder(path)) return r;
  auto names = list_folder(path);
  if (!names) return r;
  for (const auto& name : *names) test_file(join_path(path, name), r.scanned, r.hits);
  return r;
}

}  // namespace tovra::security_suite
