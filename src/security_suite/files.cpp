#include "security_suite/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <new>
#include <random>
#include <stdexcept>

#include "common/text.h"
#include "platform/fd.h"

namespace tovra::security_suite {

namespace {

using platform::Fd;

Error os_err(int code) { return err(text::os_error(code)); }

// Opens a regular file for reading. The type is looked at first without
// opening anything (a link is followed only to look at its target), since
// opening a FIFO or a device runs its driver; the open then refuses a link
// where a plain file was seen, and the file opened must be the one looked at.
// O_NONBLOCK keeps a FIFO swapped in meanwhile from blocking the open.
Result<Fd> open_regular(const std::string& path) {
  if (has_nul(path)) return os_err(EINVAL);
  struct stat seen {};
  if (::lstat(path.c_str(), &seen) != 0) return os_err(errno);
  const bool link = S_ISLNK(seen.st_mode);
  if (link && ::stat(path.c_str(), &seen) != 0) return os_err(errno);
  if (!S_ISREG(seen.st_mode)) return os_err(S_ISDIR(seen.st_mode) ? EISDIR : EINVAL);
  Fd fd(::open(path.c_str(),
               O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (link ? 0 : O_NOFOLLOW)));
  if (!fd.valid()) return os_err(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return os_err(errno);
  if (!S_ISREG(st.st_mode) || st.st_dev != seen.st_dev || st.st_ino != seen.st_ino) {
    return os_err(EINVAL);
  }
  return fd;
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
  auto fd = open_regular(path);
  if (!fd) return std::move(fd).take_error();
  try {
    std::string content;
    struct stat st {};
    if (::fstat(fd->get(), &st) == 0 && st.st_size > 0) {
      content.reserve(static_cast<std::size_t>(st.st_size));
    }
    char buf[READ_CHUNK];
    while (true) {
      const ssize_t n = ::read(fd->get(), buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        return os_err(errno);
      }
      if (n == 0) return content;
      content.append(buf, static_cast<std::size_t>(n));
    }
  } catch (const std::bad_alloc&) {
    return os_err(ENOMEM);
  } catch (const std::length_error&) {
    return os_err(ENOMEM);
  }
}

bool read_in_chunks(const std::string& path, const std::function<bool(std::string_view)>& chunk) {
  auto fd = open_regular(path);
  if (!fd) return false;
  std::string buf(READ_CHUNK, '\0');
  while (true) {
    const ssize_t n = ::read(fd->get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    if (chunk(std::string_view(buf.data(), static_cast<std::size_t>(n)))) return true;
  }
}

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

bool plain_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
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

Result<void> restore_file(const std::string& path, std::string_view content) {
  if (has_nul(path)) return os_err(EINVAL);
  const std::size_t slash = path.rfind('/');
  const std::string folder =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (!plain_name(name)) return os_err(EINVAL);
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return os_err(errno);
  // Looked at, never opened: only a regular file (not a link) is replaced.
  struct stat st {};
  const bool exists = ::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (!exists && errno != ENOENT) return os_err(errno);
  if (exists && !S_ISREG(st.st_mode)) return os_err(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  return write_and_rename(dir.get(), name, content, exists ? &st : nullptr, 0666);
}

}  // namespace tovra::security_suite
