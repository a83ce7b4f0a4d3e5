/*
 * Chooses the sign-in folder from the environment and keeps two files in it: a lock file, whose
 * mere existence means the lock is held, and a stamp file with the time of the last sign-out.
 * signin_dir picks the path and open_folder turns it into a directory descriptor; the file
 * operations then work relative to that descriptor, so they stay in the folder that was opened
 * even if the path is replaced. acquire_device_lock returns a DeviceLock that remembers which file
 * it made and removes only that one. Stamp reads give 0 on failure, while stamp writes report
 * their error.
 */
#include "signin/folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <system_error>
#include <thread>

#include "common/text.h"

namespace tovra::signin {
namespace {

// Copied into a string first, because getenv needs a terminating null that a string_view does not
// promise.
const char* env(std::string_view name) { return std::getenv(std::string(name).c_str()); }

bool non_empty(const char* value) { return value != nullptr && value[0] != '\0'; }

Error os_failure(int code) { return err(text::os_error(code)); }

// One number makes times easy to compare: 5 s and 7 ns become 5,000,000,007. 64 bits hold such
// values until the year 2262.
std::int64_t timespec_ns(const timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// The write time is compared too because a file system may reuse an inode number once a file is
// deleted, so a new lock file could match on device and inode alone.
bool same_file(const struct stat& st, dev_t dev, ino_t ino, std::int64_t mtime_ns) {
  return st.st_dev == dev && st.st_ino == ino && timespec_ns(st.st_mtim) == mtime_ns;
}

// Stale: the last write lies more than 20 s in the past. A write time in the
// future is never stale.
bool is_stale(const struct stat& st) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const std::int64_t now_ns = timespec_ns(now);
  const std::int64_t written_ns = timespec_ns(st.st_mtim);
  // Tested before subtracting, so a clock that was set back does not make a fresh lock look old.
  if (now_ns < written_ns) return false;
  return now_ns - written_ns > std::chrono::nanoseconds(LOCK_STALE_AFTER).count();
}

Result<void> make_parents(const std::filesystem::path& path) {
  const auto parent = path.parent_path();
  if (parent.empty()) return {};
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) return err(text::os_error(ec.value()));
  return {};
}

}  // namespace

// On unless the trimmed value is exactly "0": " 0 " switches it off, while "", "00", "false", an
// unset variable and invalid UTF-8 leave it on.
bool switch_value_enabled(const char* value) {
  if (value == nullptr) return true;
  const std::string_view raw(value);
  if (!text::is_valid_utf8(raw)) return true;
  return text::trim(raw) != "0";
}

bool shared_signin_enabled() { return switch_value_enabled(env(SWITCH_VARIABLE)); }

std::int64_t now_ms() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  if (t.tv_sec < 0) return 0;
  return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1'000'000;
}

// Processes find the same folder only if they compute the same hash, so a change here moves the
// folder. Unsigned arithmetic wraps at 32 bits: "a" gives 0x8601ec8c. An absent and an empty home
// both give the start value.
std::uint32_t home_hash(std::optional<std::string_view> home) {
  std::uint32_t h = 0x84222325u;
  if (home) {
    // Read as unsigned char, since a signed char of 0x80 or more would be sign-extended and change
    // the upper bits.
    for (unsigned char byte : *home) h = (h ^ byte) * 0x1B3u;
  }
  return h;
}

// Eight digits, highest first, with leading zeros kept: 0x2a becomes "0000002a" after the prefix.
std::string folder_leaf(std::uint32_t hash) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string leaf(LEAF_PREFIX);
  for (int shift = 28; shift >= 0; shift -= 4) leaf.push_back(digits[(hash >> shift) & 0xF]);
  return leaf;
}

// The first non-empty variable wins: the folder's own variable, used as it stands, then the
// runtime directory, then TMPDIR or /tmp with the leaf added. Only the last case demands a private
// folder, because a temporary directory is commonly shared between users.
SigninFolder signin_dir() {
  if (const char* own = env(FOLDER_VARIABLE); non_empty(own)) return {std::filesystem::path(own), false};
  std::optional<std::string_view> home;
  if (const char* h = env("HOME"); h != nullptr && text::is_valid_utf8(h)) home = h;
  const std::string leaf = folder_leaf(home_hash(home));
  if (const char* runtime = env("XDG_RUNTIME_DIR"); non_empty(runtime)) {
    return {std::filesystem::path(runtime) / leaf, false};
  }
  const char* tmp = env("TMPDIR");
  const std::filesystem::path base = non_empty(tmp) ? std::filesystem::path(tmp) : "/tmp";
  return {base / leaf, true};
}

Result<platform::Fd> open_folder(const SigninFolder& folder, bool create) {
  const std::string& path = folder.path.native();
  if (path.empty()) return err("the sign-in folder has no name");
  if (create) {
    if (folder.private_required) {
      if (auto r = make_parents(folder.path); !r) return std::move(r).take_error();
      // The last level is made with mkdir so that it starts out closed to others. One that exists
      // already is accepted here and judged by the checks after the open.
      if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return os_failure(errno);
    } else {
      std::error_code ec;
      std::filesystem::create_directories(folder.path, ec);
      if (ec) return err(text::os_error(ec.value()));
    }
  }
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  // With this flag the open fails if the last part of the path is a symbolic link.
  if (folder.private_required) flags |= O_NOFOLLOW;
  platform::Fd fd(::open(path.c_str(), flags));
  if (!fd.valid()) return os_failure(errno);
  if (folder.private_required) {
    // Owner and mode are read from the open descriptor, not from the path, so the folder checked
    // is the one returned.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return os_failure(errno);
    if (st.st_uid != ::geteuid()) return err("the sign-in folder belongs to another user");
    // A folder of our own that lets others in is tightened, for example from 0755 to 0700, and
    // refused only if that fails.
    if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0700) != 0) return os_failure(errno);
  }
  return fd;
}

// Takes blanks around an optional sign and decimal digits: " +42\n" gives 42. Empty text, a lone
// sign, "4 2" and a number too large for 64 bits give nullopt.
std::optional<std::int64_t> parse_stamp(std::string_view raw) {
  std::string_view s = text::trim(raw);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Without this check "+-5" would lose its plus sign and be read as -5.
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Parse with the sign attached so that the smallest value fits.
  std::string digits = negative ? "-" : "";
  digits.append(s);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::int64_t read_signed_out_at(const SigninFolder& folder) {
  // Opened without creating, so looking for a stamp leaves no folder behind.
  auto dir = open_folder(folder, false);
  if (!dir.ok()) return 0;
  // Non-blocking open: a FIFO planted under the name must not hang us.
  platform::Fd fd(::openat(dir->get(), std::string(STAMP_FILE).c_str(),
                           O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return 0;
  struct stat st {};
  // Only a regular file is read; a device or FIFO counts as no stamp.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  constexpr std::size_t LIMIT = 64 * 1024;
  std::string content;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return 0;
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
    // Checked after every chunk, so content cannot grow more than one buffer past the limit,
    // however long the file is.
    if (content.size() > LIMIT) return 0;
  }
  if (!text::is_valid_utf8(content)) return 0;
  return parse_stamp(content).value_or(0);
}

// The result is above previous even if the clock went back: now 100 with previous 250 gives 251,
// and now 300 gives 300. At the largest value it stays there, as adding one would overflow.
std::int64_t next_stamp(std::int64_t now, std::int64_t previous) {
  const std::int64_t after =
      previous == std::numeric_limits<std::int64_t>::max() ? previous : previous + 1;
  return now > after ? now : after;
}

// The line is written to a temporary file that is then renamed over the stamp, so a reader finds
// the old stamp or the new one but not half a line.
Result<void> write_signed_out_at(const SigninFolder& folder, std::int64_t stamp) {
  auto dir = open_folder(folder, true);
  if (!dir.ok()) return std::move(dir).take_error();
  static std::atomic<unsigned> serial{0};
  // The process id separates processes and the serial separates calls within one, so two writers
  // do not share a temporary file.
  const std::string temp = std::string(".").append(STAMP_FILE) + "." + std::to_string(::getpid()) +
                           "." + std::to_string(serial.fetch_add(1));
  platform::Fd fd(::openat(dir->get(), temp.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd.valid()) return os_failure(errno);
  const std::string line = std::to_string(stamp) + "\n";
  std::size_t done = 0;
  // write may take only part of the line, so the loop goes on from where it stopped.
  while (done < line.size()) {
    const ssize_t n = ::write(fd.get(), line.data() + done, line.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because unlinkat may change errno.
      const int code = errno;
      ::unlinkat(dir->get(), temp.c_str(), 0);
      return os_failure(code);
    }
    done += static_cast<std::size_t>(n);
  }
  fd.reset();
  if (::renameat(dir->get(), temp.c_str(), dir->get(), std::string(STAMP_FILE).c_str()) != 0) {
    const int code = errno;
    ::unlinkat(dir->get(), temp.c_str(), 0);
    return os_failure(code);
  }
  return {};
}

DeviceLock::DeviceLock(std::filesystem::path path, platform::Fd folder, dev_t dev, ino_t ino,
                       std::int64_t mtime_ns)
    : path_(std::move(path)),
      armed_(true),
      folder_(std::move(folder)),
      dev_(dev),
      ino_(ino),
      mtime_ns_(mtime_ns) {}

// The source is disarmed, so its destructor does not delete the lock file that now belongs to this
// object.
DeviceLock::DeviceLock(DeviceLock&& other) noexcept
    : path_(std::move(other.path_)),
      armed_(std::exchange(other.armed_, false)),
      folder_(std::move(other.folder_)),
      dev_(other.dev_),
      ino_(other.ino_),
      mtime_ns_(other.mtime_ns_) {}

DeviceLock& DeviceLock::operator=(DeviceLock&& other) noexcept {
  if (this != &other) {
    // The lock held so far is given up first; otherwise its file would stay behind with no guard
    // to remove it.
    release();
    path_ = std::move(other.path_);
    armed_ = std::exchange(other.armed_, false);
    folder_ = std::move(other.folder_);
    dev_ = other.dev_;
    ino_ = other.ino_;
    mtime_ns_ = other.mtime_ns_;
  }
  return *this;
}

DeviceLock::~DeviceLock() { release(); }

void DeviceLock::release() {
  if (!armed_) return;
  // Cleared before the work, so an explicit release followed by the destructor acts once.
  armed_ = false;
  const std::string name(LOCK_FILE);
  struct stat st {};
  // If the lock went stale and another process replaced it, the file under this name has a
  // different identity and is left alone.
  if (::fstatat(folder_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      same_file(st, dev_, ino_, mtime_ns_)) {
    ::unlinkat(folder_.get(), name.c_str(), 0);
  }
  folder_.reset();
}

LockResult acquire_device_lock(const SigninFolder& folder, std::chrono::nanoseconds wait) {
  auto dir = open_folder(folder, true);
  if (!dir.ok()) return DeviceLockError{DeviceLockError::Kind::Io, dir.error()};
  const std::string name(LOCK_FILE);
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    // O_EXCL makes checking and creating one step, so of several processes trying at once only one
    // gets the file.
    platform::Fd fd(::openat(dir->get(), name.c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (fd.valid()) {
      const std::string line = std::to_string(::getpid()) + "\n";
      // A failed write still leaves the lock taken: only the file's
      // existence counts.
      (void)!::write(fd.get(), line.data(), line.size());
      struct stat st {};
      // Taken after the write, which moves the file's modification time; an earlier value might
      // not match in release.
      const bool known = ::fstat(fd.get(), &st) == 0;
      fd.reset();
      // Without the file's identity the guard never deletes anything.
      return DeviceLock(folder.path / LOCK_FILE, std::move(dir).value(), known ? st.st_dev : 0,
                        known ? st.st_ino : 0, known ? timespec_ns(st.st_mtim) : -1);
    }
    // Only EEXIST means that somebody holds the lock; waiting would not help with other errors.
    if (errno != EEXIST) return DeviceLockError{DeviceLockError::Kind::Io, text::os_error(errno)};
    struct stat st {};
    if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && is_stale(st)) {
      // Once the stale file is gone, by our hand or another's, creation is tried again at once,
      // and O_EXCL decides who gets the lock.
      if (::unlinkat(dir->get(), name.c_str(), 0) == 0 || errno == ENOENT) continue;
      // A stale file that cannot be deleted is waited on like a held lock.
    }
    // Checked after an attempt, so even a wait of zero tries once. The last sleep can carry the
    // total slightly past the limit.
    if (std::chrono::steady_clock::now() - start >= wait) {
      return DeviceLockError{DeviceLockError::Kind::Busy, "busy"};
    }
    std::this_thread::sleep_for(LOCK_POLL);
  }
}

// One value for the whole process, starting at 0, which is also what read_signed_out_at gives when
// there is no usable stamp.
std::atomic<std::int64_t>& last_signed_out_at() {
  static std::atomic<std::int64_t> value{0};
  return value;
}

}  // namespace tovra::signin
