#pragma once
// The sign-in folder that every desktop app of one user shares: the device
// lock ("device.lock") that serialises every change of the shared record, and
// the sign-out stamp ("signed-out-at") that running apps watch. Also the
// process-wide on/off switch and the last sign-out stamp this process has
// seen. Nothing here talks to the network or the vault.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/result.h"
#include "platform/fd.h"

namespace tovra::signin {

inline constexpr std::string_view SWITCH_VARIABLE = "TOVRA_SHARED_SIGNIN";
inline constexpr std::string_view FOLDER_VARIABLE = "TOVRA_SIGNIN_DIR";
inline constexpr std::string_view LOCK_FILE = "device.lock";
inline constexpr std::string_view STAMP_FILE = "signed-out-at";
inline constexpr std::string_view LEAF_PREFIX = "tovra-signin-";

inline constexpr std::chrono::seconds LOCK_STALE_AFTER{20};
inline constexpr std::chrono::milliseconds LOCK_POLL{40};
inline constexpr std::chrono::seconds LOCK_WAIT{3};

// Shared sign-in is off only when the variable, trimmed of white space, is
// exactly "0". Unset, not UTF-8, or any other value leaves it on.
bool switch_value_enabled(const char* value);
bool shared_signin_enabled();  // reads the environment afresh

// Milliseconds since 1970-01-01 UTC; 0 for a clock set before 1970.
std::int64_t now_ms();

// Low 32 bits of FNV-1a over the bytes; nullopt (HOME unset or not UTF-8)
// hashes no bytes.
std::uint32_t home_hash(std::optional<std::string_view> home);
// "tovra-signin-" followed by the hash as 8 lower-case hex digits.
std::string folder_leaf(std::uint32_t hash);

// Where the sign-in folder is and how it must be treated.
struct SigninFolder {
  std::filesystem::path path;
  // The folder lies in a temporary folder that other users can write to: it
  // is created 0700, and an existing one is used only when it is a real
  // folder (not a link) owned by us.
  bool private_required = false;
};

// Worked out afresh at each call, never created here: TOVRA_SIGNIN_DIR when
// set and not empty (taken as it is), else XDG_RUNTIME_DIR (when set and not
// empty) or the temporary folder, joined with folder_leaf(home_hash(HOME)).
SigninFolder signin_dir();

// Opens the folder (creating it with its missing parents when create is
// true) and checks it as SigninFolder says. The descriptor anchors every
// later file operation, so a folder renamed meanwhile changes nothing.
Result<platform::Fd> open_folder(const SigninFolder& folder, bool create);

// Parses a stamp text: trimmed of Unicode white space, then an optional '+'
// or '-' and one or more ASCII digits within the signed 64-bit range.
std::optional<std::int64_t> parse_stamp(std::string_view text);
// The stored stamp; 0 when the file is missing, unreadable, not UTF-8 or not
// a number.
std::int64_t read_signed_out_at(const SigninFolder& folder);
// The stamp a sign-out writes: the larger of now and previous + 1, so it
// always grows; saturates at the largest value instead of overflowing.
std::int64_t next_stamp(std::int64_t now, std::int64_t previous);
// Replaces the stamp file (atomically: a reader sees the old or the new text).
Result<void> write_signed_out_at(const SigninFolder& folder, std::int64_t stamp);

// The guard of a held device lock. Releasing it (explicitly or when it is
// dropped) deletes the lock file, but only while that file is still the one
// this guard created: a file that another taker recreated after finding ours
// stale is left alone.
class DeviceLock {
 public:
  // The file's identity (device, inode, last-write time) as created.
  DeviceLock(std::filesystem::path path, platform::Fd folder, dev_t dev, ino_t ino,
             std::int64_t mtime_ns);
  DeviceLock(DeviceLock&& other) noexcept;
  DeviceLock& operator=(DeviceLock&& other) noexcept;
  DeviceLock(const DeviceLock&) = delete;
  DeviceLock& operator=(const DeviceLock&) = delete;
  ~DeviceLock();

  const std::filesystem::path& path() const { return path_; }
  bool armed() const { return armed_; }
  void release();

 private:
  std::filesystem::path path_;
  bool armed_ = false;
  platform::Fd folder_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  std::int64_t mtime_ns_ = 0;
};

struct DeviceLockError {
  enum class Kind { Busy, Io };
  Kind kind = Kind::Busy;
  std::string text;  // the operating system's error for Io
};

using LockResult = std::variant<DeviceLock, DeviceLockError>;

// Takes the device lock: creates the folder, then creates "device.lock"
// exclusively and writes our pid. A lock file whose last write is more than
// 20 s old is stale: it is deleted and the creation retried at once. Else the
// taker polls every 40 ms until `wait` has passed on the monotonic clock
// (at least one attempt is always made). A stale file that cannot be deleted
// is waited on like a held lock. Not re-entrant.
LockResult acquire_device_lock(const SigninFolder& folder, std::chrono::nanoseconds wait);

// The newest sign-out stamp this process has seen; 0 at start. Written only
// by exchange, read by the signed-out check.
std::atomic<std::int64_t>& last_signed_out_at();

}  // namespace tovra::signin
