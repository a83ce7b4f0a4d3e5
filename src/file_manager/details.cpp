#include "file_manager/details.h"

#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "common/text.h"
#include "file_manager/dir_handle.h"
#include "file_manager/entry.h"
#include "file_manager/paths.h"
#include "platform/fd.h"

namespace tovra::file_manager {

namespace {

// A folder entry of the listing that is not a link (links are never entered).
bool is_real_folder(const dirent& d, int dir) {
  if (d.d_type == DT_DIR) return true;
  if (d.d_type != DT_UNKNOWN) return false;
  struct stat st {};
  return ::fstatat(dir, d.d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// Opens a regular file for reading; a folder fails, and a FIFO, socket or
// device is never opened (st tells what it is).
Result<platform::Fd> open_for_reading(std::string_view path, struct stat& st) {
  if (has_nul(path)) return err(text::os_error(EINVAL));
  const std::string p(path);
  auto fd = platform::open_item_for_reading(AT_FDCWD, p.c_str(), 0, st);
  if (fd && S_ISDIR(st.st_mode)) return err(text::os_error(EISDIR));
  return fd;
}

// Reads up to max bytes from the start (fewer at the end of the file).
Result<std::string> read_up_to(int fd, std::uint64_t max) {
  std::string out(static_cast<std::size_t>(max), '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(text::os_error(errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

std::string base64(std::string_view bytes) {
  gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string out(encoded);
  g_free(encoded);
  return out;
}

}  // namespace

Json search_names(std::string_view root, std::string_view query, std::uint64_t limit,
                  std::uint64_t visit_limit) {
  const std::string q = unicode_lower(query);
  std::vector<std::string> stack{std::string(root)};
  std::uint64_t visited = 0;
  Json hits = Json::array();
  bool ended = false;
  while (!stack.empty() && !ended) {
    const std::string folder = std::move(stack.back());
    stack.pop_back();
    auto dir = open_dir(folder);
    if (!dir) continue;
    const int fd = ::dirfd(dir.get());
    while (const dirent* d = ::readdir(dir.get())) {
      const std::string_view name = d->d_name;
      if (name == "." || name == "..") continue;
      ++visited;
      if (visited > visit_limit || hits.size() >= limit) {
        ended = true;
        break;
      }
      const bool hit = unicode_lower(name).find(q) != std::string::npos;
      const bool enter = is_real_folder(*d, fd);
      if (!hit && !enter) continue;
      std::string path = join_path(folder, name);
      if (enter) stack.push_back(path);
      if (hit) {
        if (auto entry = fm_entry_json_in(fd, path, d->d_name)) {
          hits.push_back(std::move(*entry));
        }
      }
    }
  }
  const bool complete = visited <= visit_limit && hits.size() < limit;
  return Json{{"complete", complete}, {"entries", std::move(hits)}};
}

std::optional<std::string_view> media_type(std::string_view extension) {
  static constexpr std::pair<std::string_view, std::string_view> TABLE[] = {
      {"png", "image/png"},       {"jpg", "image/jpeg"},    {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},       {"webp", "image/webp"},   {"avif", "image/avif"},
      {"bmp", "image/bmp"},       {"svg", "image/svg+xml"}, {"ico", "image/x-icon"},
      {"pdf", "application/pdf"}, {"mp3", "audio/mpeg"},    {"ogg", "audio/ogg"},
      {"wav", "audio/wav"},       {"mp4", "video/mp4"},     {"webm", "video/webm"},
  };
  for (const auto& [ext, mime] : TABLE) {
    if (ext == extension) return mime;
  }
  return std::nullopt;
}

Result<Json> preview(std::string_view path) {
  auto meta = read_meta(path, true);
  if (!meta) return std::move(meta).take_error();
  if (S_ISDIR(meta->mode)) return err(text::os_error(EISDIR));
  // A FIFO, socket or device holds no text to show, and opening one could
  // wait for a writer or run a driver: it is answered without being opened.
  const Json not_text{{"kind", "binary"}};
  if (!S_ISREG(meta->mode)) return not_text;
  const auto name = final_component(path);
  const auto mime = media_type(name ? lower_extension(*name) : std::string());
  if (mime && meta->size > MEDIA_PREVIEW_LIMIT) return Json{{"kind", "big"}};
  struct stat st {};
  auto fd = open_for_reading(path, st);
  if (!fd) return std::move(fd).take_error();
  if (!S_ISREG(st.st_mode)) return not_text;  // swapped since it was looked at
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (mime) {
    // One byte past the limit tells a file that grew since it was measured.
    auto bytes = read_up_to(fd->get(), MEDIA_PREVIEW_LIMIT + 1);
    if (!bytes) return std::move(bytes).take_error();
    if (bytes->size() > MEDIA_PREVIEW_LIMIT) return Json{{"kind", "big"}};
    return Json{{"data", base64(*bytes)}, {"kind", "media"}, {"mime", std::string(*mime)}};
  }
  auto bytes = read_up_to(fd->get(), std::min(size, TEXT_PREVIEW_LIMIT));
  if (!bytes) return std::move(bytes).take_error();
  const std::size_t scan = std::min<std::size_t>(bytes->size(), BINARY_SCAN_LIMIT);
  if (std::string_view(*bytes).substr(0, scan).find('\0') != std::string_view::npos) {
    return not_text;
  }
  return Json{
      {"kind", "text"}, {"text", text::to_utf8_lossy(*bytes)}, {"truncated", bytes->size() < size}};
}

Result<Json> properties(std::string_view path, std::uint64_t visit_limit) {
  auto entry = fm_entry_json(path);
  if (!entry) return err("not found");
  auto meta = read_meta(path, true);
  if (!meta || !S_ISDIR(meta->mode)) return std::move(*entry);
  std::uint64_t files = 0, dirs = 0, bytes = 0, visited = 0;
  std::vector<std::string> stack{std::string(path)};
  bool ended = false;
  while (!stack.empty() && !ended) {
    const std::string folder = std::move(stack.back());
    stack.pop_back();
    auto dir = open_dir(folder);
    if (!dir) continue;
    while (const dirent* d = ::readdir(dir.get())) {
      const std::string_view name = d->d_name;
      if (name == "." || name == "..") continue;
      if (++visited > visit_limit) {
        ended = true;
        break;
      }
      std::string item = join_path(folder, name);
      auto own = read_meta(item, false);
      if (!own) continue;
      if (S_ISDIR(own->mode)) {
        ++dirs;
        stack.push_back(std::move(item));
      } else {
        ++files;
        bytes += own->size;
      }
    }
  }
  (*entry)["contains"] = Json{{"bytes", bytes}, {"dirs", dirs}, {"files", files}};
  return std::move(*entry);
}

}  // namespace tovra::file_manager
