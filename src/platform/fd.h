#pragma once
// Move-only owner of a file descriptor, and walks that find a folder from
// descriptors without following links.

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "common/result.h"

namespace tovra::platform {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// What a file is, whatever path leads to it: its device and inode, and its
// birth time where the file system keeps one (else zero). The birth time
// tells a folder made again under the old name apart from the one removed,
// which on ext4 usually gets the freed inode number back at once.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  std::int64_t born_sec = 0;
  std::uint32_t born_nsec = 0;
  bool operator==(const FileId&) const = default;
};

// The identity of an open descriptor (O_PATH ones too); nullopt when it
// cannot be looked at.
std::optional<FileId> file_id(int fd);

// Opens the folder at `path` one part at a time, each relative to the handle
// of the part before it, from "/" for an absolute path and from the current
// folder otherwise. No part may be a link: one that is ends the walk with the
// system's "Not a directory" text, so a folder swapped for a link anywhere on
// the way is never entered. Empty and "." parts are passed over; ".." and a
// NUL byte are refused. The handle only names the place (O_PATH, so folders
// that may be searched but not read can be walked): use it as the folder of
// the *at calls.
Result<Fd> open_folder_no_links(std::string_view path);

// Opens the item `name` of the folder dir (AT_FDCWD: name is a path) for
// reading, links followed, without ever opening anything that is not a
// regular file or a folder: the item is first taken as a place only (O_PATH,
// which runs no driver and never waits on a FIFO), looked at, and only then
// opened for reading through that same handle, so an item swapped for a
// device between the look and the open is still never opened. flags may add
// O_DIRECTORY (a folder is asked for) and O_NOFOLLOW (a final link is looked
// at as a link). st gets what was found. For anything but a regular file or a
// folder the answer is the O_PATH handle, which can be looked at but not
// read: callers check st.
Result<Fd> open_item_for_reading(int dir, const char* name, int flags, struct stat& st);

}  // namespace tovra::platform
