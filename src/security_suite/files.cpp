#include "security_suite/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <random>
#include <stdexcept>
#include <utility>

#include "common/text.h"
#include "platform/fd.h"

namespace tovra::security_suite {

namespace {

using platform::Fd;

Error os_err(int code) { return err(text::os_error(code)); }

// A regular file open for reading and its size when it was opened.
struct OpenFile {
  Fd fd;
  std::uint64_t size = 0;
};

// Opens `name` (relative to `dir`) for reading when it is a regular file;
// flags may add O_NOFOLLOW. Nothing else is ever opened (a FIFO or a device
// would run its driver): the item is looked at through a handle that only
// names it before it is opened for reading.
Result<OpenFile> open_regular_at(int dir, const char* name, int flags) {
  struct stat st {};
  auto fd = platform::open_item_for_reading(dir, name, flags, st);
  if (!fd) return std::move(fd).take_error();
  if (!S_ISREG(st.st_mode)) return os_err(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  return OpenFile{std::move(*fd), static_cast<std::uint64_t>(st.st_size)};
}

// Opens a regular file for reading, links followed.
Result<OpenFile> open_regular(const std::string& path) {
  if (has_nul(path)) return os_err(EINVAL);
  return open_regular_at(AT_FDCWD, path.c_str(), 0);
}

// Feeds the file to `chunk` piece by piece until the callback answers true,
// the file ends or `limit` bytes are read.
Result<void> read_pieces(int fd, std::optional<std::uint64_t> limit,
                         const std::function<bool(std::string_view)>& chunk) {
  std::string buf(READ_CHUNK, '\0');
  std::uint64_t left = limit.value_or(UINT64_MAX);
  while (left > 0) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
    const ssize_t n = ::read(fd, buf.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_err(errno);
    }
    if (n == 0) break;
    left -= static_cast<std::uint64_t>(n);
    if (chunk(std::string_view(buf.data(), static_cast<std::size_t>(n)))) break;
  }
  return {};
}

// All of the file up to `limit` bytes in memory, room for `limit` taken first.
Result<std::string> read_content(int fd, std::optional<std::uint64_t> limit) {
  try {
    std::string content;
    if (limit) content.reserve(static_cast<std::size_t>(*limit));
    auto read = read_pieces(fd, limit, [&](std::string_view piece) {
      content.append(piece);
      return false;
    });
    if (!read) return std::move(read).take_error();
    return content;
  } catch (const std::bad_alloc&) {
    return os_err(ENOMEM);
  } catch (const std::length_error&) {
    return os_err(ENOMEM);
  }
}

bool plain_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// The folder and the name of an absolute path; nullopt when it is not
// absolute or ends in no plain name.
std::optional<std::pair<std::string, std::string>> split_place(const std::string& place) {
  if (place.empty() || place.front() != '/') return std::nullopt;
  const std::size_t slash = place.rfind('/');
  std::string name = place.substr(slash + 1);
  if (!plain_name(name)) return std::nullopt;
  return std::pair{slash == 0 ? std::string("/") : place.substr(0, slash), std::move(name)};
}

Result<void> write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_err(errno);
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::string random_name() {
  static constexpr char HEX[] = "0123456789abcdef";
  std::random_device rd;
  std::string name = ".tovra-q-";
  for (int i = 0; i < 4; ++i) {
    unsigned v = rd();
    for (int j = 0; j < 8; ++j, v >>= 4) name += HEX[v & 15];
  }
  return name + ".tmp";
}

}  // namespace

bool has_nul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

bool is_folder(const std::string& path) {
  if (has_nul(path)) return false;
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::vector<std::string>> list_folder(const std::string& path) {
  if (has_nul(path)) return std::nullopt;
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return std::nullopt;
  std::vector<std::string> names;
  while (true) {
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (e == nullptr) break;  // the end, or a failure: keep what was read
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

std::string join_path(const std::string& folder, const std::string& name) {
  if (folder.empty() || folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

Result<std::string> read_whole_file(const std::string& path) {
  auto file = open_regular(path);
  if (!file) return std::move(file).take_error();
  return read_content(file->fd.get(), std::nullopt);
}

bool read_in_chunks(const std::string& path, const std::function<bool(std::string_view)>& chunk) {
  auto file = open_regular(path);
  return file && read_pieces(file->fd.get(), file->size, chunk);
}

Result<PlacedFile> open_placed(const std::string& path) {
  if (has_nul(path)) return os_err(EINVAL);
  auto real = real_path(path);
  if (!real) return os_err(errno);
  auto parts = split_place(*real);
  if (!parts) return os_err(EISDIR);  // only "/" itself has no name
  auto dir = platform::open_folder_no_links(parts->first);
  if (!dir) return std::move(dir).take_error();
  auto file = open_regular_at(dir->get(), parts->second.c_str(), O_NOFOLLOW);
  if (!file) return std::move(file).take_error();
  const auto folder = platform::file_id(dir->get());
  if (!folder) return os_err(errno);
  return PlacedFile{std::move(file->fd), std::move(*real), *folder, file->size};
}

Result<std::string> read_up_to(int fd, std::uint64_t size) { return read_content(fd, size); }

Result<void> make_folders(const std::string& path) {
  if (has_nul(path)) return os_err(EINVAL);
  if (path.empty()) return os_err(ENOENT);
  // Each prefix that ends before a '/' (and the whole path), made in turn.
  for (std::size_t i = 1; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/') continue;
    const std::string prefix = path.substr(0, i);
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return os_err(errno);
  }
  return is_folder(path) ? Result<void>() : os_err(ENOTDIR);
}

namespace {

// Writes content to a new file in the open folder under a fresh random name
// and renames it over `name`; the temporary file is gone again on failure.
// The new file takes the mode and owner of `like` when given, else it is
// made with `fresh` (less the umask).
Result<void> write_and_rename(int dir, const std::string& name, std::string_view content,
                              const struct stat* like, mode_t fresh) {
  std::string temp;
  Fd out;
  for (int attempt = 0; attempt < 8 && !out.valid(); ++attempt) {
    temp = random_name();
    out.reset(::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       like != nullptr ? 0600 : fresh));
    if (!out.valid() && errno != EEXIST) return os_err(errno);
  }
  if (!out.valid()) return os_err(EEXIST);
  auto written = write_all(out.get(), content);
  if (written && like != nullptr) {
    (void)::fchown(out.get(), like->st_uid, like->st_gid);  // only where allowed
    if (::fchmod(out.get(), like->st_mode & 07777) != 0) written = os_err(errno);
  }
  if (written && ::close(out.release()) != 0) written = os_err(errno);
  if (written && ::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) written = os_err(errno);
  if (!written) ::unlinkat(dir, temp.c_str(), 0);
  return written;
}

}  // namespace

Result<void> replace_in_folder(const std::string& folder, const std::string& name,
                               std::string_view content) {
  if (has_nul(folder) || has_nul(name) || !plain_name(name)) return os_err(EINVAL);
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return os_err(errno);
  return write_and_rename(dir.get(), name, content, nullptr, 0600);
}

std::optional<std::string> real_path(const std::string& path) {
  if (has_nul(path)) return std::nullopt;
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), std::free);
  if (!real) return std::nullopt;
  return std::string(real.get());
}

Result<void> restore_file(const std::string& place, const platform::FileId& folder,
                          std::string_view content) {
  if (has_nul(place)) return os_err(EINVAL);
  auto parts = split_place(place);
  if (!parts) return os_err(EINVAL);
  const auto& [folder_path, name] = *parts;
  auto dir = platform::open_folder_no_links(folder_path);
  if (!dir) return std::move(dir).take_error();
  if (platform::file_id(dir->get()) != folder) {
    return err("the folder is no longer the one the file was read from");
  }
  // Looked at, never opened: only a regular file (not a link) is replaced.
  struct stat st {};
  const bool exists = ::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (!exists && errno != ENOENT) return os_err(errno);
  if (exists && !S_ISREG(st.st_mode)) return os_err(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  return write_and_rename(dir->get(), name, content, exists ? &st : nullptr, 0666);
}

}  // namespace tovra::security_suite
