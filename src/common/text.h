#pragma once
// Text helpers shared by every family. Everything that comes from outside
// (file names, child output, /proc, the page) passes through to_utf8_lossy
// before it enters JSON.

#include <cstdint>
#include <string>
#include <string_view>

namespace tovra::text {

// Replaces every ill-formed UTF-8 sequence with U+FFFD (maximal subparts, one
// replacement per bad sequence, as the Unicode standard recommends).
std::string to_utf8_lossy(std::string_view bytes);

// True when bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// Trims characters with the Unicode White_Space property at both ends of a
// UTF-8 text (ill-formed input is trimmed of ASCII white space only).
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

// ASCII-only case mapping; other bytes are left alone.
std::string ascii_lower(std::string_view s);
bool ascii_iequals(std::string_view a, std::string_view b);
bool ascii_iends_with(std::string_view s, std::string_view suffix);

// Decodes one UTF-8 scalar starting at s[i]; advances i. Returns U+FFFD and
// advances by the maximal ill-formed subpart on bad input.
char32_t next_scalar(std::string_view s, std::size_t& i);
void append_utf8(std::string& out, char32_t c);

// Cuts s after its first n Unicode scalar values.
std::string_view take_scalars(std::string_view s, std::size_t n);

// "<message> (os error <code>)" for an errno value.
std::string os_error(int code);

// v with exactly digits digits after a '.', whatever the locale, for text that
// a machine reads (CSS, a script's input): printf follows LC_NUMERIC, which
// GTK sets from the user's locale ("1,5" in German).
std::string fixed_decimal(double v, int digits);

}  // namespace tovra::text
