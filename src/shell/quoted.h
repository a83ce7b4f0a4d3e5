#pragma once
// Text escaping for the scripts and pages the shell writes.

#include <string>
#include <string_view>

namespace tovra::shell {

// The value between double quotes, with a backslash before '"' and '\\', tab,
// carriage return, line feed and NUL as \t \r \n \0 (\x00 before a digit), and every other
// character that is not printable as \u{hex}. Printable characters, Persian
// letters included, stay as they are. The result is a valid JavaScript string
// literal whose value is the input (ill-formed UTF-8 becomes U+FFFD).
std::string quoted_literal(std::string_view value);

// A JavaScript string literal that is also safe inside an HTML <script>
// element: "<", ">" and "&" and the line separators are written as \u escapes,
// so the literal can never end the element or start a comment.
std::string script_element_literal(std::string_view value);

// HTML text escaping: & < > and the double quote, in that order; nothing else.
std::string html_escape(std::string_view text);

}  // namespace tovra::shell
