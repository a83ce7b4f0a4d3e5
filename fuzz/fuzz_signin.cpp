// The shared sign-in record as another app may have stored it, and the
// sign-out stamp file: parse_record must round-trip what it accepts,
// read_shared_record must hand out only valid records, and parse_stamp and
// the stamp file reader must agree with a plain reading of the digits.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "common/text.h"
#include "signin/folder.h"
#include "signin/record.h"
#include "support.h"

using namespace tovra;
using fuzz::require;

namespace {

// Runs one input through the sign-in readers in turn: as record JSON, as the text of a vault
// entry, and as a stamp, first parsed directly and then read from a file. TextVault answers each
// read with the input whatever ids it is given, and a write or removal ends in fuzz::fail.
// reference_stamp works the stamp out independently; once parse_stamp agrees with it, that value
// is what the file reader is held to.
class TextVault final : public platform::Vault {
 public:
  explicit TextVault(std::string_view text) : text_(text) {}
  Result<std::optional<std::string>> read(const platform::VaultIds&) override {
    return std::optional<std::string>(std::string(text_));
  }
  Result<void> write(const platform::VaultIds&, const std::string&, const std::string&) override {
    fuzz::fail("the reader wrote to the vault");
  }
  Result<void> remove(const platform::VaultIds&) override { fuzz::fail("the reader removed the entry"); }

 private:
  // A view, not a copy: the input's bytes must outlive the vault.
  std::string_view text_;
};

bool same(const signin::SharedRecord& a, const signin::SharedRecord& b) {
  return a.v == b.v && a.user_id == b.user_id && a.refresh_token == b.refresh_token &&
         a.updated_at == b.updated_at;
}

// The stamp by hand: optional sign, decimal digits, within int64.
std::optional<std::int64_t> reference_stamp(std::string_view s) {
  // Blanks go before the sign is looked for, so " -5 " is -5, while "- 5" fails in the digit loop.
  s = text::trim(s);
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Catches a lone sign as well as blank input.
  if (s.empty()) return std::nullopt;
  unsigned __int128 value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checked after each digit, so value is at most 2^64 before the next multiplication and cannot
    // overflow 128 bits, however long the text.
    if (value > (static_cast<unsigned __int128>(1) << 64)) return std::nullopt;
  }
  // The negative side reaches one further: 9223372036854775808 is refused, but with a minus it is
  // the smallest int64.
  const unsigned __int128 limit =
      static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
  if (value > limit) return std::nullopt;
  // Negated in 128 bits, because 2^63 itself does not fit int64.
  if (negative) return static_cast<std::int64_t>(-static_cast<__int128>(value));
  return static_cast<std::int64_t>(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzz::DescriptorGuard descriptors;
  const std::string_view input = fuzz::as_text(data, size);

  if (auto record = signin::parse_record(input)) {
    const std::string json = record->to_json();
    require(text::is_valid_utf8(json), "record JSON is not UTF-8");
    auto again = signin::parse_record(json);
    require(again && same(*again, *record), "record does not survive to_json and parse_record");
    require(record->valid() == (record->v == 1 && signin::user_id_ok(record->user_id) &&
                                signin::refresh_token_ok(record->refresh_token)),
            "record validity");
  }
  TextVault vault(input);
  auto stored = signin::read_shared_record(vault, signin::vault_ids());
  require(stored.ok(), "read_shared_record failed on a readable entry");
  // An empty optional is an accepted answer here; an error is not.
  if (*stored) require((*stored)->valid(), "read_shared_record handed out an invalid record");

  auto stamp = signin::parse_stamp(input);
  require(stamp == reference_stamp(input), "parse_stamp differs from the digits");

  // The stamp file as a running app reads it.
  static const signin::SigninFolder folder{fuzz::scratch() / "signin", true};
  static const bool made = signin::open_folder(folder, true).ok();
  require(made, "cannot make the sign-in folder");
  fuzz::write_file(folder.path / std::string(signin::STAMP_FILE), input);
  const std::int64_t read = signin::read_signed_out_at(folder);
  // Exactly 64 KiB is still read. 0 also stands for a text that is no stamp.
  if (text::is_valid_utf8(input) && size <= 64 * 1024) {
    require(read == stamp.value_or(0), "the stamp file reader differs from parse_stamp");
  } else {
    require(read == 0, "the stamp file reader took a text it must refuse");
  }
  return 0;
}
