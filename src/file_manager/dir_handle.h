#pragma once
// An open folder listing that closes itself.

#include <dirent.h>

#include <cerrno>
#include <memory>
#include <string>

#include "file_manager/paths.h"

namespace tovra::file_manager {

struct CloseDir {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, CloseDir>;

// Null with errno set when the folder cannot be listed (EINVAL for a NUL).
inline DirHandle open_dir(const std::string& path) {
  if (has_nul(path)) {
    errno = EINVAL;
    return nullptr;
  }
  return DirHandle(::opendir(path.c_str()));
}

}  // namespace tovra::file_manager
