// URL patterns: compiling a constructor string (with and without a base,
// with and without ignore-case) and matching an address against it. test()
// and exec() must agree, the normalised component strings must compile to
// the same pattern again, and every match must end (the matcher's step
// budget bounds the work on nested wildcards; libFuzzer's time-out catches
// one that does not).

#include <optional>
#include <string>
#include <string_view>

#include "common/text.h"
#include "common/url.h"
#include "common/url_pattern.h"
#include "support.h"

using namespace tovra;
using fuzz::require;

namespace {

constexpr const char* NAMES[] = {"protocol", "username", "password", "hostname",
                                 "port",     "pathname", "search",   "hash"};

// The normalised strings as an init that describes the same pattern.
// Processing an init removes one ':' after the protocol, one '?' before the
// search and one '#' before the hash, so each gets its own back first.
url::UrlPatternInit components_of(const url::UrlPattern& p) {
  auto around = [](std::string before, const std::string& c, std::string after) {
    return c.empty() ? c : before + c + after;
  };
  url::UrlPatternInit init;
  init.protocol = around("", p.component("protocol"), ":");
  init.username = p.component("username");
  init.password = p.component("password");
  init.hostname = p.component("hostname");
  init.port = p.component("port");
  init.pathname = p.component("pathname");
  init.search = around("?", p.component("search"), "");
  init.hash = around("#", p.component("hash"), "");
  return init;
}

// The component strings of pattern, compiled again, give the same strings.
void check_normalised(const url::UrlPattern& pattern, bool ignore_case) {
  // The normalised strings describe the same pattern. They must only stand
  // still from the second pass on in two cases:
  // - where the protocol is not special, the pathname's text goes through
  //   the opaque-path rules, which end the text at a '?' or '#' (a "{#x}?"
  //   comes back as an empty "{}?", which the next pass drops);
  // - the default port is dropped before the port text is encoded, and the
  //   encoding can make it ("80x" encodes as "80"), which the next pass
  //   then drops.
  auto again = url::UrlPattern::create(components_of(pattern), url::UrlPatternOptions{ignore_case});
  // A hostname is read as an IPv6 one by its first two characters, so a
  // lone "[" (from "\[" or "{[}") compiles once, but its own string, which
  // leaves '[' unescaped, is a hostname that does not.
  if (!again.ok() && pattern.component("hostname") == "[") return;
  require(again.ok(), "normalised components do not compile: " +
                          (again.ok() ? std::string() : again.error()));
  const std::string& protocol = pattern.component("protocol");
  const bool special = protocol == "http" || protocol == "https" || protocol == "ws" ||
                       protocol == "wss" || protocol == "ftp" || protocol == "file";
  const url::UrlPattern* reference = &pattern;
  const url::UrlPattern* later = &*again;
  std::optional<url::UrlPattern> third;
  const auto default_port = url::default_port(protocol);
  const bool port_became_default = default_port &&
                                   pattern.component("port") == std::to_string(*default_port) &&
                                   again->component("port").empty();
  if ((!special && again->component("pathname") != pattern.component("pathname")) ||
      port_became_default) {
    auto r = url::UrlPattern::create(components_of(*again), url::UrlPatternOptions{ignore_case});
    require(r.ok(), "twice normalised components do not compile");
    third.emplace(std::move(*r));
    reference = &*again;
    later = &*third;
  }
  for (const char* name : NAMES) {
    require(later->component(name) == reference->component(name),
            std::string("normalising the ") + name + " component again changes it");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > 2048) return 0;
  const bool ignore_case = data[0] & 1;
  const bool with_base = data[0] & 2;
  std::string_view rest = fuzz::as_text(data + 1, size - 1);
  const std::string_view pattern_text = fuzz::next_piece(rest);
  const std::string_view address = fuzz::next_piece(rest);
  const std::string_view base = rest;

  auto pattern = url::UrlPattern::create(
      pattern_text, with_base ? std::optional<std::string_view>(base) : std::nullopt,
      url::UrlPatternOptions{ignore_case});
  if (!pattern) {
    require(text::is_valid_utf8(pattern.error()) || !text::is_valid_utf8(pattern_text) ||
                (with_base && !text::is_valid_utf8(base)),
            "pattern error text is not UTF-8");
    return 0;
  }
  for (const char* name : NAMES) {
    require(text::is_valid_utf8(pattern->component(name)), "component string is not UTF-8");
  }

  check_normalised(*pattern, ignore_case);

  const bool t = pattern->test(address);
  const auto e = pattern->exec(address);
  require(t == e.has_value(), "test and exec disagree");
  if (auto u = url::parse(address)) {
    require(pattern->test(*u) == t, "test of the string and of the parsed address disagree");
    if (e) require(e->hostname.input == u->hostname_view(), "exec's hostname input");
  }
  return 0;
}
