// The URL parser: whatever parses must serialise to an address that parses
// to the same record (the href of a parsed href is itself), with and
// without a base, after the setters' state overrides, and through the host
// parser's domain to ASCII.

#include <string>
#include <string_view>

#include "common/text.h"
#include "common/url.h"
#include "support.h"

using namespace tovra;
using fuzz::require;

namespace {

void check_stable(const url::Url& u, std::string_view what) {
  const std::string href = u.href();
  require(text::is_valid_utf8(href), std::string(what) + ": href is not UTF-8");
  for (unsigned char c : href) {
    // Opaque paths keep spaces; everything else is percent-encoded.
    require(c >= 0x20 && c < 0x7F, std::string(what) + ": href holds a byte outside printable ASCII");
  }
  auto again = url::parse(href);
  require(again.has_value(), std::string(what) + ": href does not parse: " + href);
  require(again->href() == href, std::string(what) + ": href changes on re-parse: " + href +
                                     " -> " + again->href());
  require(*again == u, std::string(what) + ": re-parsed record differs: " + href);
  (void)u.origin();
  (void)u.host_and_port();
  require(u.href_without_fragment() + (u.fragment ? "#" + *u.fragment : "") == href,
          std::string(what) + ": href_without_fragment");
}

// The setters of a page's URL object, each as the Standard runs it.
bool set_component(url::Url& u, unsigned which, std::string_view value) {
  using url::State;
  switch (which % 6) {
    case 0:  // protocol
      return url::parse_with_override(std::string(value) + ":", u, State::SchemeStart);
    case 1:  // host, hostname
      if (u.opaque_path) return false;
      return url::parse_with_override(value, u, which % 12 < 6 ? State::Host : State::Hostname);
    case 2:  // port
      if (!u.host || u.host->empty() || u.scheme == "file") return false;
      if (value.empty()) {
        u.port.reset();
        return true;
      }
      return url::parse_with_override(value, u, State::Port);
    case 3:  // pathname
      if (u.opaque_path) return false;
      u.path.clear();
      return url::parse_with_override(value, u, State::PathStart);
    case 4:  // search
      if (!value.empty() && value[0] == '?') value.remove_prefix(1);
      if (value.empty()) {
        u.query.reset();
        return true;
      }
      u.query = "";
      return url::parse_with_override(value, u, State::Query);
    default:  // hash
      if (!value.empty() && value[0] == '#') value.remove_prefix(1);
      if (value.empty()) {
        u.fragment.reset();
        return true;
      }
      u.fragment = "";
      return url::parse_with_override(value, u, State::Fragment);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;
  std::string_view rest = fuzz::as_text(data, size);
  const std::string_view input = fuzz::next_piece(rest);
  const std::string_view base_text = fuzz::next_piece(rest);
  const std::string_view setter = rest;

  auto u = url::parse(input);
  if (u) check_stable(*u, "parse");

  if (auto base = url::parse(base_text)) {
    check_stable(*base, "base");
    if (auto rel = url::parse(input, &*base)) check_stable(*rel, "relative");
    // A setter's value on the base: what a page's URL object does.
    if (!setter.empty()) {
      url::Url changed = *base;
      if (set_component(changed, static_cast<unsigned char>(setter[0]), setter.substr(1)))
        check_stable(changed, "setter");
    }
  }

  if (auto ascii = url::domain_to_ascii(input)) {
    auto twice = url::domain_to_ascii(*ascii);
    require(twice && *twice == *ascii, "domain_to_ascii is not idempotent: " + *ascii);
  }
  for (bool opaque : {false, true}) {
    if (auto host = url::parse_host(input, opaque)) {
      auto again = url::parse_host(*host, opaque);
      require(again && *again == *host, "parse_host is not idempotent: " + *host);
    }
  }
  const std::string encoded = url::percent_encode(input, url::EncodeSet::Component);
  require(url::percent_decode(encoded) == input, "percent_decode of percent_encode");
  return 0;
}
