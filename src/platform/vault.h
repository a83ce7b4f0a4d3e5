#pragma once
// The credential vault: one secret text per (service, account) pair. The
// Linux implementation is the Secret Service (libsecret); MemoryVault is the
// fake for unit tests.
//
// A vault that is unreachable, locked or otherwise unusable answers an error
// text; "no entry" is only ever answered when the vault could be searched and
// holds none. There is no plain-file fallback.

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "common/result.h"

namespace tovra::platform {

// The names of one vault entry. On the Secret Service they are the item's
// attributes "service" and "account" (generic schema), so any Secret Service
// client finds the entry by those two attributes.
struct VaultIds {
  std::string service;
  std::string account;
  friend bool operator<(const VaultIds& a, const VaultIds& b) {
    return std::tie(a.service, a.account) < std::tie(b.service, b.account);
  }
  friend bool operator==(const VaultIds&, const VaultIds&) = default;
};

class Vault {
 public:
  virtual ~Vault() = default;
  // The entry's secret, nullopt when there is no entry. A secret that is not
  // valid UTF-8 text is an error.
  virtual Result<std::optional<std::string>> read(const VaultIds& ids) = 0;
  // Creates or replaces the entry.
  virtual Result<void> write(const VaultIds& ids, const std::string& label,
                             const std::string& secret) = 0;
  // Removes the entry; a missing entry is success.
  virtual Result<void> remove(const VaultIds& ids) = 0;
};

// The process-wide Secret Service vault. Safe from any thread; calls are
// serialised. No call ever shows an unlock prompt: a locked collection is an
// error.
Vault& secret_service_vault();

// Checks the names before any vault call: both non-empty, no NUL byte.
Result<void> check_vault_ids(const VaultIds& ids);

// In-memory vault for tests. `fail` makes every operation answer that text.
class MemoryVault final : public Vault {
 public:
  Result<std::optional<std::string>> read(const VaultIds& ids) override;
  Result<void> write(const VaultIds& ids, const std::string& label,
                     const std::string& secret) override;
  Result<void> remove(const VaultIds& ids) override;

  void set_failure(std::optional<std::string> text);
  // Makes only writes fail (reads and removes keep working).
  void set_write_failure(std::optional<std::string> text);
  // Makes only removes fail.
  void set_remove_failure(std::optional<std::string> text);
  // Direct access for test set-up and checks, bypassing the failure switches.
  void put(const VaultIds& ids, std::string secret);
  std::optional<std::string> peek(const VaultIds& ids) const;
  std::optional<std::string> label(const VaultIds& ids) const;
  std::size_t writes() const;
  std::size_t removes() const;

 private:
  mutable std::mutex mu_;
  std::map<VaultIds, std::pair<std::string, std::string>> entries_;  // label, secret
  std::optional<std::string> fail_;
  std::optional<std::string> fail_write_;
  std::optional<std::string> fail_remove_;
  std::size_t writes_ = 0;
  std::size_t removes_ = 0;
};

}  // namespace tovra::platform
