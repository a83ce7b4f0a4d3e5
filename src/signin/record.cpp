/*
 * Turns the vault's stored text into a checked sign-in record and back. Reading runs from the
 * vault through parse_record, which settles shape and number ranges, to valid(), which settles
 * version, lengths and alphabets; a text that fails either looks to the caller like an absent
 * entry, while a vault error stays an error. Writing runs from create() through to_json() to
 * vault_write(), which measures the text before it touches the vault. The code keeps no state
 * between calls.
 */
#include "signin/record.h"

#include <limits>
#include <set>
#include <vector>

#include "common/json.h"
#include "common/text.h"
#include "tovra/build_settings.h"

namespace tovra::signin {
namespace {

bool ascii_alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Counts a scalar above U+FFFF as two units, since UTF-16 stores it as a surrogate pair: "aé😀" is
// 7 bytes but 4 units. The loop ends only because next_scalar moves i forward.
std::size_t utf16_units(std::string_view utf8) {
  std::size_t units = 0;
  std::size_t i = 0;
  while (i < utf8.size()) units += text::next_scalar(utf8, i) > 0xFFFF ? 2 : 1;
  return units;
}

bool integer(const Json& j) { return j.is_number_integer(); }  // signed or unsigned, not float

// The range is tested before the cast, because narrowing alone would turn 257 into 1 and let it
// pass as version 1. A float such as 1.0 is refused too.
std::optional<std::uint8_t> as_version(const Json& j) {
  if (!integer(j)) return std::nullopt;
  if (j.is_number_unsigned()) {
    const auto u = j.get<std::uint64_t>();
    if (u > 255) return std::nullopt;
    return static_cast<std::uint8_t>(u);
  }
  const auto i = j.get<std::int64_t>();
  if (i < 0 || i > 255) return std::nullopt;
  return static_cast<std::uint8_t>(i);
}

std::optional<std::int64_t> as_i64(const Json& j) {
  if (!integer(j)) return std::nullopt;
  if (j.is_number_unsigned()) {
    const auto u = j.get<std::uint64_t>();
    // A value above 9223372036854775807 fits the unsigned store but would come out negative after
    // the cast.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  return j.get<std::int64_t>();
}

std::optional<SharedRecord> from_values(const Json& v, const Json& user_id, const Json& token,
                                        const Json* updated_at) {
  auto version = as_version(v);
  if (!version || !user_id.is_string() || !token.is_string()) return std::nullopt;
  SharedRecord r;
  r.v = *version;
  r.user_id = user_id.get<std::string>();
  r.refresh_token = token.get<std::string>();
  // A null pointer means the value was absent and leaves 0. A value that is present but no integer
  // in range, JSON null included, refuses the whole record.
  if (updated_at != nullptr) {
    auto at = as_i64(*updated_at);
    if (!at) return std::nullopt;
    r.updated_at = *at;
  }
  return r;
}

}  // namespace

bool user_id_ok(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  for (unsigned char c : text) {
    if (!ascii_alnum(c) && c != '_' && c != '-') return false;
  }
  return true;
}

bool refresh_token_chars_ok(std::string_view text) {
  static constexpr std::string_view marks = "+/=._~-";
  for (unsigned char c : text) {
    if (!ascii_alnum(c) && marks.find(static_cast<char>(c)) == std::string_view::npos) return false;
  }
  return true;
}

bool refresh_token_ok(std::string_view text) {
  return text.size() >= 16 && text.size() <= 4096 && refresh_token_chars_ok(text);
}

std::optional<SharedRecord> SharedRecord::create(std::string_view user_id,
                                                 std::string_view refresh_token, std::int64_t now) {
  if (!user_id_ok(user_id) || !refresh_token_ok(refresh_token)) return std::nullopt;
  return SharedRecord{1, std::string(user_id), std::string(refresh_token), now};
}

// parse_record lets versions 0 to 255 through, so a record with version 2 parses and is turned
// down only here. updated_at is not tested.
bool SharedRecord::valid() const {
  return v == 1 && user_id_ok(user_id) && refresh_token_ok(refresh_token);
}

std::string SharedRecord::to_json() const {
  OrderedJson j;
  // OrderedJson keeps insertion order, so the order of these assignments is the key order of the
  // stored text.
  j["v"] = v;
  j["user_id"] = user_id;
  j["refresh_token"] = refresh_token;
  j["updated_at"] = updated_at;
  return dump(j);
}

std::optional<SharedRecord> parse_record(std::string_view text) {
  // Duplicate keys of the top-level object make the text invalid; the
  // library would otherwise keep the last one silently.
  std::set<std::string> seen;
  bool duplicate = false;
  auto watch = [&](int depth, Json::parse_event_t event, Json& parsed) {
    // Depth 1 limits the watch to keys of the outermost object: {"v":1,"x":{"v":2}} has no
    // duplicate, {"v":1,"v":2} has one.
    if (depth == 1 && event == Json::parse_event_t::key && parsed.is_string()) {
      if (!seen.insert(parsed.get<std::string>()).second) duplicate = true;
    }
    return true;
  };
  const Json j = Json::parse(text.begin(), text.end(), watch, /*allow_exceptions=*/false);
  if (j.is_discarded() || duplicate) return std::nullopt;
  if (j.is_object()) {
    const auto v = j.find("v");
    const auto user_id = j.find("user_id");
    const auto token = j.find("refresh_token");
    if (v == j.end() || user_id == j.end() || token == j.end()) return std::nullopt;
    const auto at = j.find("updated_at");
    return from_values(*v, *user_id, *token, at == j.end() ? nullptr : &*at);
  }
  if (j.is_array()) {
    // The size is settled before any index is used, since reading past the end of a const array is
    // undefined. Three values leave updated_at at 0.
    if (j.size() < 3 || j.size() > 4) return std::nullopt;
    return from_values(j[0], j[1], j[2], j.size() == 4 ? &j[3] : nullptr);
  }
  return std::nullopt;
}

VaultIds vault_ids() { return {std::string(settings::VAULT_SERVICE), std::string(VAULT_ACCOUNT)}; }

Result<void> vault_write(platform::Vault& vault, const VaultIds& ids, const std::string& text) {
  // This limit is tighter than the 4096 bytes refresh_token_ok allows, so a record that passes
  // valid() can still be refused here.
  if (utf16_units(text) > VAULT_SECRET_LIMIT) return err("the secret is longer than the vault entry allows");
  return vault.write(ids, std::string(VAULT_LABEL), text);
}

Result<void> vault_delete(platform::Vault& vault, const VaultIds& ids) { return vault.remove(ids); }

Result<std::optional<SharedRecord>> read_shared_record(platform::Vault& vault, const VaultIds& ids) {
  auto secret = vault.read(ids);
  if (!secret.ok()) return std::move(secret).take_error();
  if (!secret.value()) return std::optional<SharedRecord>();
  auto record = parse_record(**secret);
  if (!record || !record->valid()) return std::optional<SharedRecord>();
  return record;
}

}  // namespace tovra::signin
