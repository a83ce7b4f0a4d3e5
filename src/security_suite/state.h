#pragma once
// The suite's one managed record: the real-time flag and folders, the
// shielded folders and the quarantine, all behind one lock. It lives in
// memory only; nothing loads or saves it.

#include <cstdint>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"
#include "platform/fd.h"

namespace tovra::security_suite {

// One quarantined file, kept under its file name.
struct QuarantineRecord {
  std::string original;  // the path exactly as the page gave it
  std::string content;   // the file's bytes as read when it was set aside
  // Where they were read from: the absolute path, links resolved, that was
  // walked without following a link to open the file. A file set aside
  // through a link goes back to the link's target, and a link planted at
  // `original` later is not written through.
  std::string source;
  // The folder `source` lies in, as the walk that opened the file found it.
  // A restore writes only into that same folder; a record without it is not
  // written back at all.
  std::optional<platform::FileId> folder;
};

struct SecuritySuiteState {
  SecuritySuiteState() = default;
  SecuritySuiteState(bool rt_on_, std::vector<std::string> rt_dirs_,
                     std::vector<std::string> shield_)
      : rt_on(rt_on_), rt_dirs(std::move(rt_dirs_)), shield(std::move(shield_)) {}

  std::mutex mutex;
  // Set when a holder left by an exception: the content may be half changed,
  // so every later command is refused with "busy".
  bool poisoned = false;

  bool rt_on = false;
  std::vector<std::string> rt_dirs;  // never changed after creation
  std::vector<std::string> shield;   // in the order added, no equal texts twice
  std::map<std::string, QuarantineRecord> quarantine;
};

// The record's lock, held for as long as this object lives. Leaving its scope
// by an exception marks the record poisoned.
class SuiteLock {
 public:
  explicit SuiteLock(SecuritySuiteState& s)
      : state_(&s), lock_(s.mutex), exceptions_(std::uncaught_exceptions()) {}
  SuiteLock(SuiteLock&& o) noexcept
      : state_(std::exchange(o.state_, nullptr)),
        lock_(std::move(o.lock_)),
        exceptions_(o.exceptions_) {}
  SuiteLock& operator=(SuiteLock&&) = delete;
  SuiteLock(const SuiteLock&) = delete;
  SuiteLock& operator=(const SuiteLock&) = delete;
  ~SuiteLock() {
    if (state_ != nullptr && lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) {
      state_->poisoned = true;
    }
  }

 private:
  SecuritySuiteState* state_;
  std::unique_lock<std::mutex> lock_;
  int exceptions_;
};

// Waits for the record's lock; "busy" when an earlier holder broke it.
inline Result<SuiteLock> lock_state(SecuritySuiteState& s) {
  SuiteLock lock(s);
  if (s.poisoned) return err("busy");
  return lock;
}

}  // namespace tovra::security_suite
