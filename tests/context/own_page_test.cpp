#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "context/own_page.h"
#include "tovra/build_settings.h"

namespace tovra::context {
namespace {

struct Case {
  const char* label;
  std::optional<std::string> url;
  bool own;
};

// "<scheme>://<panel host><rest>"; the linked product's PANEL_URL is
// https://<panel host>/app/vantu?standalone=1&sv=1.1.0.18.
std::string on_panel(std::string rest, std::string scheme = "https") {
  return scheme + "://" + std::string(settings::PANEL_HOST) + rest;
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  return s;
}

TEST(ContextOwnPage, MainWindowOnThePanelHostOverHttps) {
  const std::string host(settings::PANEL_HOST);
  const Case cases[] = {
      {"main", on_panel("/app/vantu?standalone=1&sv=1.1.0.18"), true},
      {"main", on_panel("/"), true},
      {"main", on_panel(":8443/other/path?q=1#f"), true},
      {"main", upper(on_panel("/app")), true},  // scheme and host normalised
      {"main", on_panel("./app"), false},  // another host text
      {"main", on_panel("/app/vantu", "http"), false},
      {"main", on_panel("/", "wss"), false},
      {"main", "https://a." + host + "/", false},
      {"main", on_panel(".evil.example/"), false},
      {"main", "https://user@evil.example/@" + host, false},
      {"main", "https://" + std::string(settings::GLOBE_HOST) + "/", false},
      {"main", "tovra://localhost/index.html", false},
      {"main", "about:blank", false},
      {"main", "not a url", false},
      {"main", "", false},
      {"main", std::nullopt, false},
      {"Main", on_panel("/"), false},
      {"main ", on_panel("/"), false},
      {"splash", on_panel("/"), false},
      {"tovra-battle-1", on_panel("/"), false},
      {"", on_panel("/"), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_own_main_page(c.label, c.url), c.own)
        << c.label << " " << c.url.value_or("(unreadable)");
  }
}

TEST(ContextOwnPage, PanelAddressThatDoesNotParseOwnsNothing) {
  EXPECT_FALSE(is_own_main_page_of(std::string(settings::PANEL_HOST) + "/app", "main", on_panel("/")));
  EXPECT_TRUE(is_own_main_page_of("https://other.example/x", "main", "https://other.example/y"));
}

TEST(ContextOwnPage, PanelUrlContainsToolPath) {
  EXPECT_TRUE(panel_url_contains("/app/vantu"));
  EXPECT_TRUE(panel_url_contains("standalone=1"));
  EXPECT_FALSE(panel_url_contains("/app/file-manager"));
  EXPECT_FALSE(panel_url_contains("/APP/VANTU"));
}

}  // namespace
}  // namespace tovra::context
