#pragma once
// The shared sign-in record: one small JSON text in one vault entry that
// every desktop app of the ecosystem reads. A process writes it only while it
// holds the device lock.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/vault.h"

namespace tovra::signin {

using platform::VaultIds;

inline constexpr std::string_view VAULT_ACCOUNT = "shared";
inline constexpr std::string_view VAULT_LABEL = "Tovra desktop shared sign-in";
// The largest secret the shared entry may hold, in UTF-16 code units of its
// JSON text (the limit every app of the ecosystem keeps to).
inline constexpr std::size_t VAULT_SECRET_LIMIT = 1280;

struct SharedRecord {
  std::uint8_t v = 1;
  std::string user_id;
  std::string refresh_token;  // a secret: never logged or shown
  std::int64_t updated_at = 0;

  // A valid record stamped `now`, or nullopt when either text breaks its rule.
  static std::optional<SharedRecord> create(std::string_view user_id, std::string_view refresh_token,
                                            std::int64_t now);
  // Compact JSON, keys in the order v, user_id, refresh_token, updated_at.
  std::string to_json() const;
  bool valid() const;
};

// 1 to 64 bytes of ASCII letters, digits, '_' and '-'.
bool user_id_ok(std::string_view text);
// Every byte an ASCII letter, digit or one of + / = . _ ~ - (the length is
// the caller's test).
bool refresh_token_chars_ok(std::string_view text);
// 16 to 4096 bytes of the alphabet above.
bool refresh_token_ok(std::string_view text);

// Reads a stored text: a JSON object with "v", "user_id", "refresh_token"
// and optionally "updated_at" (0 when missing), other keys ignored, no key
// twice; or a JSON array of the values in that order. nullopt when the text
// does not parse that way. Validity is not tested here.
std::optional<SharedRecord> parse_record(std::string_view text);

// The names of the shared entry: the build's vault service, account "shared".
VaultIds vault_ids();

// Stores text as the entry's secret; a text longer than the entry allows is
// refused before anything is written.
Result<void> vault_write(platform::Vault& vault, const VaultIds& ids, const std::string& text);
// Removes the entry; a missing one is success.
Result<void> vault_delete(platform::Vault& vault, const VaultIds& ids);
// A valid record, nullopt (no entry, or a text that is not a valid record),
// or the vault's error text. Takes no lock.
Result<std::optional<SharedRecord>> read_shared_record(platform::Vault& vault, const VaultIds& ids);

}  // namespace tovra::signin
