#pragma once
// Lone surrogates: a page's texts are UTF-16 and may hold a surrogate without
// its pair, which UTF-8 has no form for. Where such a unit must survive (the
// file manager names every file, also one whose name is not UTF-8), it is
// carried inside the shell in a std::string as its three-byte form in the
// generalised UTF-8 encoding (ED A0 80 .. ED BF BF), which no well-formed
// UTF-8 text holds. Everywhere else a lone surrogate is U+FFFD.
//
// A file name that is not UTF-8 travels to the page with each byte that is
// not part of a well-formed sequence as the lone surrogate U+DC80 + byte
// (surrogate escape), and is read back the same way, so the page can name
// the file again; a real U+FFFD stays a different name.

#include <memory>
#include <string>
#include <string_view>

#include "common/json.h"

namespace tovra::text {

// JSON text with every \uXXXX escape of a lone surrogate written as \uFFFD
// (a pair stays as it is). A script engine serialises a text holding a lone
// surrogate that way, and the JSON reader refuses such text as a whole.
std::string replace_lone_surrogate_escapes(std::string_view json);

// JSON text of a page, read as Json::parse reads it except that a \uXXXX
// escape of a lone surrogate becomes its three-byte form. Discarded when the
// text is no JSON.
Json parse_json_keeping_lone_surrogates(std::string_view json);

// True when the JSON text holds the escape of a lone surrogate (a pair does
// not count), that is when the two readings of it differ.
bool has_lone_surrogate_escape(std::string_view json);

// A page's JSON text in both forms: `value` with every lone surrogate as
// U+FFFD (as every command reads it); `exact`, only when the text held a
// lone surrogate, with them kept.
struct PageJson {
  Json value;
  std::shared_ptr<Json> exact;
};
PageJson read_page_json(std::string_view json);

// Bytes as a text: every well-formed UTF-8 sequence as it is, every other
// byte (0x80..0xFF) as the three-byte form of U+DC80 + byte.
std::string escape_bad_bytes(std::string_view bytes);
// The reverse: the form of U+DC80..U+DCFF as the byte it stands for, that of
// any other lone surrogate as U+FFFD, everything else as it is.
std::string unescape_bad_bytes(std::string_view text);

// The unit of the three-byte surrogate form at s[i], or -1 when none starts
// there.
long surrogate_form_at(std::string_view s, std::size_t i);

// The value as dump() writes it, except that a three-byte surrogate form
// inside a text is written as its \uXXXX escape (so the page gets the lone
// surrogate) rather than as U+FFFD. For the answers that carry file names.
std::string dump_keeping_lone_surrogates(const Json& value);

}  // namespace tovra::text
