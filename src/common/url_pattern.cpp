/*
 * Compiles URL patterns and matches URLs against them, one component at a time. A constructor
 * string is split by ConstructorStringParser into an init record, process_init() merges in the
 * base URL, and create() compiles eight components in a fixed order. Each component goes from
 * tokens to parts; the parts yield both a normalised pattern string and an ECMAScript-style
 * expression, which RegexpTranslator rewrites for ICU. Matching puts a URL's pieces in the same
 * order and stops at the first component that fails. Errors in a pattern come back as Result
 * errors, while input that cannot be parsed simply does not match.
 */
#include "common/url_pattern.h"

#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <array>
#include <functional>

#include "common/text.h"

namespace tovra::url {

namespace {

// ---------------------------------------------------------------------------
// Text helpers: the pattern grammar counts code points.

std::u32string to_u32(std::string_view utf8) {
  std::u32string out;
  // next_scalar() moves i forward itself, so the loop has no increment of its own.
  std::size_t i = 0;
  while (i < utf8.size()) out += text::next_scalar(utf8, i);
  return out;
}

std::string to_utf8(std::u32string_view s) {
  std::string out;
  for (char32_t c : s) text::append_utf8(out, c);
  return out;
}

// Also tells automatic group names from written ones: a written name cannot start with a digit,
// because digits are not in ID_START.
bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(char32_t c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_ascii_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Follows ECMAScript's identifier rules. Digits and the two joiners U+200C and U+200D may continue
// a name but not start it, so ":1" is not a name while ":a1" is.
bool is_valid_name_code_point(char32_t c, bool first) {
  if (first)
    return c == '$' || c == '_' || u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ID_START);
  return c == '$' || c == 0x200C || c == 0x200D ||
         u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ID_CONTINUE);
}

Error type_error(std::string what) { return err("Invalid URL pattern: " + std::move(what)); }

// ---------------------------------------------------------------------------
// Tokenizer

enum class TokenType {
  Open,
  Close,
  Regexp,
  Name,
  Char,
  EscapedChar,
  // "+" or "?". The "*" has its own type because it can be a modifier or a wildcard, which only
  // the parser can decide from what stands before it.
  OtherModifier,
  Asterisk,
  // Closes the list, with the input's length as its index, so that text up to the end of the input
  // can be sliced like any other component.
  End,
  // Produced only under the lenient policy, where the strict one fails instead.
  InvalidChar
};

// One lexical unit with its own copy of the text. The value leaves out the syntax around it: ":id"
// is a Name with value "id", "(\d+)" a Regexp with value "\d+", and an escaped character comes
// without its backslash.
struct Token {
  TokenType type;
  std::size_t index;  // code point index in the input
  std::u32string value;
};

enum class Policy { Strict, Lenient };

// Scans the input once, left to right. For example "/:id(\d+)?" gives Char "/" at 0, Name "id" at
// 1, Regexp "\d+" at 4, OtherModifier "?" at 9 and End at 10.
Result<std::vector<Token>> tokenize(const std::u32string& input, Policy policy) {
  std::vector<Token> tokens;
  std::size_t index = 0;
  const std::size_t n = input.size();
  auto add = [&](TokenType type, std::size_t next_position, std::size_t value_position,
                 std::size_t value_length) {
    // The token records index before it moves, so it holds the position of the first code point,
    // including a leading ":", "(" or backslash.
    tokens.push_back(Token{type, index, input.substr(value_position, value_length)});
    index = next_position;
  };
  // Returns false when the policy is strict (the caller then fails).
  auto tokenizing_error = [&](std::size_t next_position, std::size_t value_position) {
    if (policy == Policy::Strict) return false;
    // The invalid token covers only the text up to next_position. For a bad "(" that is the
    // parenthesis alone, and the rest of the group is then tokenized again as ordinary input.
    add(TokenType::InvalidChar, next_position, value_position, next_position - value_position);
    return true;
  };
  const auto fail = [&](std::size_t at) {
    return type_error("unexpected character at position " + std::to_string(at));
  };

  while (index < n) {
    const char32_t c = input[index];
    if (c == '*') {
      add(TokenType::Asterisk, index + 1, index, 1);
      continue;
    }
    if (c == '+' || c == '?') {
      add(TokenType::OtherModifier, index + 1, index, 1);
      continue;
    }
    if (c == '\\') {
      // A backslash at the very end has nothing to escape. The loop condition guarantees n >= 1,
      // so n - 1 cannot wrap around.
      if (index == n - 1) {
        if (!tokenizing_error(index + 1, index)) return fail(index);
        continue;
      }
      add(TokenType::EscapedChar, index + 2, index + 1, 1);
      continue;
    }
    if (c == '{') {
      add(TokenType::Open, index + 1, index, 1);
      continue;
    }
    if (c == '}') {
      add(TokenType::Close, index + 1, index, 1);
      continue;
    }
    if (c == ':') {
      // The name takes as many code points as it can: ":ab" is one name "ab".
      // generate_pattern_string() has to add braces or a backslash where following text would be
      // swallowed this way.
      std::size_t name_start = index + 1, name_position = name_start;
      while (name_position < n &&
             is_valid_name_code_point(input[name_position], name_position == name_start))
        ++name_position;
      // No name follows, as in "://". In lenient mode the ":" becomes an InvalidChar, which
      // ConstructorStringParser accepts as the end of the protocol.
      if (name_position <= name_start) {
        if (!tokenizing_error(name_start, index)) return fail(index);
        continue;
      }
      add(TokenType::Name, name_position, name_start, name_position - name_start);
      continue;
    }
    if (c == '(') {
      int depth = 1;
      const std::size_t regexp_start = index + 1;
      std::size_t regexp_position = regexp_start;
      bool error = false;
      while (regexp_position < n) {
        char32_t rc = input[regexp_position];
        // Groups may hold ASCII only. A leading "?" is refused because the text is later placed
        // inside a capture group of its own, where "?:" or "?=" would change that group's meaning.
        if (rc > 0x7F || (regexp_position == regexp_start && rc == '?')) {
          if (!tokenizing_error(regexp_start, index)) return fail(regexp_position);
          error = true;
          break;
        }
        if (rc == '\\') {
          // An escape is skipped as a pair, so that "\)" does not close the group and "\(" does
          // not open one.
          if (regexp_position == n - 1 || input[regexp_position + 1] > 0x7F) {
            if (!tokenizing_error(regexp_start, index)) return fail(regexp_position);
            error = true;
            break;
          }
          regexp_position += 2;
          continue;
        }
        if (rc == ')') {
          --depth;
          if (depth == 0) {
            ++regexp_position;
            break;
          }
        } else if (rc == '(') {
          ++depth;
          // A nested parenthesis must go on with "?", which rules out plain capture groups.
          // match() pairs names with captures by position, and an additional plain capture would
          // shift the ones after it.
          if (regexp_position == n - 1 || input[regexp_position + 1] != '?') {
            if (!tokenizing_error(regexp_start, index)) return fail(regexp_position);
            error = true;
            break;
          }
        }
        ++regexp_position;
      }
      if (error) continue;
      if (depth != 0) {
        if (!tokenizing_error(regexp_start, index))
          return type_error("unbalanced regular expression group");
        continue;
      }
      // regexp_position is one past the closing parenthesis, hence the - 1. For "(ab)" at index 0
      // the start is 1, the position 4 and the length 2.
      std::size_t regexp_length = regexp_position - regexp_start - 1;
      if (regexp_length == 0) {
        if (!tokenizing_error(regexp_start, index))
          return type_error("empty regular expression group");
        continue;
      }
      add(TokenType::Regexp, regexp_position, regexp_start, regexp_length);
      continue;
    }
    add(TokenType::Char, index + 1, index, 1);
  }
  tokens.push_back(Token{TokenType::End, index, {}});
  return tokens;
}

// ---------------------------------------------------------------------------
// Parts

enum class PartType { FixedText, Regexp, SegmentWildcard, FullWildcard };
// How often a part may occur: once, "?", "*" or "+".
enum class Modifier { None, Optional, ZeroOrMore, OneOrMore };

// One piece of a parsed pattern: fixed text, or a capture group with the text bound to it. Fixed
// text uses only value and modifier. A group has a name that is never empty, which
// generate_pattern_string() relies on when it reads name[0].
struct Part {
  PartType type;
  // Encoded text for FixedText and the expression's source for Regexp. It is empty for both
  // wildcards, whose expression is rebuilt from the options.
  std::u32string value;
  Modifier modifier = Modifier::None;
  // The written name, or a decimal number counted from 0 over the unnamed groups.
  std::u32string name;
  // Text that is matched and repeated together with the group but is left out of what the group
  // captures. The suffix works the same way.
  std::u32string prefix;
  std::u32string suffix;
};

struct Options {
  // The code point a segment wildcard stops at.
  std::u32string delimiter;  // empty or one code point
  // A character that binds to the group after it. With "/" the pattern "/:id?" makes the slash
  // optional along with the segment.
  std::u32string prefix;
  bool ignore_case = false;
};

const Options DEFAULT_OPTIONS{};
// Labels are split at ".", but a dot in front of a group stays fixed text because the prefix is
// empty.
const Options HOSTNAME_OPTIONS{U".", U"", false};
const Options PATHNAME_OPTIONS{U"/", U"/", false};

const std::u32string FULL_WILDCARD = U".*";

// escape() of RegexpTranslator accepts exactly these characters as escapes outside a class. A
// character added here but not there would make each component containing it fail to compile.
std::u32string escape_regexp(std::u32string_view s) {
  std::u32string out;
  for (char32_t c : s) {
    if (std::u32string_view(U".+*?^${}()[]|/\\").find(c) != std::u32string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// Escapes the characters of the pattern grammar, so that text taken literally reads back as the
// same text when the result is parsed as a pattern.
std::u32string escape_pattern(std::u32string_view s) {
  std::u32string out;
  for (char32_t c : s) {
    if (std::u32string_view(U"+*?:{}()\\").find(c) != std::u32string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// Matches lazily up to the delimiter: "[^\/]+?" for paths and "[^\.]+?" for hostnames. With no
// delimiter it is "[^]+?", where the empty negated class stands for any code point; char_class()
// gives it that meaning.
std::u32string segment_wildcard(const Options& o) {
  return U"[^" + escape_regexp(o.delimiter) + U"]+?";
}

std::u32string modifier_string(Modifier m) {
  switch (m) {
    case Modifier::ZeroOrMore:
      return U"*";
    case Modifier::Optional:
      return U"?";
    case Modifier::OneOrMore:
      return U"+";
    case Modifier::None:
      return U"";
  }
  return U"";
}

using EncodingCallback = std::function<Result<std::string>(std::string_view)>;

// Turns a component's pattern into parts. Literal text is encoded here, part by part, so that it
// has the form the URL's own component will have; the expressions inside groups are not passed to
// the encoder.
Result<std::vector<Part>> parse_pattern_string(const std::u32string& input, const Options& options,
                                               const EncodingCallback& encode) {
  auto tokenized = tokenize(input, Policy::Strict);
  if (!tokenized) return std::move(tokenized).take_error();
  const std::vector<Token>& tokens = *tokenized;
  std::vector<Part> parts;
  // Literal text not yet encoded. It is gathered across tokens so that encode sees a whole run
  // instead of single characters.
  std::u32string pending_fixed;
  std::size_t index = 0;
  int next_numeric_name = 0;
  // Compared with written expressions in add_part(), so that a group spelling out the segment
  // wildcard becomes the same part as a plain ":name".
  const std::u32string wildcard = segment_wildcard(options);

  // Takes the next token if it has the wanted type. The pointer stays valid throughout the
  // function, since the token list is not changed after it was built.
  auto try_consume = [&](TokenType type) -> const Token* {
    if (index >= tokens.size() || tokens[index].type != type) return nullptr;
    return &tokens[index++];
  };
  auto try_consume_modifier = [&]() -> const Token* {
    const Token* t = try_consume(TokenType::OtherModifier);
    return t ? t : try_consume(TokenType::Asterisk);
  };
  // After a name a "*" is not a wildcard but is left for try_consume_modifier(): ":id*" repeats
  // the group id, while a "*" on its own matches anything.
  auto try_consume_regexp_or_wildcard = [&](const Token* name) -> const Token* {
    const Token* t = try_consume(TokenType::Regexp);
    if (!name && !t) t = try_consume(TokenType::Asterisk);
    return t;
  };
  auto consume_text = [&]() {
    std::u32string result;
    while (true) {
      const Token* t = try_consume(TokenType::Char);
      if (!t) t = try_consume(TokenType::EscapedChar);
      if (!t) break;
      result += t->value;
    }
    return result;
  };
  auto encode32 = [&](const std::u32string& s) -> Result<std::u32string> {
    auto r = encode(to_utf8(s));
    if (!r) return std::move(r).take_error();
    return to_u32(*r);
  };
  // Has to run before a group is pushed, or the text would end up behind the group it precedes.
  auto add_pending = [&]() -> Result<void> {
    if (pending_fixed.empty()) return {};
    auto encoded = encode32(pending_fixed);
    if (!encoded) return std::move(encoded).take_error();
    pending_fixed.clear();
    // Text the encoding drops altogether (tabs, newlines) leaves no part: an
    // empty one matches nothing more, yet would make the pattern's string
    // write a wildcard after it as a bare '*', which can read back as the
    // modifier of the wildcard before.
    if (encoded->empty()) return {};
    parts.push_back(Part{PartType::FixedText, std::move(*encoded), Modifier::None, {}, {}, {}});
    return {};
  };
  // Adds a group or a braced run of text. Three outcomes are possible: plain text joins
  // pending_fixed, text with a modifier becomes a FixedText part of its own, and a name or
  // expression becomes a capture group.
  auto add_part = [&](const std::u32string& prefix, const Token* name_token,
                      const Token* regexp_or_wildcard, const std::u32string& suffix,
                      const Token* modifier_token) -> Result<void> {
    Modifier modifier = Modifier::None;
    if (modifier_token) {
      if (modifier_token->value == U"?")
        modifier = Modifier::Optional;
      else if (modifier_token->value == U"*")
        modifier = Modifier::ZeroOrMore;
      else if (modifier_token->value == U"+")
        modifier = Modifier::OneOrMore;
    }
    // Braces with neither a group nor a modifier only delimit: "a{b}c" is the fixed text "abc".
    // The suffix is empty in this case, because the first consume_text() already took all the
    // text.
    if (!name_token && !regexp_or_wildcard && modifier == Modifier::None) {
      pending_fixed += prefix;
      return {};
    }
    if (auto r = add_pending(); !r) return r;
    if (!name_token && !regexp_or_wildcard) {
      // "{}?" repeats nothing and leaves no part.
      if (prefix.empty()) return {};
      auto encoded = encode32(prefix);
      if (!encoded) return std::move(encoded).take_error();
      parts.push_back(Part{PartType::FixedText, std::move(*encoded), modifier, {}, {}, {}});
      return {};
    }
    std::u32string regexp_value;
    if (!regexp_or_wildcard)
      regexp_value = wildcard;
    else if (regexp_or_wildcard->type == TokenType::Asterisk)
      regexp_value = FULL_WILDCARD;
    else
      regexp_value = regexp_or_wildcard->value;
    // The two well-known expressions are recognised by their text and stored as wildcards. "(.*)"
    // and "*" therefore give the same part, and neither counts as a regular expression group.
    PartType type = PartType::Regexp;
    if (regexp_value == wildcard) {
      type = PartType::SegmentWildcard;
      regexp_value.clear();
    } else if (regexp_value == FULL_WILDCARD) {
      type = PartType::FullWildcard;
      regexp_value.clear();
    }
    std::u32string name;
    if (name_token)
      name = name_token->value;
    else
      name = to_u32(std::to_string(next_numeric_name++));
    // Names become keys of the result's groups, so they must be unique. Numbers cannot clash with
    // written names, which do not begin with a digit.
    for (const auto& p : parts)
      if (p.type != PartType::FixedText && p.name == name)
        return type_error("duplicate group name " + to_utf8(name));
    // Either string may be empty here, so each encoding callback has to accept empty input.
    auto encoded_prefix = encode32(prefix);
    if (!encoded_prefix) return std::move(encoded_prefix).take_error();
    auto encoded_suffix = encode32(suffix);
    if (!encoded_suffix) return std::move(encoded_suffix).take_error();
    parts.push_back(Part{type, std::move(regexp_value), modifier, std::move(name),
                         std::move(*encoded_prefix), std::move(*encoded_suffix)});
    return {};
  };

  while (index < tokens.size()) {
    // The character is taken before it is known whether a group follows, since it may turn out to
    // be that group's prefix. If no group follows, it is added to the fixed text further down.
    const Token* char_token = try_consume(TokenType::Char);
    const Token* name_token = try_consume(TokenType::Name);
    const Token* regexp_or_wildcard = try_consume_regexp_or_wildcard(name_token);
    if (name_token || regexp_or_wildcard) {
      std::u32string prefix = char_token ? char_token->value : U"";
      // Only the prefix character of the options binds to the group. In "a:id" for a path the "a"
      // stays fixed text, so a modifier on the group does not affect it.
      if (!prefix.empty() && prefix != options.prefix) {
        pending_fixed += prefix;
        prefix.clear();
      }
      if (auto r = add_pending(); !r) return std::move(r).take_error();
      const Token* modifier_token = try_consume_modifier();
      if (auto r = add_part(prefix, name_token, regexp_or_wildcard, U"", modifier_token); !r)
        return std::move(r).take_error();
      continue;
    }
    const Token* fixed = char_token;
    // An escaped character goes straight to the fixed text and does not become a prefix: in
    // "\/:id?" the slash remains required.
    if (!fixed) fixed = try_consume(TokenType::EscapedChar);
    if (fixed) {
      pending_fixed += fixed->value;
      continue;
    }
    // A braced group is read in strict order: text, an optional group, text, the closing brace and
    // then a modifier. A second group or a nested brace therefore ends in the error below.
    if (try_consume(TokenType::Open)) {
      std::u32string prefix = consume_text();
      name_token = try_consume(TokenType::Name);
      regexp_or_wildcard = try_consume_regexp_or_wildcard(name_token);
      std::u32string suffix = consume_text();
      if (!try_consume(TokenType::Close)) return type_error("expected '}'");
      const Token* modifier_token = try_consume_modifier();
      if (auto r = add_part(prefix, name_token, regexp_or_wildcard, suffix, modifier_token); !r)
        return std::move(r).take_error();
      continue;
    }
    if (auto r = add_pending(); !r) return std::move(r).take_error();
    // Whatever no branch above could take ends up here, such as a stray "}" or a modifier with
    // nothing before it. Consuming End moves index past the last token and ends the loop.
    if (!try_consume(TokenType::End)) return type_error("unexpected token");
  }
  return parts;
}

// names gets each group's name; bare_optional whether the group is a bare
// "(...)?", which ECMAScript leaves undefined rather than empty.
std::u32string generate_regexp_body(const std::vector<Part>& parts, const Options& options,
                                    std::vector<std::string>& names,
                                    std::vector<bool>& bare_optional) {
  std::u32string result;
  for (const Part& part : parts) {
    if (part.type == PartType::FixedText) {
      if (part.modifier == Modifier::None)
        result += escape_regexp(part.value);
      else
        result += U"(?:" + escape_regexp(part.value) + U")" + modifier_string(part.modifier);
      continue;
    }
    // names and bare_optional grow together, one entry for each capture group written here. Entry
    // k belongs to capture k + 1 in match().
    names.push_back(to_utf8(part.name));
    bare_optional.push_back(part.modifier == Modifier::Optional && part.prefix.empty() &&
                            part.suffix.empty());
    std::u32string value = part.value;
    if (part.type == PartType::SegmentWildcard)
      value = segment_wildcard(options);
    else if (part.type == PartType::FullWildcard)
      value = FULL_WILDCARD;
    const bool single = part.modifier == Modifier::None || part.modifier == Modifier::Optional;
    // Without a prefix or suffix the modifier can follow directly. For "+" and "*" the repetition
    // goes inside the capture, as in "((?:v)+)"; otherwise the group would hold only its last
    // round.
    if (part.prefix.empty() && part.suffix.empty()) {
      if (single)
        result += U"(" + value + U")" + modifier_string(part.modifier);
      else
        result += U"((?:" + value + U")" + modifier_string(part.modifier) + U")";
      continue;
    }
    // Prefix and suffix stand outside the capture but inside the modifier: for a path "/:id?"
    // becomes "(?:\/([^\/]+?))?", so the group id holds "7" and not "/7".
    if (single) {
      result += U"(?:" + escape_regexp(part.prefix) + U"(" + value + U")" +
                escape_regexp(part.suffix) + U")" + modifier_string(part.modifier);
      continue;
    }
    // A repeated group captures all its rounds with the suffix and prefix between them, but not
    // the first prefix or the last suffix. "/:x+" against "/a/b" gives x the value "a/b".
    result += U"(?:" + escape_regexp(part.prefix) + U"((?:" + value + U")(?:" +
              escape_regexp(part.suffix) + escape_regexp(part.prefix) + U"(?:" + value + U"))*)" +
              escape_regexp(part.suffix) + U")";
    // The expression above needs at least one round, so "*" makes all of it optional.
    if (part.modifier == Modifier::ZeroOrMore) result += U"?";
  }
  return result;
}

// Writes the parts back as a normalised pattern. The braces, escapes and spelled-out wildcards are
// there so that parsing the string again does not join a part to its neighbour.
std::u32string generate_pattern_string(const std::vector<Part>& parts, const Options& options) {
  std::u32string result;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const Part& part = parts[i];
    const Part* previous = i > 0 ? &parts[i - 1] : nullptr;
    const Part* next = i + 1 < parts.size() ? &parts[i + 1] : nullptr;
    if (part.type == PartType::FixedText) {
      if (part.modifier == Modifier::None)
        result += escape_pattern(part.value);
      else {
        result += U'{';
        result += escape_pattern(part.value);
        result += U'}';
        result += modifier_string(part.modifier);
      }
      continue;
    }
    const bool custom_name = !is_ascii_digit(part.name[0]);
    // A suffix, or a prefix other than the default one, can only be written inside braces.
    bool needs_grouping =
        !part.suffix.empty() || (!part.prefix.empty() && part.prefix != options.prefix);
    // A bare ":name" would absorb what comes next. Before the text "b", ":a" is written "{:a}b"
    // because ":ab" is a different name; before an unnamed group it is "{:a}(\d+)", since
    // otherwise the expression would belong to a.
    if (!needs_grouping && custom_name && part.type == PartType::SegmentWildcard &&
        part.modifier == Modifier::None && next && next->prefix.empty() && next->suffix.empty()) {
      if (next->type == PartType::FixedText)
        needs_grouping = !next->value.empty() && is_valid_name_code_point(next->value[0], false);
      else
        needs_grouping = is_ascii_digit(next->name[0]);
    }
    // The fixed text ends in the prefix character, but this group does not own it. "/{:id}" keeps
    // its braces, because "/:id" would read the slash as the group's prefix.
    if (!needs_grouping && part.prefix.empty() && previous &&
        previous->type == PartType::FixedText && !previous->value.empty() &&
        !options.prefix.empty() && previous->value.back() == options.prefix[0])
      needs_grouping = true;
    if (needs_grouping) result += U"{";
    result += escape_pattern(part.prefix);
    if (custom_name) result += U":" + part.name;
    if (part.type == PartType::Regexp) {
      result += U"(" + part.value + U")";
    } else if (part.type == PartType::SegmentWildcard && !custom_name) {
      // With no name to write, the segment wildcard has to be spelled out as its expression.
      result += U"(" + segment_wildcard(options) + U")";
    } else if (part.type == PartType::FullWildcard) {
      // A bare "*" right after a group without a modifier would be read as that group's modifier,
      // so "(.*)" is written there. A named full wildcard also needs the long form, as in
      // ":name(.*)".
      if (!custom_name &&
          (!previous || previous->type == PartType::FixedText ||
           previous->modifier != Modifier::None || needs_grouping || !part.prefix.empty()))
        result += U"*";
      else
        result += U"(" + FULL_WILDCARD + U")";
    }
    // Inside braces a suffix such as "b" would extend the name before it. The backslash ends the
    // name: "{:a\b}".
    if (part.type == PartType::SegmentWildcard && custom_name && !part.suffix.empty() &&
        is_valid_name_code_point(part.suffix[0], false))
      result += U"\\";
    result += escape_pattern(part.suffix);
    if (needs_grouping) result += U"}";
    result += modifier_string(part.modifier);
  }
  return result;
}

// ---------------------------------------------------------------------------
// Regular expressions: the generated expressions (and the groups a pattern
// may hold) follow ECMAScript's syntax in its Unicode-sets mode. They are
// translated to ICU's dialect, which matches by code point as ECMAScript
// does, rejecting what ECMAScript would reject.

std::u32string hex_escape(char32_t c) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::u32string digits;
  // The loop runs at least once, so that 0 yields the digit "0" and not an empty escape.
  do {
    digits.insert(digits.begin(), static_cast<char32_t>(HEX[c & 0xF]));
    c >>= 4;
  } while (c);
  return U"\\x{" + digits + U"}";
}

// Rewrites one expression in a single pass with the cursor i_, and gives nullopt for syntax it
// rejects. An instance serves one run() only, because the cursor is not reset.
class RegexpTranslator {
 public:
  explicit RegexpTranslator(const std::u32string& source) : s_(source) {}

  std::optional<std::u32string> run() {
    std::u32string out;
    // after_atom tells whether a quantifier may follow. It starts false and is false again after
    // "(", "|", an assertion or another quantifier.
    bool after_atom = false, after_quantifier = false;
    while (i_ < s_.size()) {
      char32_t c = s_[i_];
      bool atom = true, quantifier = false;
      if (c == '\\') {
        auto e = escape(false);
        if (!e) return std::nullopt;
        out += *e;
        // Word boundaries are assertions and match no text, so they cannot be repeated. The test
        // looks at the translated text that escape() returns.
        if (*e == U"\\b" || *e == U"\\B") atom = false;
      } else if (c == '[') {
        auto cls = char_class();
        if (!cls) return std::nullopt;
        out += *cls;
      } else if (c == '.') {
        // ECMAScript's "." excludes just these four line terminators. ICU's own "." also stops at
        // others such as U+0085, so the set is written out.
        out += U"[^\\n\\r\\x{2028}\\x{2029}]";
        ++i_;
      } else if (c == '$') {
        // In ICU "$" also matches before a line terminator at the end of the text, while "\z"
        // matches at the very end only.
        out += U"\\z";
        atom = false;
        ++i_;
      } else if (c == '^') {
        out += U"^";
        atom = false;
        ++i_;
      } else if (c == '(') {
        ++i_;
        if (i_ < s_.size() && s_[i_] == '?') {
          std::u32string_view rest = std::u32string_view(s_).substr(i_);
          if (rest.substr(0, 2) == U"?:" || rest.substr(0, 2) == U"?=" ||
              rest.substr(0, 2) == U"?!") {
            out += U"(" + std::u32string(rest.substr(0, 2));
            i_ += 2;
          } else if (rest.substr(0, 3) == U"?<=" || rest.substr(0, 3) == U"?<!") {
            out += U"(" + std::u32string(rest.substr(0, 3));
            i_ += 3;
          } else if (rest.substr(0, 2) == U"?<") {
            // Tested after "?<=" and "?<!", which begin with the same two characters and would
            // otherwise be taken for a malformed group name.
            std::size_t j = i_ + 2;
            while (j < s_.size() && s_[j] != '>' && is_valid_name_code_point(s_[j], j == i_ + 2))
              ++j;
            if (j == i_ + 2 || j >= s_.size() || s_[j] != '>') return std::nullopt;
            out += U"(?<" + s_.substr(i_ + 2, j - i_ - 2) + U">";
            i_ = j + 1;
          } else {
            return std::nullopt;
          }
        } else {
          out += U"(";
        }
        atom = false;
      } else if (c == ')' || c == '|') {
        out += c;
        ++i_;
        // A closed group can be repeated, while an alternative that has only just begun cannot:
        // "(a)*" passes and "a|*" fails.
        atom = c == ')';
      } else if (c == '*' || c == '+' || c == '?' || c == '{') {
        if (!after_atom) return std::nullopt;
        if (c == '{') {
          std::size_t j = i_ + 1;
          std::size_t digits = 0;
          while (j < s_.size() && is_ascii_digit(s_[j])) ++j, ++digits;
          // At least one digit has to follow the brace, so "{,3}" is refused along with a literal
          // "{".
          if (digits == 0) return std::nullopt;
          if (j < s_.size() && s_[j] == ',') {
            ++j;
            while (j < s_.size() && is_ascii_digit(s_[j])) ++j;
          }
          if (j >= s_.size() || s_[j] != '}') return std::nullopt;
          out += s_.substr(i_, j + 1 - i_);
          i_ = j + 1;
        } else {
          out += c;
          ++i_;
        }
        // A "?" right after a quantifier makes it lazy and is taken here, before the loop could
        // see it as a second quantifier.
        if (i_ < s_.size() && s_[i_] == '?') {
          out += U"?";
          ++i_;
        }
        // A further quantifier now fails the after_atom test. That refuses "a++", which ICU would
        // accept as a possessive quantifier but ECMAScript does not allow.
        atom = false;
        quantifier = true;
      } else if (c == '}' || c == ']') {
        // A closing brace or bracket without its opening one is a syntax error in the Unicode
        // modes and must be escaped.
        return std::nullopt;
      } else {
        out += literal(c);
        ++i_;
      }
      if (quantifier && after_quantifier) return std::nullopt;
      after_atom = atom;
      after_quantifier = quantifier;
    }
    return out;
  }

 private:
  // ASCII punctuation gets a backslash, so ICU cannot read it as syntax either outside or inside a
  // class. Letters and digits stay bare, as a backslash would turn them into escapes such as "\d"
  // or "\1".
  static std::u32string literal(char32_t c) {
    if (c < 0x80 && !is_ascii_alpha(c) && !is_ascii_digit(c) && c != ' ')
      return U"\\" + std::u32string(1, c);
    return std::u32string(1, c);
  }

  // Reads exactly count digits. The cursor moves only on success, so a failed call leaves i_ at
  // the first digit.
  std::optional<char32_t> hex_digits(std::size_t count) {
    if (i_ + count > s_.size()) return std::nullopt;
    char32_t v = 0;
    for (std::size_t k = 0; k < count; ++k) {
      char32_t h = s_[i_ + k];
      if (!is_ascii_hex(h)) return std::nullopt;
      // Setting bit 0x20 lowers the case of a letter: "F" becomes "f", which gives 15. "1F" thus
      // yields 1 * 16 + 15 = 31.
      v = v * 16 + static_cast<char32_t>(is_ascii_digit(h) ? h - '0' : (h | 0x20) - 'a' + 10);
    }
    i_ += count;
    return v;
  }

  // At a backslash; translates one escape.
  std::optional<std::u32string> escape(bool in_class) {
    // The cursor is on the backslash at entry and ends up after the whole escape. in_class selects
    // the rules of a character class, where some escapes mean something else or are errors.
    ++i_;
    if (i_ >= s_.size()) return std::nullopt;
    const char32_t e = s_[i_++];
    switch (e) {
      case 'd':
        // ICU's "\d" matches decimal digits of all scripts, ECMAScript's only the ASCII ones. The
        // same holds for the word class below, hence the explicit sets.
        return U"[0-9]";
      case 'D':
        return U"[^0-9]";
      case 'w':
        return U"[A-Za-z0-9_]";
      case 'W':
        return U"[^A-Za-z0-9_]";
      case 's':
        return U"\\s";
      case 'S':
        return U"\\S";
      case 'b':
        // In a class "\b" is the backspace character U+0008, elsewhere a word boundary.
        return in_class ? U"\\x{8}" : U"\\b";
      case 'B':
        if (in_class) return std::nullopt;
        return U"\\B";
      case 'f':
        return U"\\f";
      case 'n':
        return U"\\n";
      case 'r':
        return U"\\r";
      case 't':
        return U"\\t";
      case 'v':
        return U"\\x{B}";
      case 'c':
        // The remainder maps both cases to the same control character: "J" is 74 and "j" is 106,
        // and both give 10, a line feed.
        if (i_ < s_.size() && is_ascii_alpha(s_[i_])) return hex_escape(s_[i_++] % 32);
        return std::nullopt;
      case 'x': {
        auto v = hex_digits(2);
        if (!v) return std::nullopt;
        return hex_escape(*v);
      }
      case 'u': {
        char32_t v;
        if (i_ < s_.size() && s_[i_] == '{') {
          std::size_t j = i_ + 1;
          v = 0;
          while (j < s_.size() && is_ascii_hex(s_[j])) {
            v = v * 16 + static_cast<char32_t>(is_ascii_digit(s_[j]) ? s_[j] - '0'
                                                                     : (s_[j] | 0x20) - 'a' + 10);
            // Checked after each digit, which also keeps v from overflowing: at most 0x10FFFF * 16
            // + 15 is computed, and that fits in 32 bits.
            if (v > 0x10FFFF) return std::nullopt;
            ++j;
          }
          if (j == i_ + 1 || j >= s_.size() || s_[j] != '}') return std::nullopt;
          i_ = j + 1;
        } else {
          auto h = hex_digits(4);
          if (!h) return std::nullopt;
          v = *h;
          if (v >= 0xD800 && v <= 0xDBFF && i_ + 1 < s_.size() && s_[i_] == '\\' &&
              s_[i_ + 1] == 'u') {
            // If no low surrogate follows, the cursor goes back so that the second escape is
            // translated on its own.
            std::size_t save = i_;
            i_ += 2;
            auto low = hex_digits(4);
            if (low && *low >= 0xDC00 && *low <= 0xDFFF)
              v = 0x10000 + ((v - 0xD800) << 10) + (*low - 0xDC00);
            else
              i_ = save;
          }
        }
        return hex_escape(v);
      }
      case 'p':
      case 'P': {
        // The property's name is copied as written, and an unknown one is left for ICU to refuse
        // when it compiles the expression. Only missing or empty braces are caught here.
        if (i_ >= s_.size() || s_[i_] != '{') return std::nullopt;
        std::size_t close = s_.find('}', i_);
        if (close == std::u32string::npos || close == i_ + 1) return std::nullopt;
        std::u32string body = s_.substr(i_, close + 1 - i_);
        i_ = close + 1;
        return U"\\" + std::u32string(1, e) + body;
      }
      case 'k': {
        if (in_class || i_ >= s_.size() || s_[i_] != '<') return std::nullopt;
        std::size_t close = s_.find('>', i_);
        if (close == std::u32string::npos || close == i_ + 1) return std::nullopt;
        std::u32string body = s_.substr(i_, close + 1 - i_);
        i_ = close + 1;
        return U"\\k" + body;
      }
      case '0':
        // A digit after "\0" would make it an old octal escape, which the Unicode modes do not
        // allow.
        if (i_ < s_.size() && is_ascii_digit(s_[i_])) return std::nullopt;
        return U"\\x{0}";
      default:
        break;
    }
    // A back reference takes all the digits that follow, so "\12" means group 12. The number is
    // copied unchanged and therefore counts captures over the component's whole expression, not
    // just within the written group.
    if (e >= '1' && e <= '9') {
      if (in_class) return std::nullopt;
      std::u32string ref = U"\\" + std::u32string(1, e);
      while (i_ < s_.size() && is_ascii_digit(s_[i_])) ref += s_[i_++];
      return ref;
    }
    // Outside a class only syntax characters and "/" may be escaped. Inside one, the next test
    // adds the punctuation that Unicode-sets mode reserves.
    if (std::u32string_view(U"^$\\.*+?()[]{}|/").find(e) != std::u32string_view::npos)
      return literal(e);
    if (in_class && std::u32string_view(U"-&!#%,:;<=>@`~").find(e) != std::u32string_view::npos)
      return literal(e);
    // Unknown escapes are errors and are not passed on, because ICU gives some of them a meaning
    // of its own, such as "\a".
    return std::nullopt;
  }

  // At '['; translates a class with nested classes and the && and --
  // operators of the Unicode-sets mode.
  std::optional<std::u32string> char_class() {
    ++i_;
    bool negated = false;
    if (i_ < s_.size() && s_[i_] == '^') {
      negated = true;
      ++i_;
    }
    std::vector<std::u32string> items;  // operands and operators in order
    // Runs parallel to items: true where the operand is a set already, false for a character, a
    // range or an operator.
    std::vector<bool> is_set;
    bool has_operator = false;
    while (true) {
      if (i_ >= s_.size()) return std::nullopt;
      char32_t c = s_[i_];
      if (c == ']') {
        ++i_;
        break;
      }
      std::u32string_view two = std::u32string_view(s_).substr(i_, 2);
      if (two == U"&&" || two == U"--") {
        // An operator needs an operand on its left, so a class cannot begin with one.
        if (items.empty()) return std::nullopt;
        items.emplace_back(two);
        is_set.push_back(false);
        has_operator = true;
        i_ += 2;
        continue;
      }
      std::u32string operand;
      bool set = false;
      if (c == '[') {
        auto nested = char_class();
        if (!nested) return std::nullopt;
        operand = *nested;
        set = true;
      } else {
        auto single = class_atom();
        if (!single) return std::nullopt;
        operand = single->first;
        set = single->second;
        // A range a-b.
        if (!set && i_ + 1 < s_.size() && s_[i_] == '-' && s_[i_ + 1] != '-' && s_[i_ + 1] != ']') {
          // Steps over the "-" of the range. The test before it leaves "--" to the operator
          // branch, and a "-" right before "]" is refused by class_atom() in the next round, so
          // "[a-]" has to be written "[a\-]".
          ++i_;
          auto high = class_atom();
          // The upper end must be a single character: "[a-\d]" is refused.
          if (!high || high->second) return std::nullopt;
          operand += U"-" + high->first;
        }
      }
      items.push_back(std::move(operand));
      is_set.push_back(set);
    }
    // "[]" matches nothing and "[^]" matches any code point, both written as full ranges. The
    // second is what a segment wildcard without a delimiter becomes.
    if (items.empty()) return negated ? U"[\\x{0}-\\x{10FFFF}]" : U"[^\\x{0}-\\x{10FFFF}]";
    std::u32string out = negated ? U"[^" : U"[";
    for (std::size_t k = 0; k < items.size(); ++k) {
      // The text alone identifies an operator, since literal() puts a backslash before "&" and "-"
      // and no operand can equal "&&" or "--".
      const bool op = items[k] == U"&&" || items[k] == U"--";
      // Operands of a set operator have to be sets themselves, so lone characters and ranges get
      // brackets: "[\w--a]" becomes "[[A-Za-z0-9_]--[a]]".
      if (has_operator && !op && !is_set[k])
        out += U"[" + items[k] + U"]";
      else
        out += items[k];
    }
    out += U"]";
    return out;
  }

  // One class member that is not a nested class: (text, whether it is a set).
  std::optional<std::pair<std::u32string, bool>> class_atom() {
    char32_t c = s_[i_];
    if (c == '\\') {
      if (i_ + 1 < s_.size() && s_[i_ + 1] == 'q')
        return std::nullopt;  // string literals are not supported
      auto e = escape(true);
      if (!e) return std::nullopt;
      // Tells a set from a single character by how the translation begins. Sets cannot be the end
      // of a range and need no further brackets beside an operator.
      bool set = (*e)[0] == '[' || *e == U"\\s" || *e == U"\\S" ||
                 (e->size() > 1 && ((*e)[1] == 'p' || (*e)[1] == 'P'));
      return std::make_pair(*e, set);
    }
    // Characters that must be escaped inside a class in this mode.
    if (std::u32string_view(U"()[]{}/-|").find(c) != std::u32string_view::npos) return std::nullopt;
    ++i_;
    return std::make_pair(literal(c), false);
  }

  // Only a reference, so the source string has to outlive the translator. compile_component()
  // keeps it in a local variable for that purpose.
  const std::u32string& s_;
  // Index of the next code point to translate, shared by run() and the helpers, each of which
  // leaves it after what it consumed.
  std::size_t i_ = 0;
};

}  // namespace

// ---------------------------------------------------------------------------
// Components

// In the engine's units of 10,000 steps: about 15 ms of work on "**b"
// against a long failing address, and under 100 ms on the worst nestings
// found. Creating a pattern matches its protocol against the six special
// schemes, twice for a constructor string, so its bound is twelve of these.
constexpr int32_t MATCH_STEP_LIMIT = 100;

// One compiled component. It is filled in by compile_component() and then handed out as const.
struct UrlPattern::Component {
  // The normalised pattern, not the text the caller gave.
  std::string pattern_string;
  // Group names in the order of their captures, as long as bare_optional.
  std::vector<std::string> names;
  // ECMAScript rejects an empty iteration of an optional group, so a bare
  // "(...)?" never captures empty text: it is left undefined. ICU keeps the
  // empty capture, which is mapped back here.
  std::vector<bool> bare_optional;
  // match() creates a new matcher from it on each call, so no state carries over from one match to
  // the next.
  std::unique_ptr<icu::RegexPattern> regexp;
  bool has_regexp_groups = false;

  // Matches the whole input; on success fills the groups when asked.
  bool match(std::string_view input, UrlPatternComponentResult* result) const {
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(
        icu::StringPiece(input.data(), static_cast<int32_t>(input.size())));
    UErrorCode status = U_ZERO_ERROR;
    // The matcher refers to text and does not copy it, so text must stay alive and unchanged until
    // the groups have been read.
    std::unique_ptr<icu::RegexMatcher> matcher(regexp->matcher(text, status));
    if (U_FAILURE(status)) return false;
    // Nested wildcards ("**", "(.*)+") can backtrack exponentially on a
    // hostile address; a match that runs out of its step budget (a fraction
    // of a second) counts as no match rather than stalling the caller.
    matcher->setTimeLimit(MATCH_STEP_LIMIT, status);
    // matches() has to cover the whole input, which is why the generated expressions carry no
    // anchors.
    bool matched = matcher->matches(status);
    // Running out of the step budget arrives here as a failing status and is treated like a
    // mismatch.
    if (U_FAILURE(status) || !matched) return false;
    if (result) {
      result->input = std::string(input);
      result->groups.clear();
      for (std::size_t k = 0; k < names.size(); ++k) {
        // Capture 0 is the whole match, so names[0] belongs to capture 1.
        int32_t group = static_cast<int32_t>(k + 1);
        std::optional<std::string> value;
        // A start of -1 means the group took no part in the match. Its value then stays nullopt,
        // which differs from a group that captured empty text.
        if (group <= matcher->groupCount() && matcher->start(group, status) >= 0) {
          std::string utf8;
          matcher->group(group, status).toUTF8String(utf8);
          if (!utf8.empty() || !bare_optional[k]) value = std::move(utf8);
        }
        // Each name gets an entry, even when its value is nullopt, so a caller can find all the
        // pattern's groups in the map.
        result->groups[names[k]] = std::move(value);
      }
    }
    return true;
  }
};

namespace {

using Component = UrlPattern::Component;

// Compiles one component. The expression and the normalised string are both generated from the
// same parts, so they describe the same pattern. Syntax can fail at three points: while parsing
// parts, while translating, and when ICU compiles the result.
Result<std::shared_ptr<const Component>> compile_component(std::string_view input,
                                                           const EncodingCallback& encode,
                                                           const Options& options) {
  auto parts = parse_pattern_string(to_u32(input), options, encode);
  if (!parts) return std::move(parts).take_error();
  auto component = std::make_shared<Component>();
  std::u32string body =
      generate_regexp_body(*parts, options, component->names, component->bare_optional);
  auto translated = RegexpTranslator(body).run();
  if (!translated)
    return type_error("invalid regular expression in \"" + std::string(input) + "\"");
  UErrorCode status = U_ZERO_ERROR;
  UParseError parse_error;
  icu::UnicodeString pattern =
      icu::UnicodeString::fromUTF32(reinterpret_cast<const UChar32*>(translated->data()),
                                    static_cast<int32_t>(translated->size()));
  component->regexp.reset(icu::RegexPattern::compile(
      pattern, options.ignore_case ? UREGEX_CASE_INSENSITIVE : 0, parse_error, status));
  if (U_FAILURE(status) || !component->regexp)
    return type_error("invalid regular expression in \"" + std::string(input) + "\"");
  component->pattern_string = to_utf8(generate_pattern_string(*parts, options));
  // Wildcards do not count, not even one written as "(.*)", because the parser has already stored
  // it as FullWildcard.
  for (const auto& p : *parts)
    component->has_regexp_groups = component->has_regexp_groups || p.type == PartType::Regexp;
  return std::shared_ptr<const Component>(std::move(component));
}

// Asks whether the protocol pattern can match a special scheme, not whether its text is one.
// "http{s}?" and "*" both qualify.
bool matches_special_scheme(const Component& protocol) {
  for (const char* scheme : {"ftp", "file", "http", "https", "ws", "wss"})
    if (protocol.match(scheme, nullptr)) return true;
  return false;
}

// ---------------------------------------------------------------------------
// Canonicalisation of component values

Result<std::string> canonicalize_protocol(std::string_view value) {
  // Empty text has to pass without being parsed, since the empty prefixes and suffixes of groups
  // come through this callback as well.
  if (value.empty()) return std::string();
  // A made-up authority turns the text into a complete URL, so the URL parser checks the scheme
  // and lowers its case: "HTTPS" comes back as "https".
  auto parsed = url::parse(std::string(value) + "://dummy.test");
  if (!parsed) return type_error("invalid protocol \"" + std::string(value) + "\"");
  return parsed->scheme;
}

Result<std::string> canonicalize_username(std::string_view value) {
  return percent_encode(value, EncodeSet::Userinfo);
}

Result<std::string> canonicalize_password(std::string_view value) {
  return percent_encode(value, EncodeSet::Userinfo);
}

// A record to run the host states on. Its scheme is special, so a hostname is treated as a domain
// or IPv4 address and not as an opaque host.
Url dummy_special_url() {
  Url u;
  u.scheme = "https";
  u.host = "dummy.invalid";
  u.path = "/";
  return u;
}

Result<std::string> canonicalize_hostname(std::string_view value) {
  if (value.empty()) return std::string();
  Url dummy = dummy_special_url();
  if (!parse_with_override(value, dummy, State::Hostname))
    return type_error("invalid hostname \"" + std::string(value) + "\"");
  return dummy.host.value_or("");
}

// A pattern may split an address into pieces that are not valid IPv6 by themselves, so only the
// characters are checked and letters lowered: "[2001:DB8::1]" gives "[2001:db8::1]".
Result<std::string> canonicalize_ipv6_hostname(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (!is_ascii_hex(static_cast<unsigned char>(c)) && c != '[' && c != ']' && c != ':')
      return type_error("invalid IPv6 hostname \"" + std::string(value) + "\"");
    out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return out;
}

Result<std::string> canonicalize_port(std::string_view value,
                                      std::optional<std::string_view> protocol = std::nullopt) {
  if (value.empty()) return std::string();
  Url dummy;
  // With a scheme in the record, that scheme's default port is dropped: "443" with "https" gives
  // an empty string. Without a protocol the number is kept.
  if (protocol) dummy.scheme = std::string(*protocol);
  if (!parse_with_override(value, dummy, State::Port))
    return type_error("invalid port \"" + std::string(value) + "\"");
  return dummy.port_view();
}

Result<std::string> canonicalize_pathname(std::string_view value) {
  if (value.empty()) return std::string();
  const bool leading_slash = value[0] == '/';
  // Text that does not start with a slash may be the middle of a path. The "/-" in front stops the
  // parser from adding a slash of its own or resolving a leading ".." as a dot segment; "foo" runs
  // as "/-foo" and loses the two characters again.
  std::string modified = leading_slash ? std::string() : std::string("/-");
  modified += value;
  Url dummy;
  if (!parse_with_override(modified, dummy, State::PathStart))
    return type_error("invalid pathname \"" + std::string(value) + "\"");
  std::string result = dummy.path;
  // Dot segments can remove the added characters: "a/../.." leaves only "/". The minimum keeps
  // substr() within the string, and the result is then empty.
  if (!leading_slash) result = result.substr(std::min<std::size_t>(2, result.size()));
  return result;
}

Result<std::string> canonicalize_opaque_pathname(std::string_view value) {
  if (value.empty()) return std::string();
  Url dummy;
  dummy.opaque_path = true;
  if (!parse_with_override(value, dummy, State::OpaquePath))
    return type_error("invalid pathname \"" + std::string(value) + "\"");
  return dummy.path;
}

Result<std::string> canonicalize_search(std::string_view value) {
  if (value.empty()) return std::string();
  Url dummy;
  // The Query state appends to the record's query, so it has to be present and empty beforehand.
  // canonicalize_hash() prepares the fragment in the same way.
  dummy.query = "";
  if (!parse_with_override(value, dummy, State::Query))
    return type_error("invalid search \"" + std::string(value) + "\"");
  return dummy.query.value_or("");
}

Result<std::string> canonicalize_hash(std::string_view value) {
  if (value.empty()) return std::string();
  Url dummy;
  dummy.fragment = "";
  if (!parse_with_override(value, dummy, State::Fragment))
    return type_error("invalid hash \"" + std::string(value) + "\"");
  return dummy.fragment.value_or("");
}

// ---------------------------------------------------------------------------
// Processing of an init record

enum class InitType { Pattern, Url };

// Base URL text is literal. In a pattern its special characters need escaping, so that a base path
// "/a+b" becomes "/a\+b" and matches a plus sign.
std::string process_base_url_string(std::string_view input, InitType type) {
  if (type != InitType::Pattern) return std::string(input);
  return to_utf8(escape_pattern(to_u32(input)));
}

// In a pattern the leading slash may also be escaped or stand first in braces, so "\/a" and "{/a}"
// are absolute as well.
bool is_absolute_pathname(std::string_view input, InitType type) {
  if (input.empty()) return false;
  if (input[0] == '/') return true;
  if (type == InitType::Url) return false;
  if (input.size() < 2) return false;
  return (input[0] == '\\' || input[0] == '{') && input[1] == '/';
}

// Merges an init record with its base URL. For a pattern the values are only trimmed and copied,
// because compile_component() encodes them later, and absent ones stay nullopt. For a URL the
// values are canonicalised here and absent ones end up as empty strings.
Result<UrlPatternInit> process_init(const UrlPatternInit& init, InitType type) {
  UrlPatternInit result;
  if (type == InitType::Url) {
    // Ensures that each component has a value in the result, which exec() relies on when it
    // dereferences them.
    result.protocol = result.username = result.password = result.hostname = result.port =
        result.pathname = result.search = result.hash = std::string();
  }
  std::optional<Url> base_url;
  if (init.base_url) {
    base_url = url::parse(*init.base_url);
    if (!base_url) return type_error("invalid base URL \"" + *init.base_url + "\"");
    const Url& b = *base_url;
    // A component comes from the base only if the init sets neither it nor one that ranks before
    // it. An init with just a pathname inherits protocol, hostname and port, but not search or
    // hash.
    if (!init.protocol) result.protocol = process_base_url_string(b.scheme, type);
    // Credentials of the base are not taken into a pattern. They stay unset there, and create()
    // turns them into wildcards.
    if (type != InitType::Pattern && !init.protocol && !init.hostname && !init.port &&
        !init.username)
      result.username = process_base_url_string(b.username, type);
    if (type != InitType::Pattern && !init.protocol && !init.hostname && !init.port &&
        !init.username && !init.password)
      result.password = process_base_url_string(b.password, type);
    if (!init.protocol && !init.hostname)
      result.hostname = process_base_url_string(b.host.value_or(""), type);
    if (!init.protocol && !init.hostname && !init.port) result.port = b.port_view();
    if (!init.protocol && !init.hostname && !init.port && !init.pathname)
      result.pathname = process_base_url_string(b.path, type);
    if (!init.protocol && !init.hostname && !init.port && !init.pathname && !init.search)
      result.search = process_base_url_string(b.query.value_or(""), type);
    if (!init.protocol && !init.hostname && !init.port && !init.pathname && !init.search &&
        !init.hash)
      result.hash = process_base_url_string(b.fragment.value_or(""), type);
  }
  auto apply = [&](std::optional<std::string>& slot,
                   const Result<std::string>& value) -> Result<void> {
    if (!value) return err(value.error());
    slot = *value;
    return {};
  };
  const bool pattern = type == InitType::Pattern;
  if (init.protocol) {
    std::string_view v = *init.protocol;
    // The ":" is accepted because script-facing protocol values carry it, as protocol_view() does.
    // One leading "?" and "#" are dropped from search and hash below.
    if (!v.empty() && v.back() == ':') v.remove_suffix(1);
    if (auto r = apply(result.protocol,
                       pattern ? Result<std::string>(std::string(v)) : canonicalize_protocol(v));
        !r)
      return std::move(r).take_error();
  }
  if (init.username) {
    if (auto r = apply(result.username, pattern ? Result<std::string>(*init.username)
                                                : canonicalize_username(*init.username));
        !r)
      return std::move(r).take_error();
  }
  if (init.password) {
    if (auto r = apply(result.password, pattern ? Result<std::string>(*init.password)
                                                : canonicalize_password(*init.password));
        !r)
      return std::move(r).take_error();
  }
  if (init.hostname) {
    if (auto r = apply(result.hostname, pattern ? Result<std::string>(*init.hostname)
                                                : canonicalize_hostname(*init.hostname));
        !r)
      return std::move(r).take_error();
  }
  // Read only after the protocol has been settled, whether from the init or the base, because the
  // port and pathname steps depend on it.
  const std::string protocol = result.protocol.value_or("");
  if (init.port) {
    if (auto r = apply(result.port, pattern ? Result<std::string>(*init.port)
                                            : canonicalize_port(*init.port, protocol));
        !r)
      return std::move(r).take_error();
  }
  if (init.pathname) {
    std::string pathname = *init.pathname;
    // A relative pathname is resolved against the base's directory: "c" with the base path "/a/b"
    // gives "/a/c". Opaque base paths have no directories and are left out.
    if (base_url && !base_url->opaque_path && !is_absolute_pathname(pathname, type)) {
      std::string base_path = process_base_url_string(base_url->path, type);
      auto slash = base_path.rfind('/');
      if (slash != std::string::npos) pathname = base_path.substr(0, slash + 1) + pathname;
    }
    Result<std::string> value = std::string(pathname);
    if (!pattern) {
      // A missing protocol is treated like a special one, so the pathname is handled as a list of
      // segments.
      if (protocol.empty() || is_special_scheme(protocol))
        value = canonicalize_pathname(pathname);
      else
        value = canonicalize_opaque_pathname(pathname);
    }
    if (auto r = apply(result.pathname, value); !r) return std::move(r).take_error();
  }
  if (init.search) {
    std::string_view v = *init.search;
    if (!v.empty() && v[0] == '?') v.remove_prefix(1);
    if (auto r = apply(result.search,
                       pattern ? Result<std::string>(std::string(v)) : canonicalize_search(v));
        !r)
      return std::move(r).take_error();
  }
  if (init.hash) {
    std::string_view v = *init.hash;
    if (!v.empty() && v[0] == '#') v.remove_prefix(1);
    if (auto r = apply(result.hash,
                       pattern ? Result<std::string>(std::string(v)) : canonicalize_hash(v));
        !r)
      return std::move(r).take_error();
  }
  return result;
}

// Selects the hostname's encoder. The bracket may also follow an opening brace or a backslash, as
// in "{[" or "\[".
bool hostname_is_ipv6(std::string_view s) {
  if (s.size() < 2) return false;
  return s[0] == '[' || ((s[0] == '{' || s[0] == '\\') && s[1] == '[');
}

// ---------------------------------------------------------------------------
// Constructor string parser

class ConstructorStringParser {
 public:
  // Components in the order in which they appear in a URL. Authority is not one of them: it is a
  // look-ahead that decides whether the text after the slashes starts with a username or with the
  // hostname.
  enum class St {
    Init,
    Protocol,
    Authority,
    Username,
    Password,
    Hostname,
    Port,
    Pathname,
    Search,
    Hash,
    Done
  };

  ConstructorStringParser(std::u32string input, std::vector<Token> tokens)
      : input_(std::move(input)), tokens_(std::move(tokens)) {}

  // Walks the tokens and cuts the input where a delimiter ends a component. Where the meaning
  // depends on a later token, the parser scans ahead, then rewinds to the component's start and
  // reads it again in the right state.
  Result<UrlPatternInit> run() {
    while (token_index_ < tokens_.size()) {
      // The default step. change_state() and the rewinds position the cursor themselves and set
      // this to 0, so that the addition at the end of the loop does not skip a token.
      token_increment_ = 1;
      if (tokens_[token_index_].type == TokenType::End) {
        // The end came without a protocol, so the string is relative. Its first token decides
        // whether it is a hash, a search or a pathname.
        if (state_ == St::Init) {
          rewind();
          if (is_hash_prefix())
            change_state(St::Hash, 1);
          else if (is_search_prefix())
            change_state(St::Search, 1);
          else
            change_state(St::Pathname, 0);
          token_index_ += token_increment_;
          continue;
        }
        // No "@" and no delimiter turned up, so all of the text is the hostname and is read again
        // as such.
        if (state_ == St::Authority) {
          rewind_and_set(St::Hostname);
          token_index_ += token_increment_;
          continue;
        }
        // Moving to Done stores the last component; End's index is the input's length, so the
        // slice reaches the end.
        change_state(St::Done, 0);
        break;
      }
      if (tokens_[token_index_].type == TokenType::Open) {
        ++group_depth_;
        token_index_ += token_increment_;
        continue;
      }
      // Delimiters inside braces belong to the component and do not end it. The closing brace
      // itself goes on to the switch, where it matches no delimiter.
      if (group_depth_ > 0) {
        if (tokens_[token_index_].type == TokenType::Close) {
          --group_depth_;
        } else {
          token_index_ += token_increment_;
          continue;
        }
      }
      switch (state_) {
        case St::Init:
          // Finding the ":" proves that a protocol exists. The second pass in the Protocol state
          // stops at the same token and stores the text.
          if (is_protocol_suffix()) rewind_and_set(St::Protocol);
          break;
        case St::Protocol:
          if (is_protocol_suffix()) {
            // Must come before change_state(), which moves component_start_ and so loses the
            // protocol's text. The answer also decides the default pathname later on.
            if (auto r = compute_protocol_matches_special_scheme(); !r)
              return std::move(r).take_error();
            St next = St::Pathname;
            std::size_t skip = 1;
            // Skips ":" and both slashes. Without slashes a special scheme still has an authority,
            // while any other one goes on with a pathname.
            if (next_is_authority_slashes()) {
              next = St::Authority;
              skip = 3;
            } else if (protocol_matches_special_scheme_) {
              next = St::Authority;
            }
            change_state(next, skip);
          }
          break;
        case St::Authority:
          // An "@" means that credentials come first. A "/", "?" or "#" seen before one means
          // there are none.
          if (is_identity_terminator())
            rewind_and_set(St::Username);
          else if (is_pathname_start() || is_search_prefix() || is_hash_prefix())
            rewind_and_set(St::Hostname);
          break;
        case St::Username:
          if (is_password_prefix())
            change_state(St::Password, 1);
          else if (is_identity_terminator())
            change_state(St::Hostname, 1);
          break;
        case St::Password:
          if (is_identity_terminator()) change_state(St::Hostname, 1);
          break;
        case St::Hostname:
          // Colons within the brackets of an IPv6 address do not start a port.
          if (is_ipv6_open())
            ++ipv6_bracket_depth_;
          else if (is_ipv6_close())
            --ipv6_bracket_depth_;
          else if (is_port_prefix() && ipv6_bracket_depth_ == 0)
            change_state(St::Port, 1);
          else if (is_pathname_start())
            change_state(St::Pathname, 0);
          else if (is_search_prefix())
            change_state(St::Search, 1);
          else if (is_hash_prefix())
            change_state(St::Hash, 1);
          break;
        case St::Port:
          // The slash is part of the pathname, so nothing is skipped; "?" and "#" are only
          // separators and are stepped over.
          if (is_pathname_start())
            change_state(St::Pathname, 0);
          else if (is_search_prefix())
            change_state(St::Search, 1);
          else if (is_hash_prefix())
            change_state(St::Hash, 1);
          break;
        case St::Pathname:
          if (is_search_prefix())
            change_state(St::Search, 1);
          else if (is_hash_prefix())
            change_state(St::Hash, 1);
          break;
        case St::Search:
          if (is_hash_prefix()) change_state(St::Hash, 1);
          break;
        case St::Hash:
        case St::Done:
          break;
      }
      token_index_ += token_increment_;
    }
    // A hostname without a port means the default port. If this stayed unset, create() would
    // replace it with a wildcard that matches any port.
    if (result_.hostname && !result_.port) result_.port = "";
    return result_;
  }

 private:
  std::optional<std::string>* slot(St s) {
    switch (s) {
      case St::Protocol:
        return &result_.protocol;
      case St::Username:
        return &result_.username;
      case St::Password:
        return &result_.password;
      case St::Hostname:
        return &result_.hostname;
      case St::Port:
        return &result_.port;
      case St::Pathname:
        return &result_.pathname;
      case St::Search:
        return &result_.search;
      case St::Hash:
        return &result_.hash;
      // Init, Authority and Done have no component to store.
      default:
        return nullptr;
    }
  }

  static bool in(St s, std::initializer_list<St> set) {
    for (St x : set)
      if (x == s) return true;
    return false;
  }

  // Stores the finished component, fills in those that were passed over, then starts the next one
  // skip tokens further on. The order matters, since the text is cut out with the old
  // component_start_ and token_index_.
  void change_state(St new_state, std::size_t skip) {
    if (auto* s = slot(state_)) *s = make_component_string();
    // Leaving Init fills nothing in, so a relative string can still take its earlier components
    // from the base. Moving to Done fills nothing in either, so components after the last one
    // written become wildcards.
    if (state_ != St::Init && new_state != St::Done) {
      // Going past a component means that it is absent and must match only empty text. A special
      // scheme's URL has at least the path "/", so a host followed directly by a "?" gets that
      // pathname.
      if (in(state_, {St::Protocol, St::Authority, St::Username, St::Password}) &&
          in(new_state, {St::Port, St::Pathname, St::Search, St::Hash}) && !result_.hostname)
        result_.hostname = "";
      if (in(state_,
             {St::Protocol, St::Authority, St::Username, St::Password, St::Hostname, St::Port}) &&
          in(new_state, {St::Search, St::Hash}) && !result_.pathname)
        result_.pathname = protocol_matches_special_scheme_ ? "/" : "";
      if (in(state_, {St::Protocol, St::Authority, St::Username, St::Password, St::Hostname,
                      St::Port, St::Pathname}) &&
          new_state == St::Hash && !result_.search)
        result_.search = "";
    }
    state_ = new_state;
    token_index_ += skip;
    component_start_ = token_index_;
    token_increment_ = 0;
  }

  void rewind() {
    token_index_ = component_start_;
    token_increment_ = 0;
  }
  void rewind_and_set(St s) {
    rewind();
    state_ = s;
  }

  // Look-ahead may reach past the end and then sees the End token, whose empty value matches no
  // character. The list is never empty, because tokenize() always adds End.
  const Token& safe_token(std::size_t index) const {
    if (index < tokens_.size()) return tokens_[index];
    return tokens_.back();
  }

  // Checks for a character with no pattern meaning. InvalidChar has to count, because the ":" in
  // front of "//" is tokenized as one.
  bool is_non_special_pattern_char(std::size_t index, char32_t value) const {
    const Token& t = safe_token(index);
    if (t.value.size() != 1 || t.value[0] != value) return false;
    return t.type == TokenType::Char || t.type == TokenType::EscapedChar ||
           t.type == TokenType::InvalidChar;
  }

  bool is_protocol_suffix() const { return is_non_special_pattern_char(token_index_, ':'); }
  bool next_is_authority_slashes() const {
    return is_non_special_pattern_char(token_index_ + 1, '/') &&
           is_non_special_pattern_char(token_index_ + 2, '/');
  }
  bool is_identity_terminator() const { return is_non_special_pattern_char(token_index_, '@'); }
  bool is_password_prefix() const { return is_non_special_pattern_char(token_index_, ':'); }
  bool is_port_prefix() const { return is_non_special_pattern_char(token_index_, ':'); }
  bool is_pathname_start() const { return is_non_special_pattern_char(token_index_, '/'); }
  bool is_search_prefix() const {
    if (is_non_special_pattern_char(token_index_, '?')) return true;
    // The token can still be a "?" read as a modifier. It starts the search unless something that
    // can take a modifier stands before it: in ":id?" it is a modifier, in "a?x" it begins the
    // search.
    if (tokens_[token_index_].value != U"?") return false;
    if (token_index_ == 0) return true;
    const Token& previous = safe_token(token_index_ - 1);
    return !(previous.type == TokenType::Name || previous.type == TokenType::Regexp ||
             previous.type == TokenType::Close || previous.type == TokenType::Asterisk);
  }
  bool is_hash_prefix() const { return is_non_special_pattern_char(token_index_, '#'); }
  bool is_ipv6_open() const { return is_non_special_pattern_char(token_index_, '['); }
  bool is_ipv6_close() const { return is_non_special_pattern_char(token_index_, ']'); }

  // Cuts the raw text from the input and does not join token values, so escapes, braces and group
  // syntax survive for compiling the component later.
  std::string make_component_string() const {
    const Token& token = tokens_[token_index_];
    const std::size_t start = safe_token(component_start_).index;
    return to_utf8(std::u32string_view(input_).substr(start, token.index - start));
  }

  // Compiles the protocol's pattern only to test it; the component is thrown away and create()
  // compiles it again. A broken protocol pattern therefore already fails here.
  Result<void> compute_protocol_matches_special_scheme() {
    auto component =
        compile_component(make_component_string(), canonicalize_protocol, DEFAULT_OPTIONS);
    if (!component) return std::move(component).take_error();
    protocol_matches_special_scheme_ = matches_special_scheme(**component);
    return {};
  }

  std::u32string input_;
  std::vector<Token> tokens_;
  UrlPatternInit result_;
  // An index into tokens_, not into the text; make_component_string() translates it through the
  // token's own index.
  std::size_t component_start_ = 0;
  std::size_t token_index_ = 0;
  std::size_t token_increment_ = 1;
  int group_depth_ = 0;
  int ipv6_bracket_depth_ = 0;
  bool protocol_matches_special_scheme_ = false;
  St state_ = St::Init;
};

// The order has to agree with the add() calls in create() and with both arrays in match(), since
// components are found by position alone.
const char* const COMPONENT_NAMES[] = {"protocol", "username", "password", "hostname",
                                       "port",     "pathname", "search",   "hash"};

}  // namespace

Result<UrlPatternInit> parse_constructor_string(std::string_view text,
                                                std::optional<std::string_view> base) {
  std::u32string input = to_u32(text);
  auto tokens = tokenize(input, Policy::Lenient);
  if (!tokens) return std::move(tokens).take_error();
  // The input can be moved away because the tokens own their text and refer to the input only by
  // index.
  auto init = ConstructorStringParser(std::move(input), std::move(*tokens)).run();
  if (!init) return init;
  // Only stored here; process_init() parses the base and reports one that is invalid.
  if (base) init->base_url = std::string(*base);
  return init;
}

Result<UrlPattern> UrlPattern::create(std::string_view constructor_string,
                                      std::optional<std::string_view> base,
                                      UrlPatternOptions options) {
  auto init = parse_constructor_string(constructor_string, base);
  if (!init) return std::move(init).take_error();
  // Without a protocol or a base there is nothing to resolve the pattern against.
  if (!base && !init->protocol) return type_error("a relative pattern needs a base URL");
  return create(*init, options);
}

Result<UrlPattern> UrlPattern::create(const UrlPatternInit& init, UrlPatternOptions options) {
  auto processed = process_init(init, InitType::Pattern);
  if (!processed) return std::move(processed).take_error();
  UrlPatternInit& p = *processed;
  // A component that nothing has set matches anything. After this loop all eight hold a value,
  // which the dereferences below depend on.
  for (auto* slot : {&p.protocol, &p.username, &p.password, &p.hostname, &p.port, &p.pathname,
                     &p.search, &p.hash})
    if (!*slot) *slot = "*";
  // A parsed URL has no port when it is the scheme's default, so "443" with "https" must become
  // empty or it would not match. This applies to a literal scheme only; "http{s}?" is none and
  // keeps its port.
  if (is_special_scheme(*p.protocol) && default_port(*p.protocol) &&
      *p.port == std::to_string(*default_port(*p.protocol)))
    p.port = "";

  UrlPattern pattern;
  auto add = [&](std::string_view value, const EncodingCallback& encode,
                 const Options& o) -> Result<void> {
    auto component = compile_component(value, encode, o);
    if (!component) return std::move(component).take_error();
    pattern.components_.push_back(std::move(*component));
    return {};
  };
  // ignore_case reaches only pathname, search and hash. The components before them are compiled
  // with options where it is false.
  Options compile_options = DEFAULT_OPTIONS;
  compile_options.ignore_case = options.ignore_case;
  if (auto r = add(*p.protocol, canonicalize_protocol, DEFAULT_OPTIONS); !r)
    return std::move(r).take_error();
  if (auto r = add(*p.username, canonicalize_username, DEFAULT_OPTIONS); !r)
    return std::move(r).take_error();
  if (auto r = add(*p.password, canonicalize_password, DEFAULT_OPTIONS); !r)
    return std::move(r).take_error();
  if (auto r =
          add(*p.hostname,
              hostname_is_ipv6(*p.hostname) ? canonicalize_ipv6_hostname : canonicalize_hostname,
              HOSTNAME_OPTIONS);
      !r)
    return std::move(r).take_error();
  // Wrapped in a lambda because the callback type passes one argument, and a function's default
  // arguments cannot be used through std::function.
  if (auto r = add(
          *p.port, [](std::string_view v) { return canonicalize_port(v); }, DEFAULT_OPTIONS);
      !r)
    return std::move(r).take_error();
  // Component 0 is the protocol compiled above, so it has to be added before the pathname. It
  // decides whether the path is split at slashes or treated as one opaque string.
  if (matches_special_scheme(*pattern.components_[0])) {
    Options path_options = PATHNAME_OPTIONS;
    path_options.ignore_case = options.ignore_case;
    if (auto r = add(*p.pathname, canonicalize_pathname, path_options); !r)
      return std::move(r).take_error();
  } else {
    if (auto r = add(*p.pathname, canonicalize_opaque_pathname, compile_options); !r)
      return std::move(r).take_error();
  }
  if (auto r = add(*p.search, canonicalize_search, compile_options); !r)
    return std::move(r).take_error();
  if (auto r = add(*p.hash, canonicalize_hash, compile_options); !r)
    return std::move(r).take_error();
  return pattern;
}

const std::string& UrlPattern::component(std::string_view name) const {
  // Static, so that the returned reference stays valid after the call. Unknown names and patterns
  // that were never compiled get this empty string.
  static const std::string NONE;
  for (std::size_t k = 0; k < std::size(COMPONENT_NAMES); ++k)
    if (name == COMPONENT_NAMES[k] && k < components_.size()) return components_[k]->pattern_string;
  return NONE;
}

bool UrlPattern::has_regexp_groups() const {
  for (const auto& c : components_)
    if (c->has_regexp_groups) return true;
  return false;
}

std::optional<UrlPatternResult> UrlPattern::match(const Inputs& in) const {
  // A pattern that was never compiled (default-constructed) matches nothing.
  if (components_.size() != std::size(COMPONENT_NAMES)) return std::nullopt;
  UrlPatternResult result;
  // Both arrays follow the order of COMPONENT_NAMES, so index k means the same component in each
  // of them.
  UrlPatternComponentResult* outs[] = {&result.protocol, &result.username, &result.password,
                                       &result.hostname, &result.port,     &result.pathname,
                                       &result.search,   &result.hash};
  const std::string* values[] = {&in.protocol, &in.username, &in.password, &in.hostname,
                                 &in.port,     &in.pathname, &in.search,   &in.hash};
  // Stops at the first component that does not match; the partly filled result is dropped.
  for (std::size_t k = 0; k < components_.size(); ++k)
    if (!components_[k]->match(*values[k], outs[k])) return std::nullopt;
  return result;
}

std::optional<UrlPatternResult> UrlPattern::exec(const Url& u) const {
  // Absent parts become empty strings, so a missing query and an empty one match alike.
  Inputs in{u.scheme,      u.username, u.password,           u.host.value_or(""),
            u.port_view(), u.path,     u.query.value_or(""), u.fragment.value_or("")};
  return match(in);
}

std::optional<UrlPatternResult> UrlPattern::exec(std::string_view input,
                                                 std::optional<std::string_view> base) const {
  std::optional<Url> base_url;
  if (base) {
    // A base or input that does not parse gives no match instead of an error, so test() answers
    // false for it.
    base_url = url::parse(*base);
    if (!base_url) return std::nullopt;
  }
  auto u = url::parse(input, base_url ? &*base_url : nullptr);
  if (!u) return std::nullopt;
  return exec(*u);
}

std::optional<UrlPatternResult> UrlPattern::exec(const UrlPatternInit& input) const {
  // With InitType::Url each component has a value on success, so the dereferences below need no
  // checks.
  auto processed = process_init(input, InitType::Url);
  if (!processed) return std::nullopt;
  const UrlPatternInit& p = *processed;
  Inputs in{*p.protocol, *p.username, *p.password, *p.hostname,
            *p.port,     *p.pathname, *p.search,   *p.hash};
  return match(in);
}

bool UrlPattern::test(std::string_view input, std::optional<std::string_view> base) const {
  return exec(input, base).has_value();
}
bool UrlPattern::test(const Url& url) const { return exec(url).has_value(); }
bool UrlPattern::test(const UrlPatternInit& input) const { return exec(input).has_value(); }

}  // namespace tovra::url
