#include <cairo.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "context/app_context.h"
#include "context/version.h"

namespace tovra::context {
namespace {

struct GoodVersion {
  const char* text;
  SemanticVersion want;
};

TEST(ContextVersion, ParsesSemanticVersions) {
  const GoodVersion cases[] = {
      {"1.1.0", {1, 1, 0, "", ""}},
      {"0.0.0", {0, 0, 0, "", ""}},
      {"10.20.30", {10, 20, 30, "", ""}},
      {"1.2.3-rc.1", {1, 2, 3, "rc.1", ""}},
      {"1.2.3-alpha-beta.0.x-y", {1, 2, 3, "alpha-beta.0.x-y", ""}},
      {"1.2.3+build.5", {1, 2, 3, "", "build.5"}},
      {"1.2.3+001.exp-sha", {1, 2, 3, "", "001.exp-sha"}},
      {"1.2.3-0a.1+b-c", {1, 2, 3, "0a.1", "b-c"}},
      {"18446744073709551615.0.1", {18446744073709551615ull, 0, 1, "", ""}},
  };
  for (const GoodVersion& c : cases) {
    const Result<SemanticVersion> v = parse_semantic_version(c.text);
    ASSERT_TRUE(v.ok()) << c.text << ": " << v.error();
    EXPECT_EQ(*v, c.want) << c.text;
    EXPECT_EQ(to_string(*v), c.text);
  }
}

TEST(ContextVersion, RefusesOtherTexts) {
  for (const char* text :
       {"", "1", "1.1", "1.1.0.18", "1..0", ".1.0", "1.1.", "01.1.0", "1.01.0", "1.1.00",
        "v1.1.0", " 1.1.0", "1.1.0 ", "a.b.c", "1.1.0-", "1.1.0+", "1.1.0-rc..1", "1.1.0-01",
        "1.1.0+a+b", "1.1.0-r_c", "1.1.0+b!", "-1.1.0", "1.-1.0", "18446744073709551616.0.0"}) {
    const Result<SemanticVersion> v = parse_semantic_version(text);
    EXPECT_FALSE(v.ok()) << '"' << text << '"';
    if (!v.ok()) {
      EXPECT_NE(v.error().find(text), std::string::npos) << v.error();
    }
  }
}

TEST(ContextAppContext, PackageInfoOfThisProduct) {
  const AppPackageInfo info = make_package_info();
  EXPECT_EQ(info.name, "Tovra-vantu");
  EXPECT_EQ(info.version, (SemanticVersion{1, 1, 0, "", ""}));
  EXPECT_EQ(info.authors, "Tovra");
  EXPECT_EQ(info.description, "Tovra desktop standalone \u2014 vantu");
  EXPECT_EQ(info.description.size(), 34u);
  EXPECT_EQ(info.internal_name, "tovra_vantu");
}

TEST(ContextAppContext, ShellConfigValues) {
  const ShellConfig c = make_shell_config();
  EXPECT_EQ(c.product_name, "Tovra-vantu");
  EXPECT_EQ(c.version, "1.1.0");
  EXPECT_EQ(c.identifier, "io.tovra.desktop.vantu");
  EXPECT_FALSE(c.frontend_dist.empty());
  EXPECT_FALSE(c.dev_url.has_value());
  EXPECT_TRUE(c.windows.empty());
  EXPECT_FALSE(c.csp.has_value());
  EXPECT_FALSE(c.dev_csp.has_value());
  EXPECT_TRUE(c.global_page_script);
  EXPECT_EQ(c.bundle_icons,
            (std::vector<std::string>{"desktop-icons/32x32.png", "desktop-icons/128x128.png",
                                      "desktop-icons/128x128@2x.png", "desktop-icons/icon.png",
                                      "desktop-icons/icon.ico"}));
  EXPECT_TRUE(c.plugins.empty());
}

// The default window icon is the 16-pixel rendering of the mark: the same
// pixels as the 16 x 16 icon written for packaging.
TEST(ContextAppContext, DefaultWindowIconIsTheSmallMark) {
  const RgbaIcon icon = default_window_icon();
  ASSERT_EQ(icon.width, 16u);
  ASSERT_EQ(icon.height, 16u);
  ASSERT_EQ(icon.rgba.size(), 1024u);

  cairo_surface_t* png = cairo_image_surface_create_from_png(TOVRA_ICON_DIR "/hicolor/16.png");
  ASSERT_EQ(cairo_surface_status(png), CAIRO_STATUS_SUCCESS);
  ASSERT_EQ(cairo_image_surface_get_width(png), 16);
  const unsigned char* data = cairo_image_surface_get_data(png);
  const int stride = cairo_image_surface_get_stride(png);
  int opaque = 0;
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 16; ++x) {
      const std::uint32_t p = reinterpret_cast<const std::uint32_t*>(data + y * stride)[x];
      const unsigned a = p >> 24;
      const std::uint8_t* q = &icon.rgba[(y * 16 + x) * 4];
      ASSERT_EQ(q[3], a) << x << ',' << y;
      if (a == 255) {
        ++opaque;
        EXPECT_NEAR(q[0], (p >> 16) & 0xff, 1) << x << ',' << y;
        EXPECT_NEAR(q[1], (p >> 8) & 0xff, 1) << x << ',' << y;
        EXPECT_NEAR(q[2], p & 0xff, 1) << x << ',' << y;
      }
    }
  }
  cairo_surface_destroy(png);
  EXPECT_GT(opaque, 64);  // a mark, not an empty square
  EXPECT_EQ(icon.rgba[3], 0);  // corners stay transparent
}

TEST(ContextAppContext, GeneratedContextHoldsItsParts) {
  std::vector<AssetEntry> entries = EmbeddedAssetTable::generated().entries();
  entries.resize(1);  // a table of its own, to see that it is the one kept
  const AppContext ctx = make_generated_context(EmbeddedAssetTable(entries));
  ASSERT_EQ(ctx.assets.entries().size(), 1u);
  EXPECT_TRUE(ctx.assets.lookup("/index.html").has_value());
  EXPECT_FALSE(ctx.assets.lookup("/splash.html").has_value());
  EXPECT_EQ(ctx.config.identifier, make_shell_config().identifier);
  EXPECT_EQ(ctx.package_info.version, (SemanticVersion{1, 1, 0, "", ""}));
  EXPECT_EQ(ctx.default_window_icon.rgba, default_window_icon().rgba);
  EXPECT_FALSE(ctx.tray_icon.has_value());
  EXPECT_EQ(ctx.invoke_pattern, InvokePattern::Plain);
}

TEST(ContextAppContextDeathTest, BrokenInvariantEndsTheProcess) {
  EXPECT_DEATH(broken_invariant("not a semantic version: \"1.x\""),
               "context: not a semantic version");
}

}  // namespace
}  // namespace tovra::context
