/*
 * Turns arbitrary text into pieces that can be put into scripts and pages without changing their
 * structure. quoted_literal decodes its input scalar by scalar and picks a short escape, the
 * character itself or a code escape; script_element_literal works on that finished literal, while
 * html_escape is a separate pass over the raw bytes. None of them keeps state between calls.
 */
#include "shell/quoted.h"

#include <unicode/uchar.h>

#include <cstdio>

#include "common/text.h"

namespace tovra::shell {
namespace {

bool printable(char32_t c) {
  // The plain space is itself a U_SPACE_SEPARATOR, so it must be accepted before the switch; a
  // no-break space is refused there.
  if (c == ' ') return true;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

void append_code_escape(std::string& out, char32_t c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
  out += buf;
}

}  // namespace

std::string quoted_literal(std::string_view value) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < value.size()) {
    // next_scalar moves i past the scalar it returns, so the NUL case finds the following byte at
    // value[i].
    const char32_t c = text::next_scalar(value, i);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case 0:
        // "\0" before a digit would read as a legacy octal escape (a
        // syntax error in strict code).
        out += i < value.size() && value[i] >= '0' && value[i] <= '9' ? "\\x00" : "\\0";
        break;
      default:
        if (printable(c)) {
          text::append_utf8(out, c);
        } else {
          append_code_escape(out, c);
        }
    }
  }
  out += '"';
  return out;
}

std::string script_element_literal(std::string_view value) {
  // Quoting has to come first: it would double the backslashes of the escapes added below.
  const std::string quoted = quoted_literal(value);
  std::string out;
  out.reserve(quoted.size());
  for (char ch : quoted) {
    switch (ch) {
      case '<': out += "\\u003C"; break;
      case '>': out += "\\u003E"; break;
      case '&': out += "\\u0026"; break;
      default: out += ch;
    }
  }
  return out;
}

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // A single pass never revisits its own output, so the & of an added entity is not escaped again.
  for (char ch : text) {
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += ch;
    }
  }
  return out;
}

}  // namespace tovra::shell
