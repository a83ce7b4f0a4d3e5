#pragma once
// URL parsing and serialisation after the WHATWG URL Standard: every address
// the shell receives passes through parse() before it is compared or used.
// Hosts are canonicalised (domains through UTS #46 with ICU, IPv4 and IPv6
// addresses in their serialised forms) so that byte comparison of the
// serialised host is a sound equality test.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovra::url {

struct Url {
  std::string scheme;                 // lower-case, without ':'
  std::string username;               // percent-encoded
  std::string password;               // percent-encoded
  std::optional<std::string> host;    // serialised host; "" for file:///
  std::optional<std::uint16_t> port;  // nullopt when absent or the scheme's default
  std::string path;                   // serialised path ("/a/b"), or the opaque path
  bool opaque_path = false;
  std::optional<std::string> query;     // without '?'
  std::optional<std::string> fragment;  // without '#'

  bool special() const;  // http, https, ws, wss, ftp, file
  bool includes_credentials() const { return !username.empty() || !password.empty(); }
  std::string href() const;
  std::string href_without_fragment() const;
  // ASCII serialisation of the origin: "scheme://host[:port]" for http, https,
  // ws, wss and ftp, the inner address's origin for blob: wrapping http(s),
  // otherwise "null".
  std::string origin() const;
  std::string host_and_port() const;  // "host[:port]", "" when there is no host

  // The pieces as a page script sees them on a URL object.
  std::string protocol_view() const { return scheme + ":"; }
  std::string hostname_view() const { return host.value_or(""); }
  std::string port_view() const { return port ? std::to_string(*port) : std::string(); }
  std::string search_view() const {
    return query && !query->empty() ? "?" + *query : std::string();
  }
  std::string hash_view() const {
    return fragment && !fragment->empty() ? "#" + *fragment : std::string();
  }

  friend bool operator==(const Url&, const Url&) = default;
};

// Parses input, relative to base when given. nullopt on failure.
std::optional<Url> parse(std::string_view input, const Url* base = nullptr);
// Parses base first; fails when base does not parse.
std::optional<Url> parse(std::string_view input, std::string_view base);

// Domain to ASCII of the host parser: UTS #46 processing (non-transitional,
// bidi and joiner checks on, hyphen checks off; STD3 rules and DNS length
// limits only when strict), then the forbidden-domain-code-point check.
std::optional<std::string> domain_to_ascii(std::string_view domain, bool be_strict = false);

// The host parser: "[v6]", domain or IPv4 for special schemes, an opaque host
// otherwise. Returns the serialised host.
std::optional<std::string> parse_host(std::string_view input, bool is_opaque);

std::optional<std::uint16_t> default_port(std::string_view scheme);
bool is_special_scheme(std::string_view scheme);

// Percent-encode sets of the Standard.
enum class EncodeSet {
  C0Control,
  Fragment,
  Query,
  SpecialQuery,
  Path,
  Userinfo,
  Component,
  FormUrlencoded
};
std::string percent_encode(std::string_view utf8, EncodeSet set);
std::string percent_decode(std::string_view text);

// States of the basic parser, for running it with a state override on an
// existing record (what the setters of a URL object and URL patterns do).
enum class State {
  SchemeStart,
  Scheme,
  NoScheme,
  SpecialRelativeOrAuthority,
  PathOrAuthority,
  Relative,
  RelativeSlash,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  Authority,
  Host,
  Hostname,
  Port,
  File,
  FileSlash,
  FileHost,
  PathStart,
  Path,
  OpaquePath,
  Query,
  Fragment,
};
// Runs the basic parser over input with url as the record and the given
// state override. Returns false on failure (url may then be partly changed).
bool parse_with_override(std::string_view input, Url& url, State state_override);

}  // namespace tovra::url
