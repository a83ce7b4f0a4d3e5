#include "file_manager/operations.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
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

Result<void> write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_err(errno);
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

Result<void> copy_bytes(int in, int out) {
  bool use_range = true;
  std::vector<char> buf;
  for (;;) {
    if (use_range) {
      const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, std::size_t{1} << 30, 0);
      if (n > 0) continue;
      if (n == 0) return {};
      if (errno == EINTR) continue;
      if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
          errno == EPERM) {
        use_range = false;
        continue;
      }
      return os_err(errno);
    }
    buf.resize(std::size_t{1} << 20);
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_err(errno);
    }
    if (n == 0) return {};
    if (auto w = write_all(out, buf.data(), static_cast<std::size_t>(n)); !w) return w;
  }
}

// One regular file (links followed) into a new file; permissions and times
// come along. A partial target is removed again.
Result<void> copy_file(const std::string& source, const std::string& target) {
  if (has_nul(source) || has_nul(target)) return os_err(EINVAL);
  platform::Fd in(::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!in.valid()) return os_err(errno);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return os_err(errno);
  if (S_ISDIR(st.st_mode)) return os_err(EISDIR);
  // FIFOs, devices and sockets have no content to copy (and could block or
  // never end).
  if (!S_ISREG(st.st_mode)) return os_err(EINVAL);
  const int flags = ::fcntl(in.get(), F_GETFL);
  if (flags >= 0) (void)::fcntl(in.get(), F_SETFL, flags & ~O_NONBLOCK);
  platform::Fd out(
      ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.valid()) return os_err(errno);
  Result<void> r = copy_bytes(in.get(), out.get());
  if (r && ::fchmod(out.get(), st.st_mode & 0777) != 0) r = os_err(errno);
  if (r) {
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(out.get(), times) != 0) r = os_err(errno);
  }
  if (r && ::close(out.release()) != 0) r = os_err(errno);
  if (!r) (void)::unlink(target.c_str());
  return r;
}

struct CopyWalk {
  std::vector<FileId> chain;  // the source folders being copied, outermost first
  std::set<FileId> made;      // folders this copy created
};

Result<void> copy_any(const std::string& source, const std::string& target, CopyWalk& walk) {
  auto meta = read_meta(source, true);
  if (!meta || !S_ISDIR(meta->mode)) return copy_file(source, target);
  const FileId id{meta->dev, meta->ino};
  if (std::find(walk.chain.begin(), walk.chain.end(), id) != walk.chain.end() ||
      walk.chain.size() >= MAX_COPY_DEPTH) {
    return os_err(ELOOP);
  }
  if (has_nul(target)) return os_err(EINVAL);
  if (auto r = make_parents(target); !r) return r;
  if (::mkdir(target.c_str(), 0777) != 0) return os_err(errno);
  if (auto made = read_meta(target, false)) walk.made.insert({made->dev, made->ino});
  DirHandle dir = open_dir(source);
  if (!dir) return os_err(errno);
  walk.chain.push_back(id);
  while (const dirent* d = ::readdir(dir.get())) {
    const std::string_view name = d->d_name;
    if (name == "." || name == "..") continue;
    const std::string item = join_path(source, name);
    if (auto m = read_meta(item, true); m && walk.made.count({m->dev, m->ino}) != 0) continue;
    if (auto r = copy_any(item, join_path(target, name), walk); !r) return r;
  }
  walk.chain.pop_back();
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

Json path_answer(std::string_view path) { return Json{{"path", text::escape_bad_bytes(path)}}; }

}  // namespace

std::string free_copy_name(std::string_view path) {
  if (!taken(path)) return std::string(path);
  std::string stem;
  std::string ext;
  if (const auto name = final_component(path)) {
    const NameParts parts = split_name(*name);
    stem = parts.stem;
    if (parts.has_extension) ext = "." + std::string(parts.extension);
  }
  for (int n = 2; n <= 9999; ++n) {
    std::string candidate = with_final_component(path, stem + " (" + std::to_string(n) + ")" + ext);
    if (!taken(candidate)) return candidate;
  }
  return std::string(path);
}

Result<void> copy_recursive(std::string_view source, std::string_view target) {
  CopyWalk walk;
  return copy_any(std::string(source), std::string(target), walk);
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
  if (name.empty() || name.find_first_of(std::string_view("/\\:*?<>|\"\0", 10)) != name.npos) {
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
