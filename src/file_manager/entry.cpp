#include "file_manager/entry.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "common/json_text.h"
#include "common/lone_surrogates.h"
#include "common/text.h"
#include "file_manager/dir_handle.h"
#include "file_manager/paths.h"

namespace tovra::file_manager {

namespace {

using text::escape_bad_bytes;

// The listing order on its two keys: the rank (folders 0, files 1, others
// 2), then the lower-cased name as unsigned bytes.
bool listed_before(int rank_a, std::string_view name_a, int rank_b, std::string_view name_b) {
  if (rank_a != rank_b) return rank_a < rank_b;
  return name_a < name_b;  // string_view compares as unsigned bytes
}

struct OrderKey {
  int rank;
  std::string name;
  bool operator<(const OrderKey& o) const { return listed_before(rank, name, o.rank, o.name); }
};

OrderKey order_key(const Json& entry) {
  int rank = 2;
  if (auto it = entry.find("dir"); it != entry.end() && it->is_boolean()) {
    rank = it->get<bool>() ? 0 : 1;
  }
  std::string name;
  if (auto it = entry.find("name"); it != entry.end() && it->is_string()) {
    name = unicode_lower(it->get_ref<const std::string&>());
  }
  return {rank, std::move(name)};
}

bool is_folder(const std::string& path) {
  auto m = read_meta(path, true);
  return m && S_ISDIR(m->mode);
}

std::optional<std::string> read_text_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A mount-table field with its octal escapes (\040 for a space, ...) decoded.
std::string unescape_mount_field(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' &&
        s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Mount points of block devices under one of the volume folders, in table
// order.
std::vector<std::string> mounted_volumes(const RootSources& sources) {
  std::vector<std::string> out;
  const auto table = read_text_file(sources.mounts_file);
  if (!table) return out;
  std::size_t pos = 0;
  while (pos < table->size()) {
    std::size_t end = table->find('\n', pos);
    if (end == std::string::npos) end = table->size();
    const std::string_view line(table->data() + pos, end - pos);
    pos = end + 1;
    const std::size_t sp1 = line.find(' ');
    if (sp1 == std::string_view::npos) continue;
    const std::size_t sp2 = line.find(' ', sp1 + 1);
    const std::string device = unescape_mount_field(line.substr(0, sp1));
    const std::string point = unescape_mount_field(line.substr(
        sp1 + 1, sp2 == std::string_view::npos ? std::string_view::npos : sp2 - sp1 - 1));
    if (!device.starts_with("/dev/")) continue;
    const bool under = std::any_of(sources.volume_folders.begin(), sources.volume_folders.end(),
                                   [&](const std::string& f) { return point.starts_with(f); });
    if (!under || std::find(out.begin(), out.end(), point) != out.end()) continue;
    out.push_back(point);
  }
  return out;
}

}  // namespace

namespace {

// statx of name relative to the open folder dir (AT_FDCWD: the working
// folder); errno is kept on failure.
bool stat_at(int dir, const char* name, bool follow, Meta& m) {
  struct statx st {};
  const int flags = follow ? 0 : AT_SYMLINK_NOFOLLOW;
  if (::statx(dir, name, flags, STATX_BASIC_STATS | STATX_BTIME, &st) != 0) return false;
  m.mode = st.stx_mode;
  m.size = st.stx_size;
  m.dev = makedev(st.stx_dev_major, st.stx_dev_minor);
  m.ino = st.stx_ino;
  if ((st.stx_mask & STATX_MTIME) != 0) m.modified = st.stx_mtime.tv_sec;
  if ((st.stx_mask & STATX_BTIME) != 0) m.created = st.stx_btime.tv_sec;
  return true;
}

// The values of an entry object that come from the item's metadata.
struct EntryScalars {
  std::uint64_t created = 0;
  std::uint64_t modified = 0;
  std::uint64_t size = 0;
  bool dir = false;
  bool link = false;
  bool readonly = false;
};

// The values of an entry object, key by key.
struct EntryValues {
  EntryScalars s;
  std::string ext;
  bool hidden = false;
  std::string name;
  std::string path;
};

// Every key of an entry object with its value, keys in ascending order: the
// one list both the Json form and the hand-written text are made from.
template <class Put>
void each_key(const EntryValues& e, Put&& put) {
  put("created", e.s.created);
  put("dir", e.s.dir);
  put("ext", e.ext);
  put("hidden", e.hidden);
  put("link", e.s.link);
  put("modified", e.s.modified);
  put("name", e.name);
  put("path", e.path);
  put("readonly", e.s.readonly);
  put("size", e.s.size);
}

Json json_of(const EntryValues& e) {
  Json::object_t entry;
  each_key(
      e, [&](const char* key, const auto& value) { entry.emplace_hint(entry.end(), key, value); });
  return Json(std::move(entry));
}

void append_value(std::string& out, std::uint64_t n) { json_text::append_number(out, n); }
void append_value(std::string& out, bool b) { json_text::append_bool(out, b); }
void append_value(std::string& out, const std::string& s) { json_text::append_string(out, s); }

// The entry object as dump() writes its Json form.
void append_json(std::string& out, const EntryValues& e) {
  char sep = '{';
  each_key(e, [&](const char* key, const auto& value) {
    out += sep;
    sep = ',';
    out += '"';
    out += key;
    out += "\":";
    append_value(out, value);
  });
  out += '}';
}

// out = s as a text, a byte that is not UTF-8 as its lone surrogate,
// reusing out's storage.
void assign_escaped(std::string& out, std::string_view s) {
  if (text::is_valid_utf8(s)) {
    out.assign(s);
  } else {
    out = escape_bad_bytes(s);
  }
}

// The metadata values of an item from its own metadata; a link's target is
// read as at_name relative to dir.
EntryScalars scalars_of(const Meta& own, int dir, const char* at_name) {
  const bool link = S_ISLNK(own.mode);
  Meta chosen = own;
  if (link) {
    Meta target;
    if (stat_at(dir, at_name, true, target)) chosen = target;
  }
  EntryScalars s;
  s.dir = S_ISDIR(chosen.mode);
  s.created = unix_seconds(chosen.created);
  s.link = link;
  s.modified = unix_seconds(chosen.modified);
  s.readonly = (chosen.mode & 0222) == 0;
  s.size = s.dir ? std::uint64_t{0} : chosen.size;
  return s;
}

// The values that the final component final_name gives (nullopt when the
// path has none): the extension and whether the item is hidden.
void fill_name_flags(EntryValues& e, std::optional<std::string_view> final_name) {
  e.ext = final_name ? lower_extension(*final_name) : std::string();
  e.hidden = final_name && final_name->starts_with('.');
}

// The text values of the entry of path, whose final component is
// final_name (nullopt when it has none).
void fill_texts(EntryValues& e, std::string_view path, std::optional<std::string_view> final_name) {
  fill_name_flags(e, final_name);
  assign_escaped(e.name, final_name ? *final_name : path);
  assign_escaped(e.path, path);
}

// The scalars of the item `name` of the open folder dir; false when its own
// metadata cannot be read.
bool read_scalars_in(EntryScalars& s, int dir, const char* name) {
  Meta own;
  if (!stat_at(dir, name, false, own)) return false;
  s = scalars_of(own, dir, name);
  return true;
}

}  // namespace

Result<Meta> read_meta(std::string_view path, bool follow) {
  if (has_nul(path)) return err(text::os_error(EINVAL));
  const std::string p(path);
  Meta m;
  if (!stat_at(AT_FDCWD, p.c_str(), follow, m)) return err(text::os_error(errno));
  return m;
}

std::uint64_t unix_seconds(std::optional<std::int64_t> seconds) {
  if (!seconds || *seconds < 0) return 0;
  return static_cast<std::uint64_t>(*seconds);
}

std::string lower_extension(std::string_view name) {
  const NameParts parts = split_name(name);
  return parts.has_extension ? unicode_lower(parts.extension) : std::string();
}

std::optional<Json> fm_entry_json(std::string_view path) {
  if (has_nul(path)) return std::nullopt;
  const std::string p(path);
  Meta own;
  if (!stat_at(AT_FDCWD, p.c_str(), false, own)) return std::nullopt;
  EntryValues e;
  e.s = scalars_of(own, AT_FDCWD, p.c_str());
  fill_texts(e, path, final_component(path));
  return json_of(e);
}

std::optional<Json> fm_entry_json_in(int dir, std::string_view path, const char* name) {
  EntryValues e;
  if (!read_scalars_in(e.s, dir, name)) return std::nullopt;
  fill_texts(e, path, std::string_view(name));
  return json_of(e);
}

bool fm_entry_order(const Json& a, const Json& b) { return order_key(a) < order_key(b); }

// From how many items a listing reads their metadata with several threads,
// and with how many at most.
constexpr std::size_t PARALLEL_STAT_FROM = 2048;
constexpr std::size_t PARALLEL_STAT_THREADS = 4;

Result<std::string> list_folder_json(std::string_view path) {
  const std::string folder(path);
  DirHandle dir = open_dir(folder);
  if (!dir) return err(text::os_error(errno));
  // Each item keeps its metadata and the places of its names in two shared
  // buffers; only the items are sorted, and the answer is written once, in
  // the listing order, straight into its final buffer.
  struct Item {
    std::uint64_t key_head;          // the first 8 bytes of its key, big-endian
    std::size_t key_at, key_size;    // its lower-cased name in keys
    std::size_t name_at, name_size;  // its name as read, in names
    EntryScalars s;
  };
  std::vector<Item> items;
  std::string keys, names;
  // Entries are read relative to the open folder, so no path is looked up
  // again component by component.
  const int fd = ::dirfd(dir.get());
  while (const dirent* d = ::readdir(dir.get())) {
    const std::string_view name = d->d_name;
    if (name == "." || name == "..") continue;
    Item item{};
    item.name_at = names.size();
    item.name_size = name.size();
    names.append(name).push_back('\0');
    items.push_back(item);
  }
  // The metadata of each item: one statx each, the item's own. In a large
  // folder they are read by several threads at once (the calls wait on the
  // file system, not on each other); an item that went away meanwhile is
  // left out.
  std::vector<char> found(items.size(), 0);
  const auto read_range = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      found[i] = read_scalars_in(items[i].s, fd, names.data() + items[i].name_at) ? 1 : 0;
    }
  };
  const std::size_t threads =
      items.size() < PARALLEL_STAT_FROM
          ? 1
          : std::min<std::size_t>(PARALLEL_STAT_THREADS,
                                  std::max(1u, std::thread::hardware_concurrency()));
  const std::size_t step = (items.size() + threads - 1) / threads;
  const auto lo = [&](std::size_t t) { return std::min(items.size(), t * step); };
  std::vector<std::thread> helpers;
  std::size_t handed = 1;  // ranges 1.. handed to helpers so far
  try {
    for (; handed < threads; ++handed) helpers.emplace_back(read_range, lo(handed), lo(handed + 1));
  } catch (const std::system_error&) {
    // No thread to be had: the ranges left are read here.
  }
  read_range(0, lo(1));
  read_range(lo(handed), items.size());
  for (auto& h : helpers) h.join();
  std::size_t kept = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!found[i]) continue;
    Item& item = items[kept++] = items[i];
    const std::string_view name = std::string_view(names).substr(item.name_at, item.name_size);
    item.key_at = keys.size();
    append_unicode_lower(keys, name);
    item.key_size = keys.size() - item.key_at;
    for (std::size_t k = 0; k < 8; ++k) {
      item.key_head <<= 8;
      if (k < item.key_size) item.key_head |= static_cast<unsigned char>(keys[item.key_at + k]);
    }
  }
  items.resize(kept);
  // Names hold no NUL byte, so keys padded with zeros compare in their head
  // as the keys themselves do.
  const auto key = [&](const Item& i) {
    return std::string_view(keys).substr(i.key_at, i.key_size);
  };
  std::stable_sort(items.begin(), items.end(), [&](const Item& a, const Item& b) {
    const int rank_a = a.s.dir ? 0 : 1, rank_b = b.s.dir ? 0 : 1;
    if (rank_a == rank_b && a.key_head != b.key_head) return a.key_head < b.key_head;
    return listed_before(rank_a, key(a), rank_b, key(b));
  });

  // The folder's part of every path, escaped once: a bad sequence never runs
  // past the '/' that ends it, so the item's path is this text followed by
  // its own name escaped.
  const std::string prefix = escape_bad_bytes(join_path(folder, ""));
  std::string out;
  out.reserve(items.size() * (160 + prefix.size()) + 3 * names.size() + 2 * prefix.size() + 64);
  out += "{\"entries\":[";
  EntryValues e;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out += ',';
    const Item& item = items[i];
    const std::string_view name = std::string_view(names).substr(item.name_at, item.name_size);
    e.s = item.s;
    fill_name_flags(e, name);
    assign_escaped(e.name, name);
    e.path.assign(prefix).append(e.name);
    append_json(out, e);
  }
  out += "],\"parent\":";
  if (const auto parent = parent_path(path)) {
    json_text::append_string(out, escape_bad_bytes(*parent));
  } else {
    out += "null";
  }
  out += ",\"path\":";
  json_text::append_string(out, escape_bad_bytes(path));
  out += '}';
  return out;
}

std::vector<std::pair<std::string, std::string>> parse_user_dirs(std::string_view text,
                                                                 std::string_view home) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (!line.starts_with("XDG_")) continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.remove_suffix(1);
    if (!key.ends_with("_DIR")) continue;
    std::string_view value = line.substr(eq + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    if (!value.starts_with('"')) continue;
    value.remove_prefix(1);
    std::string path;
    if (value.starts_with("$HOME") && (value.size() == 5 || value[5] == '/' || value[5] == '"')) {
      path = home;
      value.remove_prefix(5);
    } else if (!value.starts_with('/')) {
      continue;
    }
    bool closed = false;
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (value[i] == '"') {
        closed = true;
        break;
      }
      if (value[i] == '\\' && i + 1 < value.size()) ++i;
      path += value[i];
    }
    if (!closed) continue;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    out.emplace_back(std::string(key), std::move(path));
  }
  return out;
}

Json fm_roots(const RootSources& sources) {
  std::string home;
  if (auto h = sources.env("HOME"); h && text::is_valid_utf8(*h)) home = std::move(*h);

  // The user's folders: the XDG user-dirs file where it names one, else the
  // usual name inside home. A folder set to home itself is switched off.
  std::string config_home;
  if (auto c = sources.env("XDG_CONFIG_HOME"); c && c->starts_with('/')) {
    config_home = *c;
  } else if (!home.empty()) {
    config_home = join_path(home, ".config");
  }
  std::vector<std::pair<std::string, std::string>> configured;
  if (!config_home.empty()) {
    if (auto t = read_text_file(join_path(config_home, "user-dirs.dirs"))) {
      configured = parse_user_dirs(*t, home);
    }
  }
  struct Place {
    const char* id;
    const char* folder;
    const char* key;
  };
  static constexpr Place PLACES[] = {
      {"desktop", "Desktop", "XDG_DESKTOP_DIR"},
      {"documents", "Documents", "XDG_DOCUMENTS_DIR"},
      {"downloads", "Downloads", "XDG_DOWNLOAD_DIR"},
      {"pictures", "Pictures", "XDG_PICTURES_DIR"},
      {"music", "Music", "XDG_MUSIC_DIR"},
      {"videos", "Videos", "XDG_VIDEOS_DIR"},
  };
  Json places = Json::array({{{"id", "home"}, {"path", escape_bad_bytes(home)}}});
  for (const Place& place : PLACES) {
    std::optional<std::string> candidate;
    for (const auto& [key, path] : configured) {
      if (key == place.key) candidate = path;  // the last line for a key wins
    }
    if (candidate && !home.empty() && *candidate == home) continue;
    if (!candidate) candidate = join_path(home, place.folder);
    if (is_folder(*candidate)) {
      places.push_back({{"id", place.id}, {"path", escape_bad_bytes(*candidate)}});
    }
  }

  Json drives = Json::array();
  std::vector<std::string> roots = {"/"};
  for (auto& v : mounted_volumes(sources)) roots.push_back(std::move(v));
  for (const auto& root : roots) {
    if (!read_meta(root, true)) continue;
    const std::string shown = escape_bad_bytes(root);
    drives.push_back({{"name", shown}, {"path", shown}});
  }
  return Json{{"drives", std::move(drives)}, {"places", std::move(places)}, {"sep", "/"}};
}

}  // namespace tovra::file_manager
