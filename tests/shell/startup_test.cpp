/*
 * Checks how the program starts: the address it opens, its display name, the WebKit environment,
 * the installer's language and the command line. Most tests call the functions directly. One runs
 * the built program as a child with no display and a private home, and compares its exit code and
 * both output streams in full.
 */
#include "shell/startup.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "context/app_context.h"
#include "platform/process.h"
#include "shell/language.h"
#include "support/temp_dir.h"

namespace tovra::shell {
namespace {

// The address used whenever an argument is not accepted; the usage text has to name it too.
constexpr const char* PANEL = "https://panel.tovra.example/app/vantu?standalone=1&sv=1.1.0.18";

TEST(ShellStartup, StartAddressRules) {
  struct Case {
    std::vector<std::string> args;
    std::string start;
  };
  // Only the argument right after the program name counts, so "other" followed by a good address
  // still gives the default. An accepted address needs https and the exact host, with any port,
  // and is returned as typed: "PANEL.Tovra.Example" keeps its capitals.
  const Case cases[] = {
      {{"p"}, PANEL},
      {{"p", "https://panel.tovra.example/other/path?q=1#frag"},
       "https://panel.tovra.example/other/path?q=1#frag"},
      {{"p", "https://PANEL.Tovra.Example/x"}, "https://PANEL.Tovra.Example/x"},
      {{"p", "https://panel.tovra.example:8443/"}, "https://panel.tovra.example:8443/"},
      {{"p", "http://panel.tovra.example/"}, PANEL},
      {{"p", "https://sub.panel.tovra.example/"}, PANEL},
      {{"p", "word"}, PANEL},
      {{"p", "javascript:alert(1)"}, PANEL},
      {{"p", "file:///etc/passwd"}, PANEL},
      {{"p", "--tovra-signout"}, PANEL},
      {{"p", "other", "https://panel.tovra.example/second"}, PANEL},
      {{"p", "https://panel.tovra.example/\"</script>"}, "https://panel.tovra.example/\"</script>"},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_start_address(c.args), c.start) << c.args.back();
}

TEST(ShellStartup, DisplayNameByPrimaryLanguage) {
  EXPECT_EQ(display_name_for_language_id(0x29), "نقشهٔ توورا");
  EXPECT_EQ(display_name_for_language_id(0x01), "Tovra Maps");
  EXPECT_EQ(display_name_for_language_id(0x09), "Tovra Maps");
  EXPECT_EQ(display_name_for_language_id(0), "Tovra Maps");
}

TEST(ShellStartup, WebkitEnvironmentKeepsPresentValues) {
  // One variable is absent and the other present but empty. The empty one counts as a value that
  // is set and must survive.
  unsetenv("WEBKIT_DISABLE_DMABUF_RENDERER");
  setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "", 1);
  set_webkit_environment();
  EXPECT_STREQ(std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER"), "1");
  EXPECT_STREQ(std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE"), "");
}

TEST(ShellLanguage, RegOutputNumbers) {
  struct Case {
    std::string out;
    std::optional<std::string> lang;
  };
  // No value means that no usable number was found, while an empty language means that a number
  // was read but stands for none of the supported languages. Numbers are decimal with an optional
  // plus sign: 0x429 equals 1065 but is not accepted.
  const Case cases[] = {
      {"\r\nHKEY_CURRENT_USER\\Software\\tovra\\Tovra-vantu\r\n    Installer Language    REG_SZ    "
       "1065\r\n",
       "fa"},
      {"Installer Language REG_SZ 1033", "en"},
      {"Installer Language REG_SZ 1025", "ar"},
      {"Installer Language REG_SZ 1031", ""},  // German: decided, but no language
      {"Installer Language REG_SZ +1065", "fa"},
      {"Installer Language REG_SZ 0x429", std::nullopt},
      {"ERROR: The system was unable to find the specified registry key or value.", std::nullopt},
      {"", std::nullopt},
      {"value 99999999999", std::nullopt},  // beyond 32 bits
  };
  for (const auto& c : cases) EXPECT_EQ(language_from_reg_output(c.out), c.lang) << c.out;
}

TEST(ShellLanguage, CandidatesAndMissingProgram) {
  // The publisher comes first when there is one, then the second part of the dotted identifier,
  // here "tovra". An identifier without dots offers no candidate.
  EXPECT_EQ(language_key_candidates("io.tovra.desktop.vantu", ""),
            (std::vector<std::string>{"tovra"}));
  EXPECT_EQ(language_key_candidates("io.tovra.desktop.vantu", "Pub"),
            (std::vector<std::string>{"Pub", "tovra"}));
  EXPECT_TRUE(language_key_candidates("single", "").empty());
  // On this system the registry tool is absent: the lookup gives the empty language.
  EXPECT_EQ(
      installer_language(platform::system_runner(), "io.tovra.desktop.vantu", "", "Tovra-vantu"),
      "");
}

// The real program with no display at all: what it prints and how it ends.
struct ProgramRun {
  std::vector<std::string> args;
  int exit_code;
  std::string out;  // "" also when the run must print nothing there
  std::string err;
};

TEST(ShellStartup, CommandLineWithoutADisplay) {
  tovra::testing::TempDir home;
  // Only the path is made here, not the folder, so finding it at the end would mean that a run
  // wrote there.
  const std::string signin_dir = home.str("signin");
  // Taken from the program's own configuration, so a new version number needs no change in this
  // test.
  const auto config = context::make_shell_config();
  const std::string version = config.product_name + " " + config.version + "\n";
  const std::string help = usage_text("tovra-vantu");
  // Help wins even when the version switch comes first, and a switch counts after an address too.
  // Switches are matched whole and by case, so "--HELP" and "--help=1" fall through to the window
  // mode.
  const ProgramRun runs[] = {
      {{"--help"}, 0, help, ""},
      {{"--version"}, 0, version, ""},
      {{"--version", "--help"}, 0, help, ""},
      {{"https://panel.tovra.example/app/x", "--version"}, 0, version, ""},
      // Asking for help signs nothing out and reads no record.
      {{"--tovra-signout", "--help"}, 0, help, ""},
      {{"--tovra-signin-state", "--version"}, 0, version, ""},
      // No switch of ours: the window mode, which needs the display.
      {{}, 1, "", "cannot open display\n"},
      {{"-h"}, 1, "", "cannot open display\n"},
      {{"--HELP"}, 1, "", "cannot open display\n"},
      {{"--help=1"}, 1, "", "cannot open display\n"},
      {{"https://panel.tovra.example/app/vantu"}, 1, "", "cannot open display\n"},
  };
  for (const auto& r : runs) {
    std::string shown;
    for (const auto& a : r.args) shown += " " + a;
    SCOPED_TRACE("tovra-vantu" + shown);
    platform::RunOptions run;
    run.argv = {std::string(TOVRA_BINARY_DIR) + "/tovra-vantu"};
    run.argv.insert(run.argv.end(), r.args.begin(), r.args.end());
    // An entry without a value removes the variable from the child. On a desktop both display
    // variables are usually set, and the runs that expect a failure could then open a window.
    run.env_changes = {{"DISPLAY", std::nullopt},
                       {"WAYLAND_DISPLAY", std::nullopt},
                       {"HOME", home.str()},
                       {"TOVRA_SIGNIN_DIR", signin_dir},
                       {"TOVRA_SHARED_SIGNIN", "0"}};
    run.timeout = std::chrono::seconds(60);
    auto out = platform::system_runner().run(run);
    // Stops the test here, since the lines below read the result.
    ASSERT_TRUE(out.ok()) << out.error();
    // Checked apart from the exit code, so that death by a signal is not taken for an ordinary
    // end.
    EXPECT_EQ(out->signal, 0);
    EXPECT_EQ(out->exit_code, r.exit_code);
    EXPECT_EQ(out->out, r.out);
    EXPECT_EQ(out->err, r.err);
  }
  // No run signed out: a sign-out would have written its stamp there.
  EXPECT_FALSE(std::filesystem::exists(signin_dir));
}

TEST(ShellStartup, UsageNamesTheProgramAndItsStartAddress) {
  const std::string help = usage_text("tovra-vantu");
  EXPECT_EQ(help.rfind("Usage: tovra-vantu [ADDRESS]\n", 0), 0u) << help;
  for (const char* part : {"--tovra-signin-state", "--tovra-signout", "--help", "--version", PANEL,
                           "TOVRA_SHARED_SIGNIN", "TOVRA_SIGNIN_DIR", "XDG_DATA_HOME",
                           "io.tovra.desktop.vantu", "DISPLAY"}) {
    EXPECT_NE(help.find(part), std::string::npos) << part;
  }
  // Walks the text line by line and needs it to end in a newline. The limit of 80 counts bytes and
  // leaves out the newline.
  for (std::size_t at = 0, end; at < help.size(); at = end + 1) {
    end = help.find('\n', at);
    EXPECT_LE(end - at, 80u) << help.substr(at, end - at);
  }
}

}  // namespace
}  // namespace tovra::shell
