#pragma once
// URL patterns after the WHATWG URL Pattern Standard: a pattern per URL
// component ("https", "*.tovra.example", "/app/*", ...), each compiled to a
// regular expression, matched against the components of a parsed URL. The
// shell uses them for the origins its capabilities are granted to.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/url.h"

namespace tovra::url {

struct UrlPatternInit {
  std::optional<std::string> protocol, username, password, hostname, port, pathname, search, hash,
      base_url;
  friend bool operator==(const UrlPatternInit&, const UrlPatternInit&) = default;
};

struct UrlPatternOptions {
  bool ignore_case = false;
};

// Parses a constructor string ("https://*.tovra.example/foo?x#y") into its
// components. base, when given, becomes base_url of the result.
Result<UrlPatternInit> parse_constructor_string(
    std::string_view text, std::optional<std::string_view> base = std::nullopt);

// What one component of a match captured: the component's input and each
// named group (nullopt when the group did not take part).
struct UrlPatternComponentResult {
  std::string input;
  std::map<std::string, std::optional<std::string>> groups;
};

struct UrlPatternResult {
  UrlPatternComponentResult protocol, username, password, hostname, port, pathname, search, hash;
};

class UrlPattern {
 public:
  // An empty pattern, until one from create() is assigned: matches nothing.
  UrlPattern() = default;

  // Compiles the components; missing ones become "*". Error text on an
  // invalid pattern.
  static Result<UrlPattern> create(const UrlPatternInit& init, UrlPatternOptions options = {});
  // A constructor string; without a base it must name a protocol.
  static Result<UrlPattern> create(std::string_view constructor_string,
                                   std::optional<std::string_view> base = std::nullopt,
                                   UrlPatternOptions options = {});

  bool test(std::string_view input, std::optional<std::string_view> base = std::nullopt) const;
  bool test(const Url& url) const;
  bool test(const UrlPatternInit& input) const;

  std::optional<UrlPatternResult> exec(std::string_view input,
                                       std::optional<std::string_view> base = std::nullopt) const;
  std::optional<UrlPatternResult> exec(const Url& url) const;
  std::optional<UrlPatternResult> exec(const UrlPatternInit& input) const;

  // The normalised pattern string of "protocol", "username", "password",
  // "hostname", "port", "pathname", "search" or "hash".
  const std::string& component(std::string_view name) const;
  // True when any component holds a custom regular expression group.
  bool has_regexp_groups() const;

  struct Component;  // compiled form of one component

 private:
  struct Inputs {
    std::string protocol, username, password, hostname, port, pathname, search, hash;
  };
  std::optional<UrlPatternResult> match(const Inputs& inputs) const;

  std::vector<std::shared_ptr<const Component>> components_;  // in the order of the names above
};

}  // namespace tovra::url
