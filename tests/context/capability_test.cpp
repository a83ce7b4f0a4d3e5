#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "context/app_context.h"
#include "context/capability.h"
#include "tovra/build_settings.h"

namespace tovra::context {
namespace {

const std::string PANEL(settings::PANEL_HOST);
const std::string GLOBE(settings::GLOBE_HOST);
const std::string DOMAIN(settings::MAKER_DOMAIN);

const CommandAuthority& authority() {
  static const CommandAuthority a = make_command_authority();
  return a;
}

TEST(ContextGlob, Matching) {
  struct Case {
    const char* pattern;
    const char* label;
    bool match;
  };
  const Case cases[] = {
      {"main", "main", true},
      {"main", "main2", false},
      {"main", "Main", false},
      {"main", "mai", false},
      {"main", "", false},
      {"tovra-battle-*", "tovra-battle-", true},
      {"tovra-battle-*", "tovra-battle-x", true},
      {"tovra-battle-*", "tovra-battle", false},
      {"tovra-battle-*", "xtovra-battle-1", false},
      {"*", "", true},
      {"*", "anything", true},
      {"", "", true},
      {"", "a", false},
      {"a*b*c", "abc", true},
      {"a*b*c", "a-b-b-c", true},
      {"a*b*c", "acb", false},
      {"a*b*c", "abcb", false},
      {"*ab", "ab", true},
      {"ab*ab", "ab", false},  // prefix and suffix may not overlap
      {"ab*ab", "abab", true},
      {"a**b", "ab", true},
      {"*-*", "x-y", true},
      {"*-*", "xy", false},
      {"a/b", "a\\b", true},  // the two slashes are one character
      {"a\\*", "a/c", true},
      {"a?", "ab", false},    // no other wildcard
      {"[ab]", "a", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Glob::compile(c.pattern).matches(c.label), c.match)
        << '"' << c.pattern << "\" ~ \"" << c.label << '"';
  }
  EXPECT_EQ(Glob::compile("private-*").source(), "private-*");
}

TEST(ContextOriginPattern, CoversTheWholeOrigin) {
  struct Case {
    std::string text;
    const char* pathname;
    const char* search;
    const char* hash;
  };
  const Case cases[] = {
      {"https://" + PANEL, "*", "*", "*"},
      {"https://" + PANEL + "/", "*", "*", "*"},
      {"https://" + PANEL + "/app/*", "/app/*", "*", "*"},
      {"https://" + PANEL + "/app?x=1#top", "/app", "x=1", "top"},
  };
  for (const Case& c : cases) {
    const Result<url::UrlPattern> p = compile_origin_pattern(c.text);
    ASSERT_TRUE(p.ok()) << c.text << ": " << p.error();
    EXPECT_EQ(p->component("protocol"), "https") << c.text;
    EXPECT_EQ(p->component("pathname"), c.pathname) << c.text;
    EXPECT_EQ(p->component("search"), c.search) << c.text;
    EXPECT_EQ(p->component("hash"), c.hash) << c.text;
  }
  EXPECT_FALSE(compile_origin_pattern("https://" + PANEL + "/(").ok());
}

TEST(ContextCapability, ResolvedShape) {
  const CommandAuthority& a = authority();
  EXPECT_TRUE(a.has_app_manifest);
  EXPECT_TRUE(a.denied.empty());
  EXPECT_EQ(a.manifests.size(), 11u);
  EXPECT_EQ(a.manifests.begin()->first, "__app-acl__");
  ASSERT_EQ(a.allowed.size(), 148u);

  std::size_t own = 0;
  for (const auto& [key, grants] : a.allowed) {
    own += key.rfind("plugin:", 0) == 0 ? 0 : 1;
    ASSERT_EQ(grants.size(), 4u) << key;
    EXPECT_TRUE(std::holds_alternative<LocalOrigin>(grants[0].origin)) << key;
    const std::vector<std::string_view> remotes = {settings::PANEL_ORIGIN, settings::GLOBE_ORIGIN,
                                                   settings::SUBDOMAIN_ORIGIN_PATTERN};
    for (std::size_t i = 1; i < 4; ++i) {
      const auto* remote = std::get_if<RemoteOrigin>(&grants[i].origin);
      ASSERT_NE(remote, nullptr) << key << ' ' << i;
      EXPECT_EQ(remote->source, remotes[i - 1]) << key;
    }
    for (const CommandGrant& g : grants) {
      ASSERT_EQ(g.windows.size(), 3u) << key;
      EXPECT_EQ(g.windows[0].source(), "main");
      EXPECT_EQ(g.windows[1].source(), "tovra-battle-*");
      EXPECT_EQ(g.windows[2].source(), "private-*");
      EXPECT_TRUE(g.webviews.empty()) << key;
      EXPECT_FALSE(g.scope.has_value()) << key;
    }
  }
  EXPECT_EQ(own, 56u);
}

struct Call {
  std::string key;
  std::string window;
  bool local;
  std::string url;
  bool admitted;
};

// Every call twice: the repeat finds the origin answers remembered.
void check(const std::vector<Call>& calls) {
  for (int pass = 0; pass < 2; ++pass) {
    for (const Call& c : calls) {
      EXPECT_EQ(authority().admits(c.key, c.window, c.window, c.local, c.url), c.admitted)
          << '"' << c.key << "\" from \"" << c.window << "\" on " << (c.local ? "local " : "")
          << c.url << ", pass " << pass;
    }
  }
}

TEST(ContextCapability, AdmitsByOrigin) {
  check({
      {"fm_copy", "main", false, "https://" + PANEL + "/app/vantu?standalone=1&sv=1.1.0.18", true},
      {"fm_copy", "main", false, "https://" + PANEL + "/", true},
      {"fm_copy", "main", false, "https://" + PANEL + "/deep/path/x.html?a=1&b=2#frag", true},
      {"fm_copy", "main", false, "https://" + PANEL, true},
      {"fm_copy", "main", false, "https://" + PANEL + ":443/app", true},  // the default port
      {"fm_copy", "main", false, "https://" + PANEL + ":8443/app", false},  // another origin
      {"fm_copy", "main", false, "http://" + PANEL + "/app", false},
      {"fm_copy", "main", false, "wss://" + PANEL + "/", false},
      {"fm_copy", "main", false, "https://" + GLOBE + "/", true},
      {"tts_speak", "main", false, "https://a." + DOMAIN + "/x", true},
      {"tts_speak", "main", false, "https://b.a." + DOMAIN + "/x?y#z", true},
      {"tts_speak", "main", false, "https://" + DOMAIN + "/", false},
      {"tts_speak", "main", false, "http://a." + DOMAIN + "/", false},
      {"tts_speak", "main", false, "https://evil.example/", false},
      {"tts_speak", "main", false, "https://" + DOMAIN + ".evil.example/", false},
      {"tts_speak", "main", false, "https://a" + DOMAIN + "/", false},
      {"tts_speak", "main", false, "not a url", false},
      {"tts_speak", "main", false, "", false},
      // Local pages: allowed in "main", not in the splash window.
      {"tovra_app_ready", "main", true, "tovra://localhost/index.html", true},
      {"tovra_app_ready", "splash", true, "tovra://localhost/splash.html", false},
      {"plugin:event|listen", "splash", true, "tovra://localhost/splash.html", false},
      // A page address that looks local is still judged as remote.
      {"fm_copy", "main", false, "tovra://localhost/index.html", false},
  });
}

// More addresses than the origin memo keeps, twice over: what it forgot is
// tested again, and no address takes another's answer. Addresses too long to
// be kept are judged all the same.
TEST(ContextCapability, ManyAddressesKeepTheirOwnAnswers) {
  const CommandAuthority a = make_command_authority();
  const std::string tail(OriginMemo::MAX_ADDRESS_BYTES, 'q');
  for (int round = 0; round < 2; ++round) {
    EXPECT_TRUE(a.admits("fm_copy", "main", "main", false, "https://" + PANEL + "/" + tail));
    EXPECT_FALSE(a.admits("fm_copy", "main", "main", false, "https://evil.example/" + tail));
    for (std::size_t i = 0; i < OriginMemo::MAX_ADDRESSES * 2; ++i) {
      const std::string n = std::to_string(i);
      const std::string panel = "https://" + PANEL + "/p" + n;
      EXPECT_TRUE(a.admits("fm_copy", "main", "main", false, panel)) << panel;
      EXPECT_FALSE(a.admits("fm_copy", "splash", "splash", false, panel)) << panel;
      EXPECT_TRUE(a.admits("tts_speak", "main", "main", false, "https://h" + n + "." + DOMAIN + "/"));
      EXPECT_FALSE(a.admits("tts_speak", "main", "main", false, "https://h" + n + ".evil.example/"));
    }
  }
}

TEST(ContextCapability, AdmitsByWindowLabel) {
  const std::string page = "https://" + PANEL + "/app";
  std::vector<Call> calls;
  for (const char* label : {"main", "tovra-battle-", "tovra-battle-x", "tovra-battle-a-b",
                            "private-", "private-x"}) {
    calls.push_back({"tovra_window_ctl", label, false, page, true});
  }
  for (const char* label : {"main2", "main ", "Main", "MAIN", "splash", "tovra-game",
                            "tovra-battle", "private", "Private-x", "", "xmain"}) {
    calls.push_back({"tovra_window_ctl", label, false, page, false});
  }
  check(calls);
}

TEST(ContextCapability, AdmitsByExactKey) {
  const std::string page = "https://" + PANEL + "/app";
  check({
      {"pexa_devtools", "main", false, page, true},
      {"pexa_set_options", "main", false, page, true},
      {"tovra_signin_forget", "main", false, page, true},
      {"tovra_signin_forget_here", "main", false, page, true},
      {"plugin:resources|close", "main", false, page, true},
      {"plugin:window|title", "main", false, page, true},
      {"plugin:app|framework_version", "main", false, page, true},
      {"status", "main", false, page, false},
      {"av_scan", "main", false, page, false},
      {"history", "main", false, page, false},
      {"fm-copy", "main", false, page, false},
      {"FM_COPY", "main", false, page, false},
      {"fm_copy ", "main", false, page, false},
      {"", "main", false, page, false},
      {"plugin:window|close", "main", false, page, false},
      {"plugin:window|set_size", "main", false, page, false},
      {"plugin:window|show", "main", false, page, false},
      {"window|title", "main", false, page, false},
      {"plugin:window|title ", "main", false, page, false},
      {"allow-fm-copy", "main", false, page, false},
  });
}

// Denied keys are refused before the allowed map is read; webview patterns
// admit on their own.
TEST(ContextCapability, DeniedAndWebviewPatterns) {
  Capability c;
  c.identifier = "test";
  c.local = true;
  c.windows = {"main"};
  c.webviews = {"inner-*"};
  c.permissions = {"allow-fm-copy", "allow-fm-list", "deny-fm-list"};
  const Result<CommandAuthority> a = resolve_capability(c, make_manifest_map());
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_EQ(a->allowed.size(), 2u);
  EXPECT_EQ(a->denied.size(), 1u);
  EXPECT_TRUE(a->admits("fm_copy", "main", "main", true, ""));
  EXPECT_FALSE(a->admits("fm_list", "main", "main", true, ""));
  EXPECT_TRUE(a->admits("fm_copy", "other", "inner-1", true, ""));
  EXPECT_FALSE(a->admits("fm_copy", "other", "other", true, ""));
  EXPECT_FALSE(a->admits("fm_copy", "main", "main", false, "https://" + PANEL + "/"));

  c.permissions = {"allow-nothing-here"};
  EXPECT_FALSE(resolve_capability(c, make_manifest_map()).ok());
  c.permissions = {"allow-fm-copy"};
  c.remote_urls = {"https://" + PANEL + "/("};
  EXPECT_FALSE(resolve_capability(c, make_manifest_map()).ok());
}

TEST(ContextCapability, RefusalText) {
  EXPECT_EQ(not_allowed_text("status"), "Command status not allowed by ACL");
  EXPECT_EQ(not_allowed_text("plugin:window|close"), "Command plugin:window|close not allowed by ACL");
}

TEST(ContextCapability, GeneratedContextCarriesTheAuthority) {
  const AppContext ctx = make_generated_context(EmbeddedAssetTable({}));
  EXPECT_EQ(ctx.authority.allowed.size(), 148u);
  EXPECT_TRUE(ctx.authority.has_app_manifest);
  EXPECT_FALSE(ctx.authority.admits("tovra_app_ready", "splash", "splash", true,
                                    "tovra://localhost/splash.html"));
}

}  // namespace
}  // namespace tovra::context
