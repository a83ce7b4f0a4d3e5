/*
 * Checks URL patterns against a JSON table of conformance cases and against hand-written ones. For
 * the table, load_wpt reads and mends the file, shape_applicable drops the calls that the C++
 * interface cannot express, and run_case builds the pattern, compares its components and then its
 * match. A case reports its result as text, where an empty string means a pass, so that one run
 * can list every failing case. The later tests compile their own patterns and do not use the
 * table.
 */
#include "common/url_pattern.h"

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

// The data holds lone UTF-16 surrogates (as a page script could pass them);
// a script's URL pattern sees each as U+FFFD, which is what they become here.
std::string replace_lone_surrogates(const std::string& in) {
  auto hex_at = [&](std::size_t i) -> int {
    if (i + 6 > in.size() || in[i] != '\\' || in[i + 1] != 'u') return -1;
    int v = 0;
    for (std::size_t k = i + 2; k < i + 6; ++k) {
      char c = in[k];
      int d = (c >= '0' && c <= '9')   ? c - '0'
              : (c >= 'a' && c <= 'f') ? c - 'a' + 10
              : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                       : -1;
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    return v;
  };
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '\\' || i + 1 >= in.size()) {
      out += in[i];
      continue;
    }
    int v = hex_at(i);
    if (v >= 0xD800 && v <= 0xDBFF) {
      // The low half must start right after the six characters of the high one.
      int low = hex_at(i + 6);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        out.append(in, i, 12);
        // Eleven, because the loop's own ++i makes up the twelfth character of the pair.
        i += 11;
      } else {
        out += "\\uFFFD";
        i += 5;
      }
    } else if (v >= 0xDC00 && v <= 0xDFFF) {
      out += "\\uFFFD";
      i += 5;
    } else {
      out.append(in, i, 2);
      ++i;
    }
  }
  return out;
}

// The surrogates have to be replaced before parsing, because the JSON parser rejects a lone one.
// The check on the stream does not stop the function: a file that cannot be opened leaves an empty
// text, on which json::parse throws.
json load_wpt(const std::string& name) {
  std::ifstream in(std::string(TOVRA_SOURCE_DIR) + "/tests/common/data/wpt/" + name,
                   std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  std::stringstream ss;
  ss << in.rdbuf();
  return json::parse(replace_lone_surrogates(ss.str()));
}

// These names serve both as keys in the JSON cases and as arguments to component() and part_of().
const char* const COMPONENTS[] = {"protocol", "username", "password", "hostname",
                                  "port",     "pathname", "search",   "hash"};

// A key that is absent leaves its slot unset, which is not the same as a key given as "": only the
// latter stores a value.
UrlPatternInit init_from(const json& j) {
  UrlPatternInit init;
  auto take = [&](const char* key, std::optional<std::string>& slot) {
    if (j.contains(key)) slot = j[key].get<std::string>();
  };
  take("protocol", init.protocol);
  take("username", init.username);
  take("password", init.password);
  take("hostname", init.hostname);
  take("port", init.port);
  take("pathname", init.pathname);
  take("search", init.search);
  take("hash", init.hash);
  take("baseURL", init.base_url);
  return init;
}

// A name that matches none of the seven tests yields the hash, so pass only names from COMPONENTS.
// The reference points into r and must not outlive it.
const UrlPatternComponentResult& part_of(const UrlPatternResult& r, const std::string& name) {
  if (name == "protocol") return r.protocol;
  if (name == "username") return r.username;
  if (name == "password") return r.password;
  if (name == "hostname") return r.hostname;
  if (name == "port") return r.port;
  if (name == "pathname") return r.pathname;
  if (name == "search") return r.search;
  return r.hash;
}

// The value a URL object's getter shows, without its ':', '?' or '#'.
std::string base_component(const Url& u, const std::string& name) {
  if (name == "protocol") return u.scheme;
  if (name == "hostname") return u.hostname_view();
  if (name == "port") return u.port_view();
  if (name == "pathname") return u.path;
  // A query that is absent and one that is empty both read as "", as with the fragment below.
  if (name == "search") return u.query.value_or("");
  if (name == "hash") return u.fragment.value_or("");
  return "";
}

// Which earlier components, when given, stop a component from coming from the
// base URL.
const std::map<std::string, std::vector<std::string>> EARLIER = {
    {"protocol", {}},
    {"username", {}},
    {"password", {}},
    {"hostname", {"protocol"}},
    {"port", {"protocol", "hostname"}},
    {"pathname", {"protocol", "hostname", "port"}},
    {"search", {"protocol", "hostname", "port", "pathname"}},
    {"hash", {"protocol", "hostname", "port", "pathname", "search"}},
};

// Runs one case; returns what differs (empty when it passes).
std::string run_case(const json& c) {
  const json& pat = c["pattern"];
  Result<UrlPattern> created = err("not created");
  // One arm is a temporary, so the conditional yields a copy of pat[0]; binding it to a const
  // reference keeps that copy alive until the function returns.
  const json& first = pat.empty() ? json::object() : pat[0];
  UrlPatternOptions options;
  auto options_from = [&](const json& j) { options.ignore_case = j.value("ignoreCase", false); };
  // The number and types of the arguments choose the overload: a record, a record with options, a
  // string, a string with a base URL and perhaps options, or a string with options. A two-element
  // list of a record and a string would throw at get<std::string>(), so shape_applicable has to
  // run first.
  if (pat.empty() || (pat.size() == 1 && first.is_object())) {
    created = UrlPattern::create(init_from(first));
  } else if (first.is_object() && pat[1].is_object()) {
    options_from(pat[1]);
    created = UrlPattern::create(init_from(first), options);
  } else if (pat.size() == 1) {
    created = UrlPattern::create(first.get<std::string>());
  } else if (pat[1].is_string()) {
    if (pat.size() == 3) options_from(pat[2]);
    created = UrlPattern::create(first.get<std::string>(), pat[1].get<std::string>(), options);
  } else {
    options_from(pat[1]);
    created = UrlPattern::create(first.get<std::string>(), std::nullopt, options);
  }

  // Such a case ends here, as there is no pattern to inspect. Past this point expected_obj is
  // absent or holds components.
  if (c.contains("expected_obj") && c["expected_obj"] == "error")
    return created ? "expected an invalid pattern" : "";
  if (!created) return "pattern failed: " + created.error();
  const UrlPattern& pattern = *created;

  std::optional<Url> base;
  if (first.is_object() && first.contains("baseURL"))
    base = parse(first["baseURL"].get<std::string>());
  else if (pat.size() > 1 && pat[1].is_string())
    base = parse(pat[1].get<std::string>());
  const json expected_obj = c.value("expected_obj", json::object());
  const json empty_components = c.value("exactly_empty_components", json::array());
  auto exactly_empty = [&](const std::string& name) {
    for (const auto& e : empty_components)
      if (e == name) return true;
    return false;
  };

  std::string mismatch;
  for (const std::string name : COMPONENTS) {
    std::string want;
    if (expected_obj.contains(name)) {
      want = expected_obj[name];
    } else if (exactly_empty(name)) {
      want = "";
    } else if (first.is_object() && first.contains(name) &&
               !first[name].get<std::string>().empty()) {
      want = first[name];
    } else if (first.is_object() && [&] {
                 for (const auto& e : EARLIER.at(name))
                   if (first.contains(e)) return true;
                 return false;
               }()) {
      // Has to be tested before the base URL, or a search from the base would be expected beside a
      // pathname of the pattern's own.
      want = "*";
    } else if (base && name != "username" && name != "password") {
      // A pattern does not take user name or password from its base, so these two end at "*".
      want = base_component(*base, name);
    } else {
      want = "*";
    }
    if (pattern.component(name) != want)
      mismatch += name + ": want \"" + want + "\" got \"" + pattern.component(name) + "\"; ";
  }
  // Matching is tried only once the components agree; a case without inputs tests construction
  // alone.
  if (!mismatch.empty() || !c.contains("inputs")) return mismatch;

  const json& inputs = c["inputs"];
  std::optional<UrlPatternResult> got;
  bool matched;
  // An empty input list stands for a call without arguments, which matches like an empty record.
  if (inputs.empty() || inputs[0].is_object()) {
    UrlPatternInit in = inputs.empty() ? UrlPatternInit{} : init_from(inputs[0]);
    got = pattern.exec(in);
    matched = pattern.test(in);
  } else {
    std::optional<std::string> input_base;
    if (inputs.size() > 1) input_base = inputs[1].get<std::string>();
    got = pattern.exec(inputs[0].get<std::string>(), input_base);
    matched = pattern.test(inputs[0].get<std::string>(), input_base);
  }
  // A missing expected_match becomes null, and null means that no match is expected.
  const json expected = c.value("expected_match", json());
  if (matched != got.has_value()) return "test() and exec() disagree";
  if (expected.is_null()) return got ? "expected no match" : "";
  if (!got) return "expected a match";
  for (const std::string name : COMPONENTS) {
    json want_component;
    if (expected.contains(name)) {
      want_component = expected[name];
    } else {
      // A component the case leaves out should have matched the empty string. A wildcard records
      // that as group "0" with the value "", while an exactly empty pattern has no group to
      // record.
      want_component = {{"input", ""}, {"groups", json::object()}};
      if (!exactly_empty(name)) want_component["groups"]["0"] = "";
    }
    const UrlPatternComponentResult& have = part_of(*got, name);
    json groups = json::object();
    // A group that took no part in the match becomes null, which keeps it distinct from one that
    // matched "".
    for (const auto& [k, v] : have.groups) groups[k] = v ? json(*v) : json();
    if (have.input != want_component["input"].get<std::string>() ||
        groups != want_component["groups"])
      mismatch += name + ": want " + want_component.dump() + " got input \"" + have.input +
                  "\" groups " + groups.dump() + "; ";
  }
  return mismatch;
}

// Call shapes of the script binding that the C++ interface does not offer:
// an init record together with a base URL string, and arguments in an order
// only the binding's overload resolution rejects.
bool shape_applicable(const json& c) {
  const json& pat = c["pattern"];
  if (pat.size() == 2 && pat[0].is_object() && pat[1].is_string()) return false;
  // With three arguments the middle one has to be the base URL string.
  if (pat.size() == 3 && !pat[1].is_string()) return false;
  if (c.contains("inputs") && c["inputs"].size() == 2 && c["inputs"][0].is_object()) return false;
  return true;
}

// Failures are collected and checked once at the end, so one bad case does not hide the rest.
// Skipped shapes are counted apart, which keeps applicable equal to passed plus failures.
TEST(UrlPatternConformance, UrlPatternTestData) {
  int applicable = 0, passed = 0, not_applicable = 0;
  std::vector<std::string> failures;
  for (const auto& c : load_wpt("urlpatterntestdata.json")) {
    if (!shape_applicable(c)) {
      ++not_applicable;
      continue;
    }
    ++applicable;
    std::string mismatch = run_case(c);
    if (mismatch.empty())
      ++passed;
    else
      failures.push_back(c["pattern"].dump() + " inputs " + c.value("inputs", json()).dump() +
                         ": " + mismatch);
  }
  RecordProperty("urlpatterntestdata.json_applicable", applicable);
  RecordProperty("urlpatterntestdata.json_passed", passed);
  RecordProperty("urlpatterntestdata.json_not_applicable", not_applicable);
  std::printf(
      "url conformance: %d/%d applicable cases pass (urlpatterntestdata.json; %d call shapes not "
      "offered)\n",
      passed, applicable, not_applicable);
  std::string all;
  for (const auto& f : failures) all += f + "\n";
  EXPECT_TRUE(failures.empty()) << failures.size() << " failing cases:\n" << all;
}

// The capability origins as the shell compiles them: path "*" when the text
// gives none, an empty one or "/", search and hash "*" when none or empty.
UrlPattern origin_pattern(std::string_view text) {
  auto init = parse_constructor_string(text);
  EXPECT_TRUE(init) << text;
  if (!init->pathname || init->pathname->empty() || *init->pathname == "/") init->pathname = "*";
  if (!init->search || init->search->empty()) init->search = "*";
  if (!init->hash || init->hash->empty()) init->hash = "*";
  auto pattern = UrlPattern::create(*init);
  EXPECT_TRUE(pattern) << text << ": " << (pattern ? "" : pattern.error());
  return std::move(pattern).value();
}

TEST(UrlPattern, ShellOriginPatterns) {
  const UrlPattern panel = origin_pattern("https://panel.tovra.example");
  const UrlPattern globe = origin_pattern("https://globe.tovra.example");
  const UrlPattern any_below = origin_pattern("https://*.tovra.example");
  struct Case {
    const char* url;
    bool panel, globe, any_below;
  };
  // The table pins the edges of a match. An upper-case host and the default port 443 are
  // normalized away, but 8443 and http differ. The wildcard spans several labels, as in b.a, yet
  // the dot after it is literal, so neither tovra.example nor eviltovra.example fits.
  const Case cases[] = {
      {"https://panel.tovra.example/app/vantu?standalone=1&sv=1.1.0.18#top", true, false, true},
      {"https://panel.tovra.example", true, false, true},
      {"https://PANEL.tovra.example:443/x", true, false, true},
      {"http://panel.tovra.example/", false, false, false},
      {"https://panel.tovra.example:8443/", false, false, false},
      {"https://globe.tovra.example/map", false, true, true},
      {"https://a.tovra.example/", false, false, true},
      {"https://b.a.tovra.example/deep/path?q", false, false, true},
      {"https://tovra.example/", false, false, false},
      {"https://tovra.example.evil.example/", false, false, false},
      {"https://eviltovra.example/", false, false, false},
      {"https://other.example/", false, false, false},
      {"tovra://localhost/index.html", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(panel.test(c.url), c.panel) << c.url;
    EXPECT_EQ(globe.test(c.url), c.globe) << c.url;
    EXPECT_EQ(any_below.test(c.url), c.any_below) << c.url;
    auto parsed = parse(c.url);
    ASSERT_TRUE(parsed) << c.url;
    // The overload that takes a parsed URL must agree with the one that takes text.
    EXPECT_EQ(any_below.test(*parsed), c.any_below) << c.url;
  }
  EXPECT_EQ(any_below.component("hostname"), "*.tovra.example");
  EXPECT_EQ(any_below.component("pathname"), "*");
}

TEST(UrlPattern, InvalidPatternsAreErrors) {
  // Among these are a group that is never closed, a name used twice in one component, and a
  // relative text without a base URL to resolve it.
  const char* const bad[] = {"https://panel.tovra.example/(", "https://[:]/", "https://h/:a/:a",
                             "relative/path"};
  for (const char* text : bad) {
    auto pattern = UrlPattern::create(text);
    EXPECT_FALSE(pattern) << text;
    if (!pattern) {
      EXPECT_FALSE(pattern.error().empty());
    }
  }
}

TEST(UrlPattern, DefaultConstructedMatchesNothing) {
  const UrlPattern empty;
  EXPECT_FALSE(empty.test("https://panel.tovra.example/"));
  EXPECT_EQ(empty.component("hostname"), "");
}

// "**b" nests two wildcards; without a bound on the engine's work the
// failing match below would backtrack for hours.
TEST(UrlPattern, NestedWildcardsDoNotStall) {
  UrlPatternInit init;
  init.pathname = "**b";
  auto pattern = UrlPattern::create(init);
  ASSERT_TRUE(pattern) << pattern.error();
  EXPECT_TRUE(pattern->test("https://h/aaab"));
  // The path holds no "b", so no way of dividing the text among the repeated wildcards can
  // succeed.
  EXPECT_FALSE(pattern->test("https://h/" + std::string(200, 'a') + "%EF%BF%BD"));
}

// A newline between two wildcards is dropped by the encoding; the second
// wildcard must still be written so that the string reads back as two.
TEST(UrlPattern, TextTheEncodingDropsLeavesAReadableString) {
  auto pattern = UrlPattern::create("https://h/?a*\n(.*)+b");
  ASSERT_TRUE(pattern) << pattern.error();
  // Written as a bare "*", the second wildcard would follow the first directly and be read as its
  // modifier; the "(.*)" form keeps them apart.
  EXPECT_EQ(pattern->component("search"), "a*(.*)+b");
  UrlPatternInit again;
  // Feeding the component back in must give the same string again, which shows that nothing was
  // lost in writing it.
  again.search = pattern->component("search");
  auto reread = UrlPattern::create(again);
  ASSERT_TRUE(reread) << reread.error();
  EXPECT_EQ(reread->component("search"), "a*(.*)+b");
  EXPECT_TRUE(pattern->test("https://h/?axb"));
}

}  // namespace
}  // namespace tovra::url
