// The script literals the shell writes into the splash and main windows'
// scripts (quoted_literal) and into the offline page's script element
// (script_element_literal): the output must always be exactly one valid
// ECMAScript string literal, strict mode included, whose value is the input
// (ill-formed UTF-8 read as U+FFFD). The offline page must keep its markup
// whatever the names it shows.

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "common/text.h"
#include "shell/offline_page.h"
#include "shell/quoted.h"
#include "support.h"

using namespace tovra;
using fuzz::require;

namespace {

int hex(char32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return -1;
}

// Reads one double-quoted StringLiteral at the start of s, as a strict-mode
// script would: no legacy octal or \8 \9 escapes, no raw line feed or
// carriage return, and (for this check) no escape that leaves a lone
// surrogate. Gives the value and the bytes consumed.
struct Literal {
  std::u32string value;
  std::size_t length = 0;
};
std::optional<Literal> read_literal(std::string_view s) {
  if (s.empty() || s[0] != '"') return std::nullopt;
  std::u32string units;  // UTF-16 code units, one per element
  std::size_t i = 1;
  auto put = [&](char32_t c) {
    if (c >= 0x10000) {
      units.push_back(0xD800 + ((c - 0x10000) >> 10));
      units.push_back(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      units.push_back(c);
    }
  };
  for (;;) {
    if (i >= s.size()) return std::nullopt;
    const char32_t c = text::next_scalar(s, i);
    if (c == '"') break;
    if (c == '\n' || c == '\r') return std::nullopt;
    if (c != '\\') {
      put(c);
      continue;
    }
    if (i >= s.size()) return std::nullopt;
    const char32_t e = text::next_scalar(s, i);
    switch (e) {
      case 'b': put('\b'); break;
      case 'f': put('\f'); break;
      case 'n': put('\n'); break;
      case 'r': put('\r'); break;
      case 't': put('\t'); break;
      case 'v': put('\v'); break;
      case '0':
        if (i < s.size() && s[i] >= '0' && s[i] <= '9') return std::nullopt;  // legacy octal
        put(0);
        break;
      case 'x': {
        if (i + 2 > s.size() || hex(s[i]) < 0 || hex(s[i + 1]) < 0) return std::nullopt;
        put(static_cast<char32_t>(hex(s[i]) * 16 + hex(s[i + 1])));
        i += 2;
        break;
      }
      case 'u': {
        if (i < s.size() && s[i] == '{') {
          std::size_t j = i + 1;
          std::uint32_t v = 0;
          while (j < s.size() && hex(s[j]) >= 0) {
            v = v * 16 + static_cast<std::uint32_t>(hex(s[j]));
            if (v > 0x10FFFF) return std::nullopt;
            ++j;
          }
          if (j == i + 1 || j >= s.size() || s[j] != '}') return std::nullopt;
          put(v);
          i = j + 1;
        } else {
          if (i + 4 > s.size()) return std::nullopt;
          std::uint32_t v = 0;
          for (int k = 0; k < 4; ++k) {
            if (hex(s[i + k]) < 0) return std::nullopt;
            v = v * 16 + static_cast<std::uint32_t>(hex(s[i + k]));
          }
          units.push_back(v);
          i += 4;
        }
        break;
      }
      default:
        if (e >= '1' && e <= '9') return std::nullopt;  // octal, \8, \9
        if (e == '\n' || e == '\r' || e == 0x2028 || e == 0x2029) return std::nullopt;
        put(e);  // identity escape
    }
  }
  // UTF-16 back to scalars; a lone surrogate has no UTF-8 form.
  Literal lit;
  lit.length = i;
  for (std::size_t k = 0; k < units.size(); ++k) {
    const char32_t u = units[k];
    if (u >= 0xD800 && u <= 0xDBFF && k + 1 < units.size() && units[k + 1] >= 0xDC00 &&
        units[k + 1] <= 0xDFFF) {
      lit.value.push_back(0x10000 + ((u - 0xD800) << 10) + (units[k + 1] - 0xDC00));
      ++k;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      return std::nullopt;
    } else {
      lit.value.push_back(u);
    }
  }
  return lit;
}

std::u32string scalars(std::string_view utf8) {
  std::u32string out;
  std::size_t i = 0;
  while (i < utf8.size()) out.push_back(text::next_scalar(utf8, i));
  return out;
}

void check_literal(const std::string& written, std::string_view input, std::string_view what) {
  require(text::is_valid_utf8(written), std::string(what) + ": not UTF-8");
  auto lit = read_literal(written);
  require(lit.has_value(), std::string(what) + ": not a valid string literal: " + written);
  require(lit->length == written.size(), std::string(what) + ": more than one literal: " + written);
  require(lit->value == scalars(text::to_utf8_lossy(input)),
          std::string(what) + ": the literal's value is not the input");
}

std::size_t count(std::string_view s, char c) { return std::count(s.begin(), s.end(), c); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest = fuzz::as_text(data, size);
  const std::string_view a = fuzz::next_piece(rest);
  const std::string_view b = rest;

  const std::string quoted = shell::quoted_literal(a);
  check_literal(quoted, a, "quoted_literal");

  const std::string element = shell::script_element_literal(a);
  check_literal(element, a, "script_element_literal");
  for (char c : {'<', '>', '&'})
    require(element.find(c) == std::string::npos, "script_element_literal keeps a markup byte");
  require(element.find("\xE2\x80\xA8") == std::string::npos &&
              element.find("\xE2\x80\xA9") == std::string::npos,
          "script_element_literal keeps a line separator");

  // The offline page: a start address and a display name change no markup.
  static const std::string plain = shell::offline_page_html("a", 6, "a");
  const std::string page = shell::offline_page_html(b, 6, a);
  require(count(page, '<') == count(plain, '<') && count(page, '>') == count(plain, '>'),
          "the offline page's markup changes with its texts");
  // After the script element's start tag: the names cannot hold a '<'.
  const auto script = page.find("<script");
  require(script != std::string::npos, "the offline page has no script");
  const auto at = page.find("var start=", script);
  require(at != std::string::npos, "the offline page has no start address");
  const std::string_view tail = std::string_view(page).substr(at + 10);
  auto lit = read_literal(tail);
  require(lit && tail.substr(lit->length).rfind(";", 0) == 0,
          "the offline page's start address is not one literal");
  require(lit->value == scalars(text::to_utf8_lossy(a)), "the offline page's start address value");
  return 0;
}
