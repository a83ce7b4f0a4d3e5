// Numbers that machines read, in the locales a user may run in: GTK
// sets LC_NUMERIC from the user's locale before any window is built, so a
// colour written with the C library's number formatting reads "1,0000" under
// a German or French locale, which GTK's CSS parser refuses.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <clocale>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/text.h"
#include "support/temp_dir.h"
#include "webview/internal.h"

namespace tovra::webview {
namespace {

struct LocaleCase {
  const char* name;        // as LANG would name it
  const char* definition;  // localedef's source and charmap, for a system without it
  const char* decimal_point;
};

const LocaleCase LOCALES[] = {
    {"C", nullptr, "."},
    {"de_DE.UTF-8", "de_DE", ","},
    {"fr_FR.UTF-8", "fr_FR", ","},
};

bool locale_exists(const char* name) {
  locale_t l = newlocale(LC_ALL_MASK, name, nullptr);
  if (l == nullptr) return false;
  freelocale(l);
  return true;
}

// The locales this system lacks are compiled into a private folder that
// LOCPATH then names; LOCPATH hides the system's own, so all of them are.
class MachineNumbers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    bool missing = false;
    for (const auto& c : LOCALES) missing = missing || !locale_exists(c.name);
    if (!missing) return;
    folder_ = new tovra::testing::TempDir();
    for (const auto& c : LOCALES) {
      if (c.definition == nullptr) continue;
      const std::string command = std::string("localedef -i ") + c.definition + " -f UTF-8 '" +
                                  folder_->str(c.name) + "' 2>&1";
      ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }
    ::setenv("LOCPATH", folder_->str().c_str(), 1);
  }
  static void TearDownTestSuite() {
    std::setlocale(LC_ALL, "C");
    delete folder_;
    folder_ = nullptr;
  }
  static tovra::testing::TempDir* folder_;
};

tovra::testing::TempDir* MachineNumbers::folder_ = nullptr;

int css_errors(const std::string& css) {
  GtkCssProvider* provider = gtk_css_provider_new();
  int errors = 0;
  g_signal_connect(provider, "parsing-error",
                   G_CALLBACK(+[](GtkCssProvider*, GtkCssSection*, GError*, gpointer count) {
                     ++*static_cast<int*>(count);
                   }),
                   &errors);
  gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
  g_object_unref(provider);
  return errors;
}

TEST_F(MachineNumbers, ReadBackInEveryLocale) {
  const std::vector<std::array<std::uint8_t, 4>> colours = {
      {0, 0, 0, 255}, {255, 255, 255, 0}, {12, 34, 56, 128}, {1, 2, 3, 1}};
  for (const auto& loc : LOCALES) {
    SCOPED_TRACE(loc.name);
    ASSERT_NE(std::setlocale(LC_ALL, loc.name), nullptr);
    // The locale is in force: its numbers use its own decimal mark.
    ASSERT_STREQ(std::localeconv()->decimal_point, loc.decimal_point);
    for (const auto& c : colours) {
      const std::string text = css_rgba(c);
      SCOPED_TRACE(text);
      GdkRGBA parsed{};
      ASSERT_TRUE(gdk_rgba_parse(&parsed, text.c_str()));
      EXPECT_DOUBLE_EQ(parsed.red, c[0] / 255.0);
      EXPECT_DOUBLE_EQ(parsed.green, c[1] / 255.0);
      EXPECT_DOUBLE_EQ(parsed.blue, c[2] / 255.0);
      EXPECT_NEAR(parsed.alpha, c[3] / 255.0, 0.5e-4);
      EXPECT_EQ(css_errors("window { background-color: " + text + "; }"), 0);
    }
    // The benchmarks' lines, read by scripts.
    EXPECT_EQ(text::fixed_decimal(-1234.5678, 2), "-1234.57");
    // The invoke channel's numbers, read and written under the same locale.
    EXPECT_EQ(dump(Json::parse("[0.5,1.25e-3]")), "[0.5,0.00125]");
  }
}

}  // namespace
}  // namespace tovra::webview
