/*
 * Runs the URL parser and the IDNA conversion over two JSON files of conformance cases, then over
 * short hand-written tables. The conformance tests share one path: load_wpt reads a file, a skip
 * table takes out listed inputs, and the remaining cases are counted in a Tally as a pass or a
 * failure text. Its report makes one assertion at the end, so a mismatch does not stop the walk
 * and one run lists all failing inputs. The hand-written tests assert directly on Url fields and
 * on domain_to_ascii.
 */
#include "common/url.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace tovra::url {
namespace {

using nlohmann::json;

// Reads in binary so that the bytes reach the JSON parser unchanged. The check on the stream does
// not stop the function: with a missing file the text stays empty and json::parse throws, which
// fails the calling test after the file name has been reported.
json load_wpt(const std::string& name) {
  std::ifstream in(std::string(TOVRA_SOURCE_DIR) + "/tests/common/data/wpt/" + name,
                   std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  std::stringstream ss;
  ss << in.rdbuf();
  return json::parse(ss.str());
}

// Cases this machine cannot pass, with the reason. Keyed by input.
const std::map<std::string, std::string>& url_skips() {
  static const std::map<std::string, std::string> skips = {};
  return skips;
}
// ICU 72 carries the Unicode 15.0 IDNA mapping table; these inputs changed
// status in the 15.1 and 16.0 tables the data was written against.
const std::map<std::string, std::string>& toascii_skips() {
  // Must be declared before the map, whose initialiser appends to it. The test looks up keys only,
  // so the reason text appears in no output.
  static const std::string NEWER = "IDNA mapping table newer than ICU 72 (Unicode 15.0)";
  static const std::map<std::string, std::string> skips = {
      {"look\u180Eout.net", NEWER + ": U+180E became ignored"},
      {"look\u206Bout.net", NEWER + ": U+206B became ignored"},
      {"\u04C0.com", NEWER + ": U+04C0 became mapped"},
      {"\U0002F868.com", NEWER + ": U+2F868 became mapped"},
      {"\u2183.com", NEWER + ": U+2183 became mapped"},
      {"\u1E9E.com", NEWER + ": U+1E9E maps to U+00DF, not \"ss\""},
      {"\u1E9E.foo.com", NEWER + ": U+1E9E maps to U+00DF, not \"ss\""},
  };
  return skips;
}

// After a walk, applicable equals passed plus the number of failures, and skipped inputs stand
// outside that sum. Ten cases with one skipped and two failing give applicable 9, passed 7,
// skipped 1.
struct Tally {
  int applicable = 0;
  int passed = 0;
  int skipped = 0;
  std::vector<std::string> failures;

  void report(const char* file) {
    ::testing::Test::RecordProperty(std::string(file) + "_applicable", applicable);
    ::testing::Test::RecordProperty(std::string(file) + "_passed", passed);
    ::testing::Test::RecordProperty(std::string(file) + "_skipped", skipped);
    std::printf("url conformance: %d/%d applicable cases pass (%s; %d skipped)\n", passed,
                applicable, file, skipped);
    std::string all;
    for (const auto& f : failures) all += f + "\n";
    EXPECT_TRUE(failures.empty()) << failures.size() << " failing cases:\n" << all;
  }
};

TEST(UrlConformance, UrlTestData) {
  Tally tally;
  for (const auto& c : load_wpt("urltestdata.json")) {
    if (c.is_string()) continue;  // a comment
    const std::string input = c["input"];
    if (url_skips().count(input)) {
      ++tally.skipped;
      continue;
    }
    ++tally.applicable;
    std::optional<Url> got;
    std::optional<Url> base;
    // Stays true when the case has no base. A base that does not parse leaves got empty, so the
    // case counts as a parse failure: a pass if the data expects failure, a mismatch if not.
    bool base_ok = true;
    if (c["base"].is_string()) {
      base = parse(c["base"].get<std::string>());
      base_ok = base.has_value();
    }
    if (base_ok) got = parse(input, base ? &*base : nullptr);

    std::string mismatch;
    if (c.value("failure", false)) {
      if (got) mismatch = "expected failure, got " + got->href();
    } else if (!got) {
      mismatch = "unexpected failure";
    } else {
      const Url& u = *got;
      const std::pair<const char*, std::string> fields[] = {
          {"href", u.href()},          {"protocol", u.protocol_view()},
          {"username", u.username},    {"password", u.password},
          {"host", u.host_and_port()}, {"hostname", u.hostname_view()},
          {"port", u.port_view()},     {"pathname", u.path},
          {"search", u.search_view()}, {"hash", u.hash_view()},
          {"origin", u.origin()},
      };
      for (const auto& [name, value] : fields) {
        // A field the data leaves out is not compared. The loop goes on after a difference, so one
        // message can name several wrong fields.
        if (!c.contains(name)) continue;
        if (c[name].get<std::string>() != value)
          mismatch += std::string(name) + ": want \"" + c[name].get<std::string>() + "\" got \"" +
                      value + "\"; ";
      }
    }
    if (mismatch.empty())
      ++tally.passed;
    else
      tally.failures.push_back("input \"" + input + "\" base " + c["base"].dump() + ": " +
                               mismatch);
  }
  tally.report("urltestdata.json");
}

// An address whose last label starts with a digit goes through the IPv4
// parser after domain to ASCII, and percent signs and delimiters are dealt
// with by the URL parser before it; domain_to_ascii alone is compared only on
// inputs free of both.
bool direct_applicable(const std::string& input) {
  if (input.find_first_of("%/?#\\:@[]") != std::string::npos) return false;
  std::string_view s = input;
  // Without this step "1.2.3.4." would have an empty last label and be accepted; with it the label
  // is "4" and the input is left out.
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  auto dot = s.rfind('.');
  std::string_view last = dot == std::string_view::npos ? s : s.substr(dot + 1);
  // Full stops other than U+002E are mapped to it by UTS #46.
  if (s.find("\xE3\x80\x82") != std::string_view::npos ||
      s.find("\xEF\xBC\x8E") != std::string_view::npos ||
      s.find("\xEF\xBD\xA1") != std::string_view::npos)
    return false;
  // "a.1b" has the last label "1b" and is refused, "1.b" has "b" and is accepted. An empty input
  // or a lone dot leaves an empty label and is accepted too.
  return last.empty() || !(last[0] >= '0' && last[0] <= '9');
}

TEST(UrlConformance, ToAscii) {
  Tally tally;
  for (const auto& c : load_wpt("toascii.json")) {
    if (c.is_string()) continue;
    const std::string input = c["input"];
    if (toascii_skips().count(input)) {
      ++tally.skipped;
      continue;
    }
    ++tally.applicable;
    const bool fails = c["output"].is_null();
    // The path after the input shows whether the whole input was read as the host: an input "a/b"
    // would give the path "/b/x" and miss the comparison with "/x" below.
    auto got = parse("https://" + input + "/x");
    std::string mismatch;
    if (fails) {
      if (got) mismatch = "expected failure, got " + got->href();
    } else if (!got) {
      mismatch = "unexpected failure";
    } else {
      const std::string want = c["output"];
      if (got->host_and_port() != want || got->hostname_view() != want || got->path != "/x")
        mismatch = "want host " + want + ", got " + got->href();
    }
    if (mismatch.empty() && direct_applicable(input)) {
      auto direct = domain_to_ascii(input);
      if (fails && direct) mismatch = "domain_to_ascii: expected failure, got " + *direct;
      // An empty optional compares unequal to any string, so a failed conversion lands here as
      // well and is printed as "failure".
      if (!fails && direct != c["output"].get<std::string>())
        mismatch = "domain_to_ascii: got " + direct.value_or("failure");
    }
    if (mismatch.empty())
      ++tally.passed;
    else
      tally.failures.push_back("input \"" + input + "\": " + mismatch);
  }
  tally.report("toascii.json");
}

// The record fields the shell compares directly (the conformance data sees
// them only through the script-side views).
TEST(Url, FieldsTheShellCompares) {
  struct Case {
    const char* input;
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
    const char* origin;
  };
  const Case cases[] = {
      {"https://PANEL.Tovra.Example/app/vantu?standalone=1", "panel.tovra.example", std::nullopt,
       "https://panel.tovra.example"},
      {"https://panel.tovra.example:443/", "panel.tovra.example", std::nullopt,
       "https://panel.tovra.example"},
      {"https://panel.tovra.example:8443/", "panel.tovra.example", 8443,
       "https://panel.tovra.example:8443"},
      {"javascript:alert(1)", std::nullopt, std::nullopt, "null"},
      {"file:///etc/passwd", "", std::nullopt, "null"},
      {"tovra://localhost/index.html", "localhost", std::nullopt, "null"},
  };
  for (const auto& c : cases) {
    auto u = parse(c.input);
    ASSERT_TRUE(u) << c.input;
    EXPECT_EQ(u->host, c.host) << c.input;
    EXPECT_EQ(u->port, c.port) << c.input;
    EXPECT_EQ(u->origin(), c.origin) << c.input;
  }
  EXPECT_FALSE(parse("/x", std::string_view("not a base")));
  // From /a/c/d the last segment d goes, ".." removes c, and b is appended to /a/, which leaves
  // /a/b with the new query and fragment.
  auto relative = parse("../b?q#f", std::string_view("https://h/a/c/d"));
  ASSERT_TRUE(relative);
  EXPECT_EQ(relative->href(), "https://h/a/b?q#f");
}

// The parser only uses the lenient mode; strict mode adds the STD3 and DNS
// length rules.
TEST(Url, DomainToAsciiStrictness) {
  const std::string long_label(64, 'a');
  struct Case {
    std::string domain;
    bool lenient_ok;
    bool strict_ok;
  };
  // Three rows separate the modes: the underscore breaks the STD3 rule, the 64-letter label is one
  // over the DNS limit of 63, and "a..example" has an empty label.
  const Case cases[] = {
      {"example.com", true, true},
      {"a_b.example", true, false},
      {long_label + ".example", true, false},
      {"a..example", true, false},
      {"b\u00FCcher.example", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(domain_to_ascii(c.domain, false).has_value(), c.lenient_ok) << c.domain;
    EXPECT_EQ(domain_to_ascii(c.domain, true).has_value(), c.strict_ok) << c.domain;
  }
  // The table checks success or failure only; this pins the resulting text, with capitals lowered
  // and U+00FC encoded.
  EXPECT_EQ(domain_to_ascii("B\u00FCcher.Example", true), "xn--bcher-kva.example");
}

}  // namespace
}  // namespace tovra::url
