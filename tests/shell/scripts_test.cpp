/*
 * Checks the shell's builders of text and settings: quoted literals, start scripts, window
 * options, labels, address checks and sizes. They are called directly and their results compared,
 * with no window opened. The scripts put outside values in through quoted literals, so the quoting
 * cases also bear on the script cases.
 */
#include <gtest/gtest.h>

#include "shell/quoted.h"
#include "shell/secondary_windows.h"
#include "shell/window_commands.h"
#include "shell/windows.h"

namespace tovra::shell {
namespace {

TEST(ShellScripts, QuotedLiteral) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The strings with a NUL carry an explicit length, since the constructor would otherwise stop at
  // the NUL. Bytes E2 80 A8 are the single character U+2028 and come out as one escape, while
  // Persian letters and the angle brackets pass unchanged.
  const Case cases[] = {
      {"", "\"\""},
      {"fa", "\"fa\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"t\tr\rn\n", "\"t\\tr\\rn\\n\""},
      {std::string("nul\0x", 5), "\"nul\\0x\""},
      {std::string("\0" "1", 2), "\"\\x001\""},  // not the octal escape \01
      {"\x01\x7f", "\"\\u{1}\\u{7f}\""},
      {"\xE2\x80\xA8", "\"\\u{2028}\""},
      {"نقشهٔ توورا", "\"نقشهٔ توورا\""},
      {"https://panel.tovra.example/\"</script>", "\"https://panel.tovra.example/\\\"</script>\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quoted_literal(c.in), c.out) << c.in;
}

TEST(ShellScripts, WindowScripts) {
  EXPECT_EQ(splash_script(""), "window.__QX_LANG=\"\";");
  EXPECT_EQ(splash_script("fa"), "window.__QX_LANG=\"fa\";");
  const std::string main = main_script("https://panel.tovra.example/a\"b", "en");
  // A search backwards from position 0 can match only at the start, so this is a prefix test. The
  // rest of the script may change freely.
  EXPECT_EQ(main.rfind(
                "window.__QX_PANEL_URL=\"https://panel.tovra.example/a\\\"b\";\n"
                "window.__QX_BOOT_LANG=\"en\";\n"
                "window.__QX_SHELL_GATE=false;\n",
                0),
            0u);
  EXPECT_EQ(secondary_window_script().rfind(
                "window.__QX_PANEL_URL=\"https://panel.tovra.example/app/vantu?standalone=1&sv=1.1.0.18\";\n",
                0),
            0u);
}

TEST(ShellScripts, WindowSettings) {
  const auto s = splash_window_options("Tovra Maps", "fa");
  EXPECT_EQ(s.label, "splash");
  EXPECT_EQ(s.url, "tovra://localhost/splash.html");
  EXPECT_EQ(s.width, 640);
  EXPECT_EQ(s.height, 400);
  EXPECT_FALSE(s.resizable);
  EXPECT_FALSE(s.decorations);
  EXPECT_TRUE(s.always_on_top && s.skip_taskbar && s.center && s.visible);
  const auto m = main_window_options("Tovra Maps", "https://x/", "https://x/", "");
  EXPECT_EQ(m.label, "main");
  EXPECT_TRUE(m.maximized);
  // The main window starts hidden, while the splash window above is visible from the start.
  EXPECT_FALSE(m.visible);
  EXPECT_FALSE(m.drag_drop);
  EXPECT_EQ(m.min_width, 480);
  EXPECT_EQ(m.min_height, 360);
  EXPECT_TRUE(m.init_script_all_frames);
}

TEST(ShellSecondaryWindows, LabelFilter) {
  struct Case {
    std::optional<std::string> in;
    std::string out;
  };
  // Characters that are not kept are dropped, the rest is cut at 48, and a label with nothing left
  // gets the default: "!!! ..." loses everything and becomes "tovra-game".
  const Case cases[] = {
      {std::nullopt, "tovra-game"},
      {"", "tovra-game"},
      {"!!! ...", "tovra-game"},
      {"two words!", "twowords"},
      {std::string(60, 'a'), std::string(48, 'a')},
      {"game\xCE\xB1", "game"},  // a Greek letter is dropped
      {"tovra-battle-1", "tovra-battle-1"},
      {"main", "main"},
  };
  for (const auto& c : cases) EXPECT_EQ(filter_window_label(c.in), c.out);
  EXPECT_EQ(default_window_title(std::nullopt), "توورا");
  // Only a missing title gets the default; an empty one is kept as given.
  EXPECT_EQ(default_window_title(std::string()), "");
}

TEST(ShellSecondaryWindows, AddressCheckTexts) {
  struct Case {
    std::string url;
    std::string open_window;
    std::string app_window;
  };
  // Scheme and host decide, while port, path, query and fragment are free. Text that does not
  // parse as an address, or has no host, gets the other error.
  const Case cases[] = {
      {"https://panel.tovra.example:444/other?x#y", "", ""},
      {"http://panel.tovra.example/", "tovra_open_window: foreign host refused",
       "foreign host refused"},
      {"https://evil.example/", "tovra_open_window: foreign host refused", "foreign host refused"},
      {"javascript:alert(1)", "tovra_open_window: foreign host refused", "foreign host refused"},
      {"https://", "tovra_open_window: bad address", "bad address"},
      {"not a url", "tovra_open_window: bad address", "bad address"},
  };
  for (const auto& c : cases) {
    auto a = check_panel_address(c.url, "tovra_open_window: ", true);
    // With false as the last argument the prefix is left out of the error text, though it is
    // passed in.
    auto b = check_panel_address(c.url, "tovra_open_app_window: ", false);
    EXPECT_EQ(a.ok() ? "" : a.error(), c.open_window) << c.url;
    EXPECT_EQ(b.ok() ? "" : b.error(), c.app_window) << c.url;
  }
  // The host is compared after parsing, which lowers its case, and the result holds the parsed
  // form.
  auto upper = check_panel_address("https://PANEL.TOVRA.EXAMPLE/x", "", false);
  ASSERT_TRUE(upper.ok());
  EXPECT_EQ(upper->href(), "https://panel.tovra.example/x");
}

TEST(ShellWindowCommands, SizeRule) {
  struct Case {
    std::optional<double> w, h;
    double ew, eh;
  };
  // Each side is handled on its own: a missing one becomes 1280 or 800, a given one is held to
  // 320..7680 for the width or 240..4320 for the height. So 100 by 5000 gives 320 by 4320.
  const Case cases[] = {
      {std::nullopt, std::nullopt, 1280, 800},
      {100, 5000, 320, 4320},
      {std::nullopt, 300, 1280, 300},
      {10000, 100, 7680, 240},
  };
  for (const auto& c : cases) {
    const Size s = window_ctl_size(c.w, c.h);
    EXPECT_EQ(s.width, c.ew);
    EXPECT_EQ(s.height, c.eh);
  }
}

}  // namespace
}  // namespace tovra::shell
