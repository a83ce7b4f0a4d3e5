#include "file_manager/operations.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <utility>

#include "common/lone_surrogates.h"
#include "common/text.h"
#include "file_manager/dir_handle.h"
#include "file_manager/entry.h"
#include "file_manager/paths.h"
#include "platform/fd.h"

namespace tovra::file_manager {

namespace {

using text::os_error;
using FileId = std::pair<dev_t, ino_t>;

constexpr int MAX_COPY_DEPTH = 2048;

bool taken(std::string_view path) { return read_meta(path, false).ok(); }

Error os_err(int code) { return err(os_error(code)); }

Result<void> make_parents(std::string_view path) {
  const auto parent = parent_path(path);
  if (!parent || parent->empty()) return {};
  std::error_code ec;
  std::filesystem::create_directories(*parent, ec);
  if (ec) return err(os_error(ec.value()));
  return {};
}

Result<void> write_all(int fd, const char* data, std::size_t size, off_t at) {
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, data, size, at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_err(errno);
    }
    data += n;
    size -= static_cast<std::size_t>(n);
    at += n;
  }
  return {};
}

// What one copy learns about the file systems it works on, and what it has
// made so far.
struct CopyWalk {
  std::vector<FileId> chain;  // the source folders being copied, outermost first
  std::set<FileId> made;      // folders this copy created
  bool clone = true;          // the destination may still offer reflinks
  bool range = true;          // copy_file_range may still work
  std::vector<char> buffer;   // for the plain read/write copy
};

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// len bytes at offset at of in to the same offset of out, in the kernel where
// it can. Fewer bytes when the source ended earlier.
Result<off_t> copy_extent(int in, int out, off_t at, off_t len, CopyWalk& walk) {
  off_t done = 0;
  while (done < len && walk.range) {
    off_t from = at + done;
    off_t to = from;
    const ssize_t n = ::copy_file_range(
        in, &from, out, &to, static_cast<std::size_t>(std::min<off_t>(len - done, 1 << 30)), 0);
    if (n > 0) {
      done += n;
      continue;
    }
    if (n == 0) return done;
    if (errno == EINTR) continue;
    if (errno == ENOSYS || errno == EOPNOTSUPP) walk.range = false;
    if (errno == ENOSYS || errno == EOPNOTSUPP || errno == EXDEV || errno == EINVAL ||
        errno == EPERM) {
      break;  // this file goes the plain way
    }
    return os_err(errno);
  }
  if (done < len) walk.buffer.resize(std::size_t{1} << 20);
  while (done < len) {
    const std::size_t want = static_cast<std::size_t>(
        std::min<off_t>(len - done, static_cast<off_t>(walk.buffer.size())));
    const ssize_t n = ::pread(in, walk.buffer.data(), want, at + done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_err(errno);
    }
    if (n == 0) break;
    if (auto w = write_all(out, walk.buffer.data(), static_cast<std::size_t>(n), at + done); !w) {
      return std::move(w).take_error();
    }
    done += n;
  }
  return done;
}

// The content of the regular file in (as fstat saw it) into the new, empty
// file out: a reflink where the file system offers one, else the data
// extents one by one, so that holes stay holes. Copies no more than the size
// seen at the start, so a file that keeps growing still ends.
Result<void> copy_data(int in, int out, const struct stat& st, CopyWalk& walk) {
  const off_t size = st.st_size;
  if (size == 0) return {};
  if (walk.clone) {
    if (::ioctl(out, FICLONE, in) == 0) return {};
    if (errno == EOPNOTSUPP || errno == ENOTTY || errno == ENOSYS) walk.clone = false;
  }
  // A file whose blocks cover its size has no holes to look for.
  bool sparse = static_cast<off_t>(st.st_blocks) * 512 < size;
  off_t pos = 0;
  off_t end_of_data = 0;
  while (pos < size) {
    off_t start = pos;
    off_t end = size;
    if (sparse) {
      start = ::lseek(in, pos, SEEK_DATA);
      if (start < 0 && errno == ENXIO) break;  // only a hole is left
      if (start < 0 && errno == EINVAL) {      // the file system keeps no holes
        sparse = false;
        start = pos;
      } else if (start < 0) {
        return os_err(errno);
      } else {
        end = ::lseek(in, start, SEEK_HOLE);
        if (end < 0) return os_err(errno);
      }
      if (start >= size) break;
      end = std::min(end, size);
    }
    auto n = copy_extent(in, out, start, end - start, walk);
    if (!n) return std::move(n).take_error();
    end_of_data = start + *n;
    if (*n < end - start) return {};  // the source shrank meanwhile
    pos = end;
  }
  // A hole at the end is a size, not data.
  if (end_of_data < size && ::ftruncate(out, size) != 0) return os_err(errno);
  return {};
}

// The regular file in (st: its fstat) as the new file `name` of the folder
// dir, with its permission bits and times. Never replaces anything: the name
// is created exclusively and a link there is not followed. A partial copy is
// removed again (when the name still leads to it).
Result<void> copy_file_into(int in, const struct stat& st, int dir, const char* name,
                            CopyWalk& walk) {
  platform::Fd out(::openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.valid()) return os_err(errno);
  Result<void> r = copy_data(in, out.get(), st, walk);
  if (r && ::fchmod(out.get(), st.st_mode & 0777) != 0) r = os_err(errno);
  if (r) {
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(out.get(), times) != 0) r = os_err(errno);
  }
  if (!r) {
    struct stat made {
    }, there{};
    if (::fstat(out.get(), &made) == 0 && ::fstatat(dir, name, &there, AT_SYMLINK_NOFOLLOW) == 0 &&
        same_file(made, there)) {
      (void)::unlinkat(dir, name, 0);
    }
    return r;
  }
  if (::close(out.release()) != 0) return os_err(errno);
  return r;
}

// Opens the item `name` of the folder dir for reading, links followed; a
// FIFO, socket or device is never opened (st tells what it is).
Result<platform::Fd> open_source(int dir, const char* name, int flags, struct stat& st) {
  return platform::open_item_for_reading(dir, name, flags, st);
}

enum class ItemKind { Folder, File, PassOver };

// The kind of the listed item d of the folder dir, links followed, read
// without opening it: a FIFO, socket or device, and a link whose target
// cannot be read, are passed over.
ItemKind kind_of(int dir, const dirent& d) {
  switch (d.d_type) {
    case DT_DIR:
      return ItemKind::Folder;
    case DT_REG:
      return ItemKind::File;
    case DT_LNK:
    case DT_UNKNOWN:
      break;
    default:
      return ItemKind::PassOver;
  }
  struct stat st {};
  if (::fstatat(dir, d.d_name, &st, 0) != 0) return ItemKind::PassOver;
  if (S_ISDIR(st.st_mode)) return ItemKind::Folder;
  return S_ISREG(st.st_mode) ? ItemKind::File : ItemKind::PassOver;
}

Error changed_under_copy() { return os_err(ENOENT); }

// The open source folder src (st: its fstat) as the new folder `name` of the
// folder parent. The new folder is made private, opened by its handle and
// checked to be the one just made; everything below it is made relative to
// that handle, so a name in the destination swapped for a link meanwhile
// leads nowhere. Its own mode and times are set once its contents are in
// (a read-only folder can still be filled), and the name must still lead to
// it then: a folder moved away or replaced under the copy ends it.
Result<void> copy_folder_into(platform::Fd src, const struct stat& st, int parent, const char* name,
                              CopyWalk& walk) {
  const FileId id{st.st_dev, st.st_ino};
  if (std::find(walk.chain.begin(), walk.chain.end(), id) != walk.chain.end() ||
      walk.chain.size() >= MAX_COPY_DEPTH) {
    return os_err(ELOOP);
  }
  if (::mkdirat(parent, name, 0700) != 0) return os_err(errno);
  struct stat made {
  }, opened{};
  if (::fstatat(parent, name, &made, AT_SYMLINK_NOFOLLOW) != 0) return os_err(errno);
  if (!S_ISDIR(made.st_mode)) return changed_under_copy();
  platform::Fd out(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!out.valid()) return os_err(errno);
  if (::fstat(out.get(), &opened) != 0) return os_err(errno);
  if (!same_file(made, opened)) return changed_under_copy();
  walk.made.insert({opened.st_dev, opened.st_ino});

  DirHandle listing(::fdopendir(src.get()));
  if (!listing) return os_err(errno);
  const int from = src.release();
  walk.chain.push_back(id);
  while (const dirent* d = ::readdir(listing.get())) {
    const std::string_view item = d->d_name;
    if (item == "." || item == "..") continue;
    const ItemKind kind = kind_of(from, *d);
    if (kind == ItemKind::PassOver) continue;
    struct stat item_st {};
    auto in = open_source(from, d->d_name, kind == ItemKind::Folder ? O_DIRECTORY : 0, item_st);
    if (!in) return std::move(in).take_error();
    Result<void> r;
    if (S_ISDIR(item_st.st_mode)) {
      // The copy's own new folders (a destination inside the source) are
      // never copied again.
      if (walk.made.count({item_st.st_dev, item_st.st_ino}) != 0) continue;
      r = copy_folder_into(std::move(*in), item_st, out.get(), d->d_name, walk);
    } else if (S_ISREG(item_st.st_mode)) {
      r = copy_file_into(in->get(), item_st, out.get(), d->d_name, walk);
    }  // else it became something else since it was listed: passed over
    if (!r) return r;
  }
  walk.chain.pop_back();

  if (::fchmod(out.get(), st.st_mode & 07777) != 0) return os_err(errno);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::futimens(out.get(), times) != 0) return os_err(errno);
  struct stat there {};
  if (::fstatat(parent, name, &there, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(there, opened)) {
    return changed_under_copy();
  }
  return {};
}

// The real location of a path, taken component by component: every part that
// exists is resolved with its links, a ".." steps up from the location
// reached so far, and the parts that do not exist yet are kept as text, a
// ".." after one of them taking it off again (as the folder creation that
// follows would). follow_final = false resolves only the containing folder,
// so a link stands for itself. nullopt when a part cannot be looked at.
std::optional<std::string> real_location(std::string_view path, bool follow_final) {
  if (has_nul(path)) return std::nullopt;
  auto resolve = [](const std::string& p) -> std::optional<std::string> {
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(p.c_str(), nullptr), std::free);
    if (!real) return std::nullopt;
    return std::string(real.get());
  };
  std::string out = "/";
  if (!path.starts_with('/')) {
    auto cwd = resolve(".");
    if (!cwd) return std::nullopt;
    out = std::move(*cwd);
  }
  auto parts = components(path);
  std::optional<std::string_view> kept;
  if (!follow_final && !parts.empty() && parts.back().text != "..") {
    kept = parts.back().text;
    parts.pop_back();
  }
  std::size_t missing = 0;  // trailing parts of out that do not exist
  for (const auto& part : parts) {
    if (part.text == "..") {
      if (missing > 0) --missing;
      const std::size_t cut = out.rfind('/');
      out.resize(cut == 0 ? 1 : cut);
      continue;
    }
    std::string next = join_path(out, part.text);
    if (missing == 0) {
      if (auto real = resolve(next)) {
        out = std::move(*real);
        continue;
      }
      if (errno != ENOENT) return std::nullopt;
    }
    out = std::move(next);
    ++missing;
  }
  if (kept) out = join_path(out, *kept);
  return out;
}

// dest at or below source, as written or once both are resolved (a link or a
// relative spelling cannot hide it).
bool into_itself(std::string_view dest, std::string_view source, bool follow_source) {
  if (lies_within(dest, source)) return true;
  const auto real_source = real_location(source, follow_source);
  const auto real_dest = real_location(dest, true);
  return real_source && real_dest && lies_within(*real_dest, *real_source);
}

// stem + suffix + ext, the stem shortened (never inside a UTF-8 sequence)
// so that the name fits the file system's limit; a name whose extension
// leaves no room is shortened as a whole instead.
std::string fitted_name(std::string_view stem, std::string_view suffix, std::string_view ext) {
  auto cut = [](std::string_view text, std::size_t room) {
    if (text.size() <= room) return text;
    while (room > 0 && (static_cast<unsigned char>(text[room]) & 0xC0) == 0x80) --room;
    return text.substr(0, room);
  };
  if (stem.size() + suffix.size() + ext.size() <= NAME_MAX) {
    return std::string(stem).append(suffix).append(ext);
  }
  if (suffix.size() + ext.size() < NAME_MAX) {
    return std::string(cut(stem, NAME_MAX - suffix.size() - ext.size())).append(suffix).append(ext);
  }
  const std::string whole = std::string(stem).append(ext);
  return std::string(cut(whole, NAME_MAX - suffix.size())).append(suffix);
}

Json path_answer(std::string_view path) { return Json{{"path", text::escape_bad_bytes(path)}}; }

}  // namespace

std::string free_copy_name(std::string_view path) {
  if (!taken(path)) return std::string(path);
  std::string stem;
  std::string ext;
  if (const auto name = final_component(path)) {
    const NameParts parts = split_name(*name);
    stem = parts.stem;
    if (parts.has_extension) ext = std::string(".").append(parts.extension);
  }
  for (int n = 2; n <= 9999; ++n) {
    const std::string suffix = " (" + std::to_string(n) + ")";
    std::string candidate = with_final_component(path, fitted_name(stem, suffix, ext));
    if (!taken(candidate)) return candidate;
  }
  return std::string(path);
}

Result<void> copy_recursive(std::string_view source, std::string_view target) {
  if (has_nul(source) || has_nul(target)) return os_err(EINVAL);
  const auto name = final_component(target);
  if (!name) return os_err(EINVAL);
  const std::string from(source), item(*name);
  // The source's own kind comes first: only folders and regular files are
  // ever opened.
  struct stat st {};
  if (::stat(from.c_str(), &st) != 0) return os_err(errno);
  const bool folder = S_ISDIR(st.st_mode);
  if (!folder && !S_ISREG(st.st_mode)) return os_err(EINVAL);
  // The destination folder is looked up by its text once, here (a folder
  // copy makes it first when it is missing); everything below it is made
  // from handles.
  if (folder) {
    if (auto r = make_parents(target); !r) return r;
  }
  const auto parent = parent_path(target);
  const std::string dest = parent && !parent->empty() ? *parent : std::string(".");
  platform::Fd dest_fd(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dest_fd.valid()) return os_err(errno);
  auto in = open_source(AT_FDCWD, from.c_str(), folder ? O_DIRECTORY : 0, st);
  if (!in) return std::move(in).take_error();
  CopyWalk walk;
  if (S_ISDIR(st.st_mode)) {
    return copy_folder_into(std::move(*in), st, dest_fd.get(), item.c_str(), walk);
  }
  if (!S_ISREG(st.st_mode)) return os_err(EINVAL);
  return copy_file_into(in->get(), st, dest_fd.get(), item.c_str(), walk);
}

Result<void> rename_no_replace(std::string_view from, std::string_view to) {
  if (has_nul(from) || has_nul(to)) return os_err(EINVAL);
  const std::string a(from), b(to);
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return os_err(errno);
  // The file system cannot rename without replacing (EINVAL is also a folder
  // moved into itself). A file or link gets its new name as a hard link,
  // which never replaces anything, and then loses the old one; anything
  // else is refused rather than tested and renamed, which a file appearing
  // in between would lose.
  const int refused = errno;
  struct stat st {};
  if (::lstat(a.c_str(), &st) != 0) return os_err(errno);
  if (S_ISDIR(st.st_mode)) return os_err(refused);
  if (::linkat(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), 0) != 0) return os_err(errno);
  if (::unlink(a.c_str()) != 0) {
    const int code = errno;
    (void)::unlink(b.c_str());
    return os_err(code);
  }
  return {};
}

Result<Json> open_item(std::string_view path, platform::Runner& runner) {
  std::string absolute(path);
  if (!absolute.starts_with('/')) {
    std::error_code ec;
    const auto cwd = std::filesystem::current_path(ec);
    if (ec) return err(os_error(ec.value()));
    absolute = join_path(cwd.string(), path);
  }
  platform::RunOptions options;
  options.argv = {"xdg-open", std::move(absolute)};
  options.capture_stdout = false;
  options.capture_stderr = false;
  auto pid = runner.spawn(options);
  if (!pid) return std::move(pid).take_error();
  return Json(nullptr);
}

Result<Json> new_file(std::string_view path) {
  const std::string target = free_copy_name(path);
  if (has_nul(target)) return os_err(EINVAL);
  platform::Fd fd(
      ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd.valid()) return os_err(errno);
  return path_answer(target);
}

Result<Json> make_folder(std::string_view path) {
  const std::string target = free_copy_name(path);
  if (has_nul(target)) return os_err(EINVAL);
  if (auto r = make_parents(target); !r) return std::move(r).take_error();
  if (::mkdir(target.c_str(), 0777) != 0) return os_err(errno);
  return path_answer(target);
}

Result<Json> rename_item(std::string_view path, std::string_view name) {
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\\:*?<>|\"\0", 10)) != name.npos) {
    return err(std::string(INVALID_NAME));
  }
  const std::string target = with_final_component(path, name);
  if (taken(target)) return err(std::string(NAME_TAKEN));
  if (auto r = rename_no_replace(path, target); !r) return std::move(r).take_error();
  return path_answer(target);
}

Result<Json> move_items(const std::vector<std::string>& sources, std::string_view dest,
                        platform::Trash& trash) {
  std::uint64_t done = 0;
  for (const auto& source : sources) {
    const auto name = final_component(source);
    if (!name) return err(std::string(BAD_SOURCE));
    if (into_itself(dest, source, false)) return err(std::string(MOVE_INTO_ITSELF));
    const std::string target = free_copy_name(join_path(dest, *name));
    if (!rename_no_replace(source, target)) {
      // Typically another volume: copy, then the source goes to the trash.
      if (auto r = copy_recursive(source, target); !r) return std::move(r).take_error();
      if (auto r = trash.move_to_trash({source}); !r) return std::move(r).take_error();
    }
    ++done;
  }
  return Json{{"done", done}};
}

Result<Json> copy_items(const std::vector<std::string>& sources, std::string_view dest) {
  std::uint64_t done = 0;
  for (const auto& source : sources) {
    const auto name = final_component(source);
    if (!name) return err(std::string(BAD_SOURCE));
    if (into_itself(dest, source, true)) return err(std::string(COPY_INTO_ITSELF));
    const std::string target = free_copy_name(join_path(dest, *name));
    if (auto r = copy_recursive(source, target); !r) return std::move(r).take_error();
    ++done;
  }
  return Json{{"done", done}};
}

Result<Json> trash_items(const std::vector<std::string>& paths, platform::Trash& trash) {
  if (auto r = trash.move_to_trash(paths); !r) return std::move(r).take_error();
  return Json{{"done", static_cast<std::uint64_t>(paths.size())}};
}

}  // namespace tovra::file_manager
