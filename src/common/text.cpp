/*
 * Builds validating, repairing, trimming and cutting of UTF-8 on one decoder, with a few ASCII and
 * formatting helpers beside them. The decoder reports each sequence's length and whether it is
 * well formed; the callers advance by that length, so they agree on where a bad sequence ends.
 * Views returned by the trimming and cutting helpers point into the caller's bytes and live no
 * longer than those.
 */
#include "common/text.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <system_error>

namespace tovra::text {
namespace {

constexpr char32_t REPLACEMENT = 0xFFFD;

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Decodes the scalar at s[i]; sets len to the bytes consumed and ok to whether
// the sequence was well formed. On a bad sequence len is its maximal subpart.
char32_t decode(std::string_view s, std::size_t i, std::size_t& len, bool& ok) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  ok = false;
  len = 1;
  if (b0 < 0x80) {
    ok = true;
    return b0;
  }
  int need;
  char32_t c;
  // The bounds of the second byte, narrowed for four lead bytes: 0xE0 and 0xF0 raise the low end
  // to refuse overlong forms, 0xED lowers the high end to refuse surrogates, and 0xF4 stops the
  // range at U+10FFFF.
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    c = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    c = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    c = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // 0x80..0xC1 and 0xF5..0xFF start no sequence; len stays 1, so the caller moves on by one
    // byte.
    return REPLACEMENT;
  }
  for (int k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return REPLACEMENT;
    const auto b = static_cast<unsigned char>(s[i + k]);
    const unsigned char l = k == 1 ? lo : 0x80;
    const unsigned char h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) return REPLACEMENT;
    c = (c << 6) | (b & 0x3F);
    // len grows only after a byte is accepted: E2 82 41 fails at 41 with len 2, and the next call
    // starts at the 41.
    len = k + 1;
  }
  ok = true;
  return c;
}

}  // namespace

// i must be below s.size(), since the lead byte is read unchecked. It moves by at least one byte,
// so loops over it end.
char32_t next_scalar(std::string_view s, std::size_t& i) {
  std::size_t len;
  bool ok;
  const char32_t c = decode(s, i, len, ok);
  i += len;
  return ok ? c : REPLACEMENT;
}

// U+20AC takes the three-byte branch and becomes E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string to_utf8_lossy(std::string_view bytes) {
  // An ASCII run needs no decoding: it is copied as it is.
  std::size_t i = 0;
  while (i < bytes.size() && static_cast<unsigned char>(bytes[i]) < 0x80) ++i;
  if (i == bytes.size()) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size());
  out.append(bytes.substr(0, i));
  while (i < bytes.size()) {
    std::size_t len;
    bool ok;
    const char32_t c = decode(bytes, i, len, ok);
    if (ok) {
      out.append(bytes.substr(i, len));
    } else {
      append_utf8(out, c);
    }
    i += len;
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    // ASCII runs, the common case, are skipped eight bytes at a time.
    while (i + 8 <= bytes.size()) {
      std::uint64_t word;
      std::memcpy(&word, bytes.data() + i, sizeof word);
      // A set top bit marks a non-ASCII byte, and the mask is the same in every byte, so byte
      // order does not matter. The decoder goes on from the start of this word.
      if ((word & 0x8080808080808080ULL) != 0) break;
      i += 8;
    }
    if (i == bytes.size()) break;
    std::size_t len;
    bool ok;
    decode(bytes, i, len, ok);
    if (!ok) return false;
    i += len;
  }
  return true;
}

std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len;
    bool ok;
    const char32_t c = decode(s, i, len, ok);
    if (!ok || !is_white_space(c)) break;
    i += len;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  // Walk forward and remember where the last non-space scalar ended.
  std::size_t i = 0;
  std::size_t end = 0;
  while (i < s.size()) {
    std::size_t len;
    bool ok;
    const char32_t c = decode(s, i, len, ok);
    i += len;
    // A bad sequence counts as text, so it stays. For "a b " end goes to 1, then 3; for white
    // space alone it stays 0 and the result is empty.
    if (!ok || !is_white_space(c)) end = i;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool ascii_iends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && ascii_iequals(s.substr(s.size() - suffix.size()), suffix);
}

// An ill-formed subpart counts as one scalar. The cut never falls inside a well-formed sequence,
// and a text of fewer than n scalars comes back whole.
std::string_view take_scalars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < s.size(); ++k) next_scalar(s, i);
  return s.substr(0, i);
}

std::string fixed_decimal(double v, int digits) {
  char buf[400];  // the longest double written in full, and its digits
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, digits);
  // to_chars reports an error when the digits do not fit buf; the text is then "nan".
  return r.ec == std::errc() ? std::string(buf, r.ptr) : std::string("nan");
}

std::string os_error(int code) {
  char buf[256];
  // GNU strerror_r returns the message pointer (may not use buf).
  const char* msg = strerror_r(code, buf, sizeof buf);
  return std::string(msg) + " (os error " + std::to_string(code) + ")";
}

}  // namespace tovra::text
