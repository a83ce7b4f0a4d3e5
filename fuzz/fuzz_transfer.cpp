// The panel's chunk and file name texts: decode_base64_chunk against a plain
// reference decoder (and the round trip of standard encoding), and
// sanitize_installer_name against the rules it keeps.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/text.h"
#include "durvel/transfer.h"
#include "support.h"

using namespace tovra;
using fuzz::require;

namespace {

// Holds two durvel functions against small independent models. The input is decoded by both
// decode_base64_chunk and reference_decode, which must agree on acceptance and bytes; then encode
// turns the same raw bytes into padded Base64 that must decode back to them. check_name passes the
// input to sanitize_installer_name and tests either the error or the name it gives. No state is
// kept between inputs.
int sextet(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Bit by bit: blanks skipped, the first '=' ends, left-over bits dropped.
std::optional<std::string> reference_decode(std::string_view text) {
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (unsigned char c : text) {
    if (c == '\t' || c == '\n' || c == '\r' || c == ' ') continue;
    // What follows the '=' is not looked at: "QQ==!" still gives "A".
    if (c == '=') break;
    int v = sextet(c);
    if (v < 0) return std::nullopt;
    // Old high bits may stay in the word, since only the low count bits matter and count never
    // exceeds 12. For "TW", 12 bits arrive, the top 8 give 'M' and 4 wait for the next character.
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  // A lone "Q" leaves 6 bits, so the result is an empty text, not a failure.
  return out;
}

std::string encode(std::string_view bytes) {
  static const char* A = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts keep bytes from 0x80 up from being sign-extended over their neighbours.
    std::uint32_t w = (std::uint8_t(bytes[i]) << 16) | (std::uint8_t(bytes[i + 1]) << 8) |
                      std::uint8_t(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(A[(w >> s) & 63]);
  }
  if (i < bytes.size()) {
    std::uint32_t w = std::uint8_t(bytes[i]) << 16;
    if (i + 1 < bytes.size()) w |= std::uint8_t(bytes[i + 1]) << 8;
    out.push_back(A[(w >> 18) & 63]);
    out.push_back(A[(w >> 12) & 63]);
    // One byte left over gives two characters and two pads ("M" is "TQ=="), two bytes give three
    // and one ("Ma" is "TWE=").
    out.push_back(i + 1 < bytes.size() ? A[(w >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

bool name_byte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

void check_name(std::string_view text) {
  auto r = durvel::sanitize_installer_name(text);
  if (!r) {
    require(r.error() == durvel::BAD_INSTALLER_NAME || r.error() == durvel::UNSUPPORTED_KIND,
            "sanitize_installer_name: unexpected error text");
    return;
  }
  const std::string& name = *r;
  // Comes before the dot check, as front and back need a non-empty name.
  require(!name.empty() && name.size() <= 128, "installer name length");
  require(name.front() != '.' && name.back() != '.', "installer name keeps an outer dot");
  for (unsigned char c : name) require(name_byte(c), "installer name keeps a forbidden byte");
  bool kind = false;
  for (auto k : durvel::INSTALLER_KINDS) kind = kind || text::ascii_iends_with(name, k);
  require(kind, "installer name without an accepted kind");
  // Only bytes of the last segment survive, in their order.
  std::string_view last = text.substr(text.find_last_of("/\\") + 1);
  std::size_t at = 0;
  for (char c : name) {
    // Each search starts after the previous match, so a repeated byte needs its own source: from
    // "a b", "ab" passes but "ba" or "aa" fails.
    at = last.find(c, at);
    require(at != std::string_view::npos, "installer name has a byte its last segment lacks");
    ++at;
  }
  // Sanitising is idempotent.
  auto again = durvel::sanitize_installer_name(name);
  require(again.ok() && *again == name, "sanitize_installer_name is not idempotent");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::as_text(data, size);

  auto decoded = durvel::decode_base64_chunk(input);
  auto expected = reference_decode(input);
  require(decoded.ok() == expected.has_value(), "base64 chunk: accepted differs from reference");
  if (decoded.ok()) {
    require(*decoded == *expected, "base64 chunk: bytes differ from reference");
  } else {
    require(decoded.error() == durvel::BAD_BASE64, "base64 chunk: unexpected error text");
  }
  // Any input, Base64 or not, tests the accepting path here; an empty one must decode to empty.
  auto round = durvel::decode_base64_chunk(encode(input));
  require(round.ok() && *round == input, "base64 chunk: round trip of standard encoding");

  check_name(input);
  return 0;
}
