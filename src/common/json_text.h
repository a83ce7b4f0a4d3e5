#pragma once
// JSON text written by hand, byte for byte as dump() writes the same value:
// for large answers, whose text costs far less to write directly than a Json
// tree costs to build, write and free.

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

namespace tovra::json_text {

// s, well-formed UTF-8, as a JSON string: '"' and '\' escaped, the control
// characters as \b \t \n \f \r or \u00xx, every other character as it is.
// The three-byte form of a lone surrogate (see common/lone_surrogates.h) is
// written as its \udxxx escape.
void append_string(std::string& out, std::string_view s);

inline void append_number(std::string& out, std::uint64_t n) {
  char digits[20];
  const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  out.append(digits, end);
}

inline void append_bool(std::string& out, bool b) { out += b ? "true" : "false"; }

// How deep arrays and objects nest in a JSON text (0 for a bare value), read
// without parsing it: the texts inside strings do not count, and a U+0000
// outside a string ends the text, as it does for nlohmann's reader. A text
// that is no JSON gives some number, which its reader then refuses anyway.
std::size_t nesting_depth(std::string_view json);

}  // namespace tovra::json_text
