/*
 * Checks how the interface language is derived from environment variables, how a language maps to
 * a numeric id, and that the process identity reaches GLib, GDK and a real window. The language
 * tests feed ui_language from a map, so they don't depend on the machine's locale. The identity
 * tests change process-wide state, and the window check therefore runs a separate probe program.
 */
#include "platform/identity.h"

#include <gdk/gdk.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <map>

#include "platform/process.h"

namespace tovra::platform {
namespace {

using Env = std::map<std::string, std::string>;

// Stands in for the environment lookup. A name missing from the map gives nullopt while an empty
// value is passed on as it is, so the cases can tell "unset" from "set but empty".
std::string language_with(const Env& env) {
  return ui_language([&](const char* name) -> std::optional<std::string> {
    const auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

TEST(PlatformIdentity, UiLanguageFollowsTheFirstSetVariable) {
  struct Case {
    Env env;
    std::string language;
  };
  // The order is LANGUAGE, LC_ALL, LC_MESSAGES, LANG. LANGUAGE is a list: in ":en_GB:fa" the empty
  // first entry is skipped and "en_GB" is cut at the underscore to give "en". Codes of two and
  // three letters pass, while "x" and "english" give no language.
  const Case cases[] = {
      {{}, ""},
      {{{"LANG", "fa_IR.UTF-8"}}, "fa"},
      {{{"LANG", "en_US.UTF-8"}}, "en"},
      {{{"LANG", "ar_EG"}}, "ar"},
      {{{"LANG", "fil_PH"}}, "fil"},
      {{{"LANG", "de_DE@euro"}}, "de"},
      {{{"LANG", "pt-BR"}}, "pt"},
      {{{"LANG", "FA_IR"}}, "fa"},
      {{{"LANGUAGE", "fa:en"}, {"LANG", "en_US.UTF-8"}}, "fa"},
      {{{"LANGUAGE", ":en_GB:fa"}}, "en"},
      {{{"LC_ALL", "fa_IR.UTF-8"}, {"LC_MESSAGES", "en_US"}, {"LANG", "ar_EG"}}, "fa"},
      {{{"LC_MESSAGES", "ar_EG"}, {"LANG", "en_US"}}, "ar"},
      // Set but empty counts as not set.
      {{{"LANGUAGE", ""}, {"LC_ALL", ""}, {"LANG", "fa_IR"}}, "fa"},
      {{{"LANGUAGE", "::"}, {"LANG", "fa_IR"}}, "fa"},
      // The first set value decides, even when it names no language.
      {{{"LC_ALL", "C"}, {"LANG", "fa_IR"}}, ""},
      {{{"LC_ALL", "C.UTF-8"}, {"LANG", "fa_IR"}}, ""},
      {{{"LANG", "POSIX"}}, ""},
      {{{"LANGUAGE", "C"}, {"LANG", "fa_IR"}}, ""},
      {{{"LANG", "x"}}, ""},
      {{{"LANG", "12_34"}}, ""},
      {{{"LANG", "english"}}, ""},
      {{{"LANG", "_IR"}}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(language_with(c.env), c.language) << testing::PrintToString(c.env);
  }
}

TEST(PlatformIdentity, PrimaryLanguageIds) {
  struct Case {
    std::string language;
    unsigned id;
  };
  // Case does not matter, "he" and "iw" share one id, and an unknown or empty language gives 0.
  const Case cases[] = {
      {"fa", 0x29}, {"en", 0x09}, {"ar", 0x01},   {"EN", 0x09}, {"de", 0x07},
      {"zh", 0x04}, {"he", 0x0d}, {"iw", 0x0d},   {"nb", 0x14}, {"fil", 0x64},
      {"", 0},      {"xx", 0},    {"english", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(primary_language_id(c.language), c.id) << c.language;
  // What the shell compares: the language of the environment, as an id.
  EXPECT_EQ(primary_language_id(language_with({{"LANG", "fa_IR.UTF-8"}})), 0x29u);
  // "C" names no language, so the empty string travels on and ends as id 0 rather than as an
  // error.
  EXPECT_EQ(primary_language_id(language_with({{"LANG", "C"}})), 0u);
}

TEST(PlatformIdentity, SetsProgramNameAndClass) {
  set_process_identity("io.tovra.desktop.test");
  EXPECT_STREQ(g_get_prgname(), "io.tovra.desktop.test");
  EXPECT_STREQ(gdk_get_program_class(), "io.tovra.desktop.test");
  // Comes after a real name has been set, so that there is an identity which the empty one could
  // wrongly clear.
  set_process_identity("");  // leaves the identity alone
  EXPECT_STREQ(g_get_prgname(), "io.tovra.desktop.test");
  EXPECT_STREQ(gdk_get_program_class(), "io.tovra.desktop.test");
}

#ifdef TOVRA_IDENTITY_PROBE
TEST(PlatformIdentity, WindowClassSurvivesGtkStartUp) {
  RunOptions o;
  // GTK needs a display, which xvfb-run supplies; -a lets it pick a free server number. The
  // probe's exit code names the step that failed: 3 for GTK start-up, 4 for reading the window
  // class.
  o.argv = {"xvfb-run", "-a", TOVRA_IDENTITY_PROBE, "io.tovra.desktop.probe"};
  o.timeout = std::chrono::seconds(120);
  auto r = system_runner().run(o);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE(r->success()) << "exit " << r->exit_code << "\n" << r->err;
  EXPECT_EQ(r->out,
            "io.tovra.desktop.probe io.tovra.desktop.probe io.tovra.desktop.probe "
            "io.tovra.desktop.probe\n");
}
#endif

}  // namespace
}  // namespace tovra::platform
