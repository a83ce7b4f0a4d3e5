#include "platform/fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <string>

#include "common/text.h"

namespace tovra::platform {

std::optional<FileId> file_id(int fd) {
  struct statx stx {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_INO | STATX_BTIME, &stx) != 0 ||
      (stx.stx_mask & STATX_INO) == 0) {
    return std::nullopt;
  }
  FileId id{makedev(stx.stx_dev_major, stx.stx_dev_minor), stx.stx_ino};
  if ((stx.stx_mask & STATX_BTIME) != 0) {
    id.born_sec = stx.stx_btime.tv_sec;
    id.born_nsec = stx.stx_btime.tv_nsec;
  }
  return id;
}

Result<Fd> open_item_for_reading(int dir, const char* name, int flags, struct stat& st) {
  const int kept = flags & (O_NOFOLLOW | O_DIRECTORY);
  Fd place(::openat(dir, name, O_PATH | O_CLOEXEC | kept));
  if (!place.valid() || ::fstat(place.get(), &st) != 0) return err(text::os_error(errno));
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return place;
  // The handle's own entry in /proc reopens exactly the file it names,
  // whatever its path now leads to.
  const std::string self = "/proc/self/fd/" + std::to_string(place.get());
  const int open_flags = O_RDONLY | O_NOCTTY | O_CLOEXEC | (flags & O_DIRECTORY);
  Fd fd(::open(self.c_str(), open_flags));
  if (!fd.valid() && errno == ENOENT) {
    // No /proc: open the name again, and keep it only when it is still the
    // file that was looked at.
    fd.reset(::openat(dir, name, open_flags | O_NONBLOCK | kept));
  }
  if (!fd.valid()) return err(text::os_error(errno));
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return err(text::os_error(errno));
  if (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) return err(text::os_error(ENOENT));
  st = opened;
  return fd;
}

Result<Fd> open_folder_no_links(std::string_view path) {
  constexpr int FLAGS = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  if (path.find('\0') != std::string_view::npos) return err(text::os_error(EINVAL));
  const bool absolute = !path.empty() && path.front() == '/';
  Fd dir(::open(absolute ? "/" : ".", FLAGS));
  if (!dir.valid()) return err(text::os_error(errno));
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    const std::string part(path.substr(i, end - i));
    i = end + 1;
    if (part.empty() || part == ".") continue;
    // A ".." would step back out through whatever the folder has been moved
    // under meanwhile.
    if (part == "..") return err(text::os_error(EINVAL));
    Fd next(::openat(dir.get(), part.c_str(), FLAGS));
    if (!next.valid()) return err(text::os_error(errno));
    dir = std::move(next);
  }
  return dir;
}

}  // namespace tovra::platform
