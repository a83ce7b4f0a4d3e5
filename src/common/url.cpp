/*
 * Parses URL text into its parts, in the manner of the WHATWG URL standard, and writes the parts
 * back as text. parse turns an optional base into a Record, runs the state machine basic_parse
 * over the cleaned input and converts the Record to a Url; parse_with_override enters the same
 * machine at a chosen state to change part of an existing Url. Hosts go through parse_host, which
 * picks between IPv6, opaque, IPv4 and domain forms. Parts are percent-encoded while parsing, so
 * href only joins them. The ICU handles in domain_to_ascii are created on first use and shared by
 * later calls.
 */
#include "common/url.h"

#include <unicode/uidna.h>

#include <array>
#include <cstring>
#include <vector>

#include "common/text.h"

namespace tovra::url {

namespace {

// ---------------------------------------------------------------------------
// Character classes

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_ascii_alnum(char c) { return is_ascii_alpha(c) || is_ascii_digit(c); }
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
int hex_value(char c) {
  if (is_ascii_digit(c)) return c - '0';
  return ascii_lower(c) - 'a' + 10;
}

bool is_forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0x00:
    case 0x09:
    case 0x0A:
    case 0x0D:
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

// Stricter than the host check: '%' and all C0 controls are refused too. parse_host passes a
// domain already percent-decoded, so a '%' left in it is no escape.
bool is_forbidden_domain_code_point(unsigned char c) {
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// The sets build on each other: Path contains Query, Userinfo contains Path, Component contains
// Userinfo. Fragment stands apart: it encodes '`' but not '#'. '%' enters only with Component
// ('$'..'&'), so the sets the URL parser uses leave existing escapes such as %2F as they are
// rather than encoding them twice.
bool in_encode_set(unsigned char c, EncodeSet set) {
  // Every set holds the C0 controls and everything above '~'.
  if (c <= 0x1F || c > 0x7E) return true;
  auto fragment = [&] { return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`'; };
  auto query = [&] { return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>'; };
  auto path = [&] { return query() || c == '?' || c == '^' || c == '`' || c == '{' || c == '}'; };
  auto userinfo = [&] {
    return path() || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
           (c >= '[' && c <= '^') || c == '|';
  };
  auto component = [&] { return userinfo() || (c >= '$' && c <= '&') || c == '+' || c == ','; };
  switch (set) {
    case EncodeSet::C0Control:
      return false;
    case EncodeSet::Fragment:
      return fragment();
    case EncodeSet::Query:
      return query();
    case EncodeSet::SpecialQuery:
      return query() || c == '\'';
    case EncodeSet::Path:
      return path();
    case EncodeSet::Userinfo:
      return userinfo();
    case EncodeSet::Component:
      return component();
    case EncodeSet::FormUrlencoded:
      return component() || c == '!' || (c >= '\'' && c <= ')') || c == '~';
  }
  return false;
}

// c has to be unsigned: a negative value would index outside HEX. The byte 0xE9 becomes %E9.
void append_encoded(std::string& out, unsigned char c, EncodeSet set) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  if (in_encode_set(c, set)) {
    out += '%';
    out += HEX[c >> 4];
    out += HEX[c & 0xF];
  } else {
    out += static_cast<char>(c);
  }
}

// ---------------------------------------------------------------------------
// Hosts

bool starts_with_ci(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (ascii_lower(s[i]) != prefix[i]) return false;
  return true;
}

// IPv4 number parser. Values that do not fit are saturated well above any
// limit the caller checks against.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  // An empty part is no number, but a bare "0x" is 0, as the prefix is dropped first. "010" is
  // read as octal 8, and "08" fails because 8 is no octal digit.
  if (input.empty()) return std::nullopt;
  int radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  if (input.empty()) return 0;
  constexpr std::uint64_t CAP = std::uint64_t{1} << 40;
  std::uint64_t value = 0;
  for (char c : input) {
    int d;
    if (radix == 16) {
      if (!is_ascii_hex(c)) return std::nullopt;
      d = hex_value(c);
    } else {
      if (!is_ascii_digit(c) || c - '0' >= radix) return std::nullopt;
      d = c - '0';
    }
    // value is at most 2^40 before this step, so the multiplication cannot overflow 64 bits. The
    // cap lies above 2^32, the largest limit in parse_ipv4, so a capped number is still refused.
    value = value * radix + d;
    if (value > CAP) value = CAP;
  }
  return value;
}

// Returns at least one part, also for an empty text, so callers may use back() at once. A trailing
// separator gives an empty last part: "a." is {"a", ""}. The parts are views into s.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

// Tells parse_host whether a domain has to be an IPv4 address. One trailing dot is ignored.
bool ends_in_a_number(std::string_view input) {
  auto parts = split(input, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty()) {
    bool all_digits = true;
    for (char c : last) all_digits = all_digits && is_ascii_digit(c);
    // Digits alone are enough, even when they are no valid number: "a.08" counts as ending in a
    // number, so parse_ipv4 rejects it and it does not pass as a name.
    if (all_digits) return true;
  }
  return parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view input) {
  auto parts = split(input, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  // The last number fills all the bytes the earlier ones leave. "1.2.3" has three numbers, so the
  // limit is 2^16, and the sum 3 + (1 << 24) + (2 << 16) is 1.2.0.3. With one number the limit is
  // 2^32.
  std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(ipv4);
}

std::string serialize_ipv4(std::uint32_t address) {
  std::string out;
  for (int i = 3; i >= 0; --i) {
    out += std::to_string((address >> (8 * i)) & 0xFF);
    if (i) out += '.';
  }
  return out;
}

// Takes the text between the brackets. Pieces are stored from the left, and compress remembers the
// index after "::" so that the pieces behind it can be moved to the end afterwards. Without "::"
// exactly eight pieces are required.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input) {
  std::array<std::uint16_t, 8> address{};
  int piece_index = 0;
  std::optional<int> compress;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> int {
    return i < input.size() ? static_cast<unsigned char>(input[i]) : -1;
  };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    ++piece_index;
    // The "::" uses up one piece itself, so it stands for at least one zero piece.
    compress = piece_index;
  }
  while (at(p) != -1) {
    if (piece_index == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress) return std::nullopt;
      ++p;
      ++piece_index;
      compress = piece_index;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && at(p) != -1 && is_ascii_hex(static_cast<char>(at(p)))) {
      value = value * 16 + hex_value(static_cast<char>(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      // The digits just read were the start of a dotted IPv4 tail, not a hex piece, so they are
      // read again as decimal. The tail fills two pieces, hence the limit of 6 on the index.
      p -= length;
      if (piece_index > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != -1) {
        std::optional<unsigned> ipv4_piece;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4)
            ++p;
          else
            return std::nullopt;
        }
        if (at(p) == -1 || !is_ascii_digit(static_cast<char>(at(p)))) return std::nullopt;
        while (at(p) != -1 && is_ascii_digit(static_cast<char>(at(p)))) {
          unsigned number = static_cast<unsigned>(at(p) - '0');
          if (!ipv4_piece)
            ipv4_piece = number;
          else if (*ipv4_piece == 0)
            return std::nullopt;
          else
            ipv4_piece = *ipv4_piece * 10 + number;
          if (*ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        address[piece_index] =
            static_cast<std::uint16_t>(address[piece_index] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    // A single ':' must be followed by something: "1:" fails, while "1::" leaves the second ':' to
    // the "::" branch above.
    if (at(p) == ':') {
      ++p;
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    address[piece_index] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  if (compress) {
    // Moves the pieces read after "::" to the right end, last one first. For "::1" compress is 1
    // and piece_index 2, so one swap puts the 1 from index 1 into index 7 and leaves zeros before
    // it.
    int swaps = piece_index - *compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[*compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
  // The first longest run of two or more zero pieces is compressed.
  int best_start = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (i == best_start) {
      // After an earlier piece its ':' is already written, so one more makes "::"; at index 0 both
      // are needed.
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string piece;
    unsigned v = address[i];
    do {
      piece.insert(piece.begin(), HEX[v & 0xF]);
      v >>= 4;
    } while (v);
    out += piece;
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

std::optional<std::string> parse_opaque_host(std::string_view input) {
  for (unsigned char c : input)
    if (is_forbidden_host_code_point(c)) return std::nullopt;
  std::string out;
  for (unsigned char c : input) append_encoded(out, c, EncodeSet::C0Control);
  return out;
}

// ---------------------------------------------------------------------------
// The record while parsing: the path as a list of segments.

struct Record {
  std::string scheme;
  std::string username;
  std::string password;
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  // One entry per segment: {"a", ""} is "/a/", {""} is "/" and {} is the empty path.
  std::vector<std::string> path;
  std::string opaque;  // the opaque path, when has_opaque
  bool has_opaque = false;
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  bool special() const { return is_special_scheme(scheme); }
  bool includes_credentials() const { return !username.empty() || !password.empty(); }
};

// Expects a path that is not opaque to be empty or to start with '/', as from_record writes it;
// the first character is dropped without a look.
Record to_record(const Url& u) {
  Record r;
  r.scheme = u.scheme;
  r.username = u.username;
  r.password = u.password;
  r.host = u.host;
  r.port = u.port;
  r.has_opaque = u.opaque_path;
  if (u.opaque_path) {
    r.opaque = u.path;
  } else if (!u.path.empty()) {
    // "/a/b" -> {"a", "b"}; "/" -> {""}.
    auto parts = split(std::string_view(u.path).substr(1), '/');
    for (auto p : parts) r.path.emplace_back(p);
  }
  r.query = u.query;
  r.fragment = u.fragment;
  return r;
}

Url from_record(Record&& r) {
  Url u;
  u.scheme = std::move(r.scheme);
  u.username = std::move(r.username);
  u.password = std::move(r.password);
  u.host = std::move(r.host);
  u.port = r.port;
  u.opaque_path = r.has_opaque;
  if (r.has_opaque) {
    u.path = std::move(r.opaque);
  } else {
    for (auto& seg : r.path) {
      u.path += '/';
      u.path += seg;
    }
  }
  u.query = std::move(r.query);
  u.fragment = std::move(r.fragment);
  return u;
}

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && s[1] == ':';
}
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

bool is_single_dot(std::string_view s) {
  // The size is checked because starts_with_ci looks only at the front; without it "%2ex" would
  // count as a dot.
  return s == "." || (s.size() == 3 && starts_with_ci(s, "%2e"));
}
bool is_double_dot(std::string_view s) {
  if (s == "..") return true;
  if (s.size() == 4) return starts_with_ci(s, ".%2e") || starts_with_ci(s, "%2e.");
  if (s.size() == 6) return starts_with_ci(s, "%2e%2e");
  return false;
}

void shorten_path(Record& url) {
  if (url.scheme == "file" && url.path.size() == 1 &&
      is_normalized_windows_drive_letter(url.path[0]))
    return;
  if (!url.path.empty()) url.path.pop_back();
}

// The basic parser. Returns false on failure.
bool basic_parse(std::string_view raw, const Record* base, Record& url,
                 std::optional<State> state_override) {
  std::string input;
  if (!state_override) {
    // Strip leading and trailing C0 controls and spaces.
    std::size_t b = 0, e = raw.size();
    while (b < e && static_cast<unsigned char>(raw[b]) <= 0x20) ++b;
    while (e > b && static_cast<unsigned char>(raw[e - 1]) <= 0x20) --e;
    raw = raw.substr(b, e - b);
  }
  input.reserve(raw.size());
  for (char c : raw)
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  // Repaired once here, so the states below can work byte by byte: the delimiters they compare
  // with are ASCII, and no byte of a longer sequence equals one.
  if (!text::is_valid_utf8(input)) input = text::to_utf8_lossy(input);

  // An override starts the machine in the given state, and several states return early once their
  // part is done; a plain parse starts at the scheme and runs to the end of the input. buffer
  // collects the part being read and is cleared before the next one, except for a drive letter
  // that FileHost hands on to Path.
  State state = state_override.value_or(State::SchemeStart);
  std::string buffer;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(input.size());
  constexpr int END = -1;

  // The end of input is delivered as a character of its own, END, so that a state can finish its
  // part there. --p in a state hands the same character to the next state; done on END, it leaves
  // p at n - 1, so the loop runs once more with END.
  for (std::ptrdiff_t p = 0;; ++p) {
    const int c = p < n ? static_cast<unsigned char>(input[p]) : END;
    auto remaining = [&]() -> std::string_view {
      return p + 1 < n ? std::string_view(input).substr(p + 1) : std::string_view();
    };
    auto rest_from_here = [&]() -> std::string_view {
      return p < n ? std::string_view(input).substr(p) : std::string_view();
    };
    switch (state) {
      case State::SchemeStart:
        if (c != END && is_ascii_alpha(static_cast<char>(c))) {
          buffer += ascii_lower(static_cast<char>(c));
          state = State::Scheme;
        } else if (!state_override) {
          state = State::NoScheme;
          --p;
        } else {
          return false;
        }
        break;

      case State::Scheme:
        if (c != END &&
            (is_ascii_alnum(static_cast<char>(c)) || c == '+' || c == '-' || c == '.')) {
          buffer += ascii_lower(static_cast<char>(c));
        } else if (c == ':') {
          if (state_override) {
            // Setting a scheme returns true but changes nothing when it would cross between
            // special and non-special, give a file URL credentials or a port, or turn a file URL
            // with an empty host into another kind.
            if (url.special() != is_special_scheme(buffer)) return true;
            if ((url.includes_credentials() || url.port) && buffer == "file") return true;
            if (url.scheme == "file" && url.host && url.host->empty()) return true;
          }
          url.scheme = buffer;
          if (state_override) {
            // A port equal to the new scheme's default is dropped: http on port 443 set to https
            // ends with no port.
            if (url.port && url.port == default_port(url.scheme)) url.port.reset();
            return true;
          }
          buffer.clear();
          if (url.scheme == "file") {
            state = State::File;
          } else if (url.special() && base && base->scheme == url.scheme) {
            state = State::SpecialRelativeOrAuthority;
          } else if (url.special()) {
            state = State::SpecialAuthoritySlashes;
          } else if (remaining().substr(0, 1) == "/") {
            state = State::PathOrAuthority;
            ++p;
          } else {
            url.has_opaque = true;
            url.opaque.clear();
            state = State::OpaquePath;
          }
        } else if (!state_override) {
          // Not a scheme after all, as in "a/b": the input is read again from the start, since the
          // loop's ++p turns -1 into 0.
          buffer.clear();
          state = State::NoScheme;
          p = -1;
        } else {
          return false;
        }
        break;

      case State::NoScheme:
        // Without a base a relative text fails. A base with an opaque path, such as mailto:x, can
        // take nothing but a new fragment.
        if (!base || (base->has_opaque && c != '#')) return false;
        if (base->has_opaque && c == '#') {
          url.scheme = base->scheme;
          url.has_opaque = true;
          url.opaque = base->opaque;
          url.path.clear();
          url.query = base->query;
          url.fragment = "";
          state = State::Fragment;
        } else if (base->scheme != "file") {
          state = State::Relative;
          --p;
        } else {
          state = State::File;
          --p;
        }
        break;

      case State::SpecialRelativeOrAuthority:
        if (c == '/' && remaining().substr(0, 1) == "/") {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::Relative;
          --p;
        }
        break;

      case State::PathOrAuthority:
        if (c == '/') {
          state = State::Authority;
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::Relative:
        // Set before the tests below, because special() reads the scheme and decides whether '\\'
        // counts as a slash.
        url.scheme = base->scheme;
        if (c == '/') {
          state = State::RelativeSlash;
        } else if (url.special() && c == '\\') {
          state = State::RelativeSlash;
        } else {
          url.username = base->username;
          url.password = base->password;
          url.host = base->host;
          url.port = base->port;
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            url.query = "";
            state = State::Query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::Fragment;
          } else if (c != END) {
            url.query.reset();
            shorten_path(url);
            state = State::Path;
            --p;
          }
        }
        break;

      case State::RelativeSlash:
        if (url.special() && (c == '/' || c == '\\')) {
          state = State::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::Authority;
        } else {
          // One slash keeps the base's host, port and credentials; url.path is still empty here,
          // so the new path replaces the whole of the base's.
          url.username = base->username;
          url.password = base->password;
          url.host = base->host;
          url.port = base->port;
          state = State::Path;
          --p;
        }
        break;

      case State::SpecialAuthoritySlashes:
        if (c == '/' && remaining().substr(0, 1) == "/") {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::SpecialAuthorityIgnoreSlashes;
          --p;
        }
        break;

      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::Authority;
          --p;
        }
        break;

      case State::Authority:
        if (c == '@') {
          // An earlier '@' turned out to be part of the credentials. "a@b@h" gives the user name
          // a%40b: the first '@' stores "a", the second puts "%40" in front of "b". '%' is outside
          // the Userinfo set, so it is not encoded again.
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (unsigned char b : buffer) {
            // Only the first ':' splits name from password. password_token_seen outlives this
            // loop, so text flushed at a later '@' still goes to the password.
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? url.password : url.username, b,
                           EncodeSet::Userinfo);
          }
          buffer.clear();
        } else if (c == END || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return false;
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::Host;
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::Host:
      case State::Hostname:
        if (state_override && url.scheme == "file") {
          --p;
          state = State::FileHost;
        } else if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return false;
          if (state_override == State::Hostname) return false;
          auto host = parse_host(buffer, !url.special());
          if (!host) return false;
          url.host = std::move(*host);
          buffer.clear();
          state = State::Port;
        } else if (c == END || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\')) {
          --p;
          // A special scheme needs a host. Others may have an empty one, unless an override would
          // leave credentials or a port without a host.
          if (url.special() && buffer.empty()) return false;
          if (state_override && buffer.empty() && (url.includes_credentials() || url.port))
            return false;
          auto host = parse_host(buffer, !url.special());
          if (!host) return false;
          url.host = std::move(*host);
          buffer.clear();
          state = State::PathStart;
          if (state_override) return true;
        } else {
          // Tracked because a ':' between the brackets belongs to an IPv6 address and does not
          // start the port.
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += static_cast<char>(c);
        }
        break;

      case State::Port:
        if (c != END && is_ascii_digit(static_cast<char>(c))) {
          buffer += static_cast<char>(c);
        } else if (c == END || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\') ||
                   state_override) {
          // With an override any character ends the digits, so "8080abc" sets 8080; in a full URL
          // such a character fails.
          if (!buffer.empty()) {
            // The limit is checked after each digit, so a long run of digits cannot overflow.
            // Leading zeros are accepted: "00080" is 80, which for http is the default and is
            // stored as no port.
            std::uint32_t port = 0;
            for (char d : buffer) {
              port = port * 10 + static_cast<std::uint32_t>(d - '0');
              if (port > 65535) return false;
            }
            if (default_port(url.scheme) == port)
              url.port.reset();
            else
              url.port = static_cast<std::uint16_t>(port);
            buffer.clear();
            if (state_override) return true;
          }
          // Nothing to take (a setter leaves the port alone; a pattern
          // rejects the value).
          if (state_override) return false;
          state = State::PathStart;
          --p;
        } else {
          return false;
        }
        break;

      case State::File:
        url.scheme = "file";
        url.host = "";
        if (c == '/' || c == '\\') {
          state = State::FileSlash;
        } else if (base && base->scheme == "file") {
          url.host = base->host;
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            url.query = "";
            state = State::Query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::Fragment;
          } else if (c != END) {
            url.query.reset();
            if (!starts_with_windows_drive_letter(rest_from_here()))
              shorten_path(url);
            else
              url.path.clear();
            state = State::Path;
            --p;
          }
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state = State::FileHost;
        } else {
          if (base && base->scheme == "file") {
            url.host = base->host;
            if (!starts_with_windows_drive_letter(rest_from_here()) && !base->path.empty() &&
                is_normalized_windows_drive_letter(base->path[0]))
              url.path.push_back(base->path[0]);
          }
          state = State::Path;
          --p;
        }
        break;

      case State::FileHost:
        if (c == END || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (!state_override && is_windows_drive_letter(buffer)) {
            state = State::Path;
          } else if (buffer.empty()) {
            url.host = "";
            if (state_override) return true;
            state = State::PathStart;
          } else {
            auto host = parse_host(buffer, !url.special());
            if (!host) return false;
            if (*host == "localhost") host->clear();
            url.host = std::move(*host);
            if (state_override) return true;
            buffer.clear();
            state = State::PathStart;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::PathStart:
        if (url.special()) {
          state = State::Path;
          if (c != '/' && c != '\\') --p;
        } else if (!state_override && c == '?') {
          url.query = "";
          state = State::Query;
        } else if (!state_override && c == '#') {
          url.fragment = "";
          state = State::Fragment;
        } else if (c != END) {
          state = State::Path;
          if (c != '/') --p;
        } else if (state_override && !url.host) {
          url.path.emplace_back();
        }
        break;

      case State::Path: {
        const bool slash = c == '/' || (url.special() && c == '\\');
        if (c == END || slash || (!state_override && (c == '?' || c == '#'))) {
          // ".." removes a segment. At the end of the path an empty one is added, so "/a/b/.."
          // becomes "/a/" and not "/a"; a "." at the end adds one likewise.
          if (is_double_dot(buffer)) {
            shorten_path(url);
            if (!slash) url.path.emplace_back();
          } else if (is_single_dot(buffer) && !slash) {
            url.path.emplace_back();
          } else if (!is_single_dot(buffer)) {
            // Only the first segment can be a drive; "C|" is stored as "C:", the form shorten_path
            // looks for.
            if (url.scheme == "file" && url.path.empty() && is_windows_drive_letter(buffer))
              buffer[1] = ':';
            url.path.push_back(buffer);
          }
          buffer.clear();
          if (c == '?') {
            url.query = "";
            state = State::Query;
          }
          if (c == '#') {
            url.fragment = "";
            state = State::Fragment;
          }
        } else {
          // '%' passes unencoded, so buffer still holds "%2e" for the dot tests above. With an
          // override '?' and '#' arrive here too and become %3F and %23.
          append_encoded(buffer, static_cast<unsigned char>(c), EncodeSet::Path);
        }
        break;
      }

      case State::OpaquePath:
        if (c == '?') {
          url.query = "";
          state = State::Query;
        } else if (c == '#') {
          url.fragment = "";
          state = State::Fragment;
        } else if (c == ' ') {
          std::string_view rest = remaining();
          // A bare space at the end of an opaque path would be trimmed by a new parse once query
          // and fragment were removed, so one right before '?' or '#' is written as %20.
          if (!rest.empty() && (rest[0] == '?' || rest[0] == '#'))
            url.opaque += "%20";
          else
            url.opaque += ' ';
        } else if (c != END) {
          append_encoded(url.opaque, static_cast<unsigned char>(c), EncodeSet::C0Control);
        }
        break;

      case State::Query:
        if ((!state_override && c == '#') || c == END) {
          // The set depends on the scheme: an apostrophe becomes %27 in an http query but stays as
          // it is for a scheme that is not special. With an override '#' is data and becomes %23.
          EncodeSet set = url.special() ? EncodeSet::SpecialQuery : EncodeSet::Query;
          if (!url.query) url.query = "";
          for (unsigned char b : buffer) append_encoded(*url.query, b, set);
          buffer.clear();
          if (c == '#') {
            url.fragment = "";
            state = State::Fragment;
          }
        } else if (c != END) {
          buffer += static_cast<char>(c);
        }
        break;

      case State::Fragment:
        if (c != END) {
          if (!url.fragment) url.fragment = "";
          append_encoded(*url.fragment, static_cast<unsigned char>(c), EncodeSet::Fragment);
        }
        break;
    }
    if (p >= n) break;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Public functions

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

// nullopt equals no port number, so for a scheme without a default basic_parse stores the port as
// given.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

std::string percent_encode(std::string_view utf8, EncodeSet set) {
  std::string out;
  out.reserve(utf8.size());
  for (unsigned char c : utf8) append_encoded(out, c, set);
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A '%' without two hex digits is copied as it is: "%4" and "%zz" come back unchanged. The
    // result may hold any bytes, so parse_host repairs it to UTF-8 before use.
    if (text[i] == '%' && i + 2 < text.size() && is_ascii_hex(text[i + 1]) &&
        is_ascii_hex(text[i + 2])) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// be_strict sends ASCII names through ICU too, adds the STD3 rules and makes empty labels and
// overlong labels or names fail. An empty result is a failure in both modes.
std::optional<std::string> domain_to_ascii(std::string_view domain, bool be_strict) {
  // One immutable UTS #46 instance per mode; ICU allows concurrent use.
  struct Idna {
    UIDNA* handle = nullptr;
    explicit Idna(bool strict) {
      UErrorCode status = U_ZERO_ERROR;
      std::uint32_t options = UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
                              UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE;
      if (strict) options |= UIDNA_USE_STD3_RULES;
      handle = uidna_openUTS46(options, &status);
      if (U_FAILURE(status)) handle = nullptr;
    }
    ~Idna() {
      if (handle) uidna_close(handle);
    }
  };
  // An all-ASCII domain is only lower-cased: its labels, "xn--" ones
  // included, are taken as they are and not validated further.
  bool ascii = true;
  for (unsigned char c : domain) ascii = ascii && c < 0x80;
  if (ascii && !be_strict) {
    std::string out;
    out.reserve(domain.size());
    for (char c : domain) out += ascii_lower(c);
    if (out.empty()) return std::nullopt;
    for (unsigned char c : out)
      if (is_forbidden_domain_code_point(c)) return std::nullopt;
    return out;
  }

  // Opened once, on the first call that gets here; C++ makes the initialisation of local statics
  // thread-safe. A failed open leaves handle null, and later calls in that mode return nullopt.
  static const Idna lenient(false), strict(true);
  const Idna& idna = be_strict ? strict : lenient;
  if (!idna.handle) return std::nullopt;

  std::string out(domain.size() * 4 + 16, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  UErrorCode status = U_ZERO_ERROR;
  int32_t len =
      uidna_nameToASCII_UTF8(idna.handle, domain.data(), static_cast<int32_t>(domain.size()),
                             out.data(), static_cast<int32_t>(out.size()), &info, &status);
  // On overflow ICU returns the length it needs. The second call starts with a fresh status, since
  // ICU does nothing when status already holds an error.
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.assign(static_cast<std::size_t>(len) + 1, '\0');
    info = UIDNA_INFO_INITIALIZER;
    status = U_ZERO_ERROR;
    len = uidna_nameToASCII_UTF8(idna.handle, domain.data(), static_cast<int32_t>(domain.size()),
                                 out.data(), static_cast<int32_t>(out.size()), &info, &status);
  }
  // status tells of a failed call; faults of the name itself are bits in info.errors, tested
  // below.
  if (U_FAILURE(status)) return std::nullopt;
  out.resize(static_cast<std::size_t>(len));

  // ICU always checks hyphens and DNS lengths; those checks are off here.
  std::uint32_t ignored =
      UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  if (!be_strict)
    ignored |=
        UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;
  if ((info.errors & ~ignored) != 0) return std::nullopt;

  if (out.empty()) return std::nullopt;
  // Mapping can produce ASCII characters that were not in the input: the fullwidth solidus U+FF0F
  // becomes '/', which must not end up in a host.
  for (unsigned char c : out)
    if (is_forbidden_domain_code_point(c)) return std::nullopt;
  return out;
}

std::optional<std::string> parse_host(std::string_view input, bool is_opaque) {
  if (!input.empty() && input[0] == '[') {
    // A lone "[" fails here too, as its last character is '[', so the substr below has both
    // brackets to cut off.
    if (input.back() != ']') return std::nullopt;
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::nullopt;
    return serialize_ipv6(*address);
  }
  if (is_opaque) return parse_opaque_host(input);
  // Decoded before the domain and number checks, so that an escaped digit counts as a digit:
  // "%31.1" becomes 1.0.0.1.
  std::string domain = text::to_utf8_lossy(percent_decode(input));
  auto ascii = domain_to_ascii(domain, false);
  if (!ascii) return std::nullopt;
  if (ends_in_a_number(*ascii)) {
    auto v4 = parse_ipv4(*ascii);
    if (!v4) return std::nullopt;
    return serialize_ipv4(*v4);
  }
  return ascii;
}

bool Url::special() const { return is_special_scheme(scheme); }

std::string Url::href_without_fragment() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (includes_credentials()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += '@';
    }
    out += *host;
    if (port) out += ":" + std::to_string(*port);
  } else if (!opaque_path && path.size() > 1 && path[0] == '/' && path[1] == '/') {
    // Without a host, the path "//x" would be read back as a host x; "/." in front keeps it a
    // path, and parsing drops the dot segment again.
    out += "/.";
  }
  out += path;
  if (query) out += "?" + *query;
  return out;
}

std::string Url::href() const {
  std::string out = href_without_fragment();
  if (fragment) out += "#" + *fragment;
  return out;
}

std::string Url::host_and_port() const {
  if (!host) return {};
  return port ? *host + ":" + std::to_string(*port) : *host;
}

std::string Url::origin() const {
  if (scheme == "blob") {
    auto inner = url::parse(path);
    if (inner && (inner->scheme == "http" || inner->scheme == "https")) return inner->origin();
    return "null";
  }
  if (scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp")
    return scheme + "://" + host_and_port();
  return "null";
}

std::optional<Url> parse(std::string_view input, const Url* base) {
  Record record;
  std::optional<Record> base_record;
  if (base) base_record = to_record(*base);
  if (!basic_parse(input, base_record ? &*base_record : nullptr, record, std::nullopt))
    return std::nullopt;
  return from_record(std::move(record));
}

std::optional<Url> parse(std::string_view input, std::string_view base) {
  // A base that does not parse fails the whole call, even when input is absolute.
  auto b = parse(base);
  if (!b) return std::nullopt;
  return parse(input, &*b);
}

bool parse_with_override(std::string_view input, Url& url, State state_override) {
  Record record = to_record(url);
  // No base is passed, so state_override must not be a state that reads base unchecked, such as
  // Relative.
  bool ok = basic_parse(input, nullptr, record, state_override);
  // The record is written back on failure too, so a change made before the failing step stays:
  // "h:" with State::Host on an http URL stores the host h, then returns false as no port digits
  // follow.
  url = from_record(std::move(record));
  return ok;
}

}  // namespace tovra::url
