// The common order of every suite command (record, arguments, page guard,
// lock) and the settings commands.

#include <gtest/gtest.h>

#include <stdexcept>

#include "platform/fake_runner.h"
#include "security_suite/commands.h"
#include "support.h"

namespace tovra::security_suite {
namespace {

using namespace testing;

// One row of the table that the ordering test runs. `required` has to be the key the handler reads
// first, because a call lacking several keys is answered with the first one: `schedule_add` needs
// `mode` and `time`, and its row says `mode`.
struct Command {
  const char* name;
  Handler handler;
  Json args;             // a well-formed call
  const char* required;  // the first key it reads, or null
};

// Built once, on the first call, and handed out by reference. The arguments only have to parse,
// since the test using them expects the guard to refuse the call. Mode "nonsense" is deliberate
// for `av_scan`: a handler that judged the mode before the guard would answer "unknown scan mode"
// instead of the guard text.
const std::vector<Command>& all_commands() {
  static const std::vector<Command> commands = {
      {"status", status, Json::object(), nullptr},
      {"rt_protect", rt_protect, {{"on", true}}, "on"},
      {"shield_add", shield_add, {{"folder", "/a"}}, "folder"},
      {"shield_remove", shield_remove, {{"folder", "/a"}}, "folder"},
      {"shield_folders", shield_folders, Json::object(), nullptr},
      {"exclusion_add", exclusion_add, {{"path", "/a"}}, "path"},
      {"exclusion_remove", exclusion_remove, {{"path", "/a"}}, "path"},
      {"exclusions", exclusions, Json::object(), nullptr},
      {"schedule_add", schedule_add, {{"mode", "quick"}, {"time", "09:00"}}, "mode"},
      {"schedule", schedule, Json::object(), nullptr},
      {"schedule_remove", schedule_remove, {{"id", "1"}}, "id"},
      {"history", history, Json::object(), nullptr},
      {"av_scan", av_scan, {{"mode", "nonsense"}}, "mode"},
      {"usb_scan", usb_scan, {{"path", "/nonexistent"}}, "path"},
      {"download_check", download_check, {{"path", "/nonexistent"}}, "path"},
      {"av_quarantine", av_quarantine, {{"path", "/nonexistent"}}, "path"},
      {"av_quarantine_list", av_quarantine_list, Json::object(), nullptr},
      {"av_quarantine_restore", av_quarantine_restore, {{"name", "x"}}, "name"},
      {"av_quarantine_delete", av_quarantine_delete, {{"name", "x"}}, "name"},
      {"net_inspect", net_inspect, Json::object(), nullptr},
      {"fw_rules", fw_rules, Json::object(), nullptr},
      {"fw_set_rule", fw_set_rule, {{"name", "r"}, {"action", "allow"}}, "name"},
      {"av_update", av_update, Json::object(), nullptr},
  };
  return commands;
}

// Pins which failure wins when several apply. Each command is called with three, two and then one
// thing wrong, and the expected answer moves from the record to the arguments to the guard.
TEST(SuiteOrder, RecordThenArgumentsThenGuard) {
  platform::FakeRunner runner;
  SuiteDeps deps = test_deps(runner);
  // Makes the guard fail for the whole test, so a call that gets past the record and its arguments
  // must end in the guard text.
  deps.panel_url = OTHER_URL;
  // A command added to or dropped from the table has to change this number too, so a row can't
  // vanish unnoticed.
  ASSERT_EQ(all_commands().size(), 23u);

  // An app with no suite state registered, unlike `suite.app`.
  webview::App bare{webview::AppConfig{}};
  SuiteApp suite;
  for (const auto& c : all_commands()) {
    SCOPED_TRACE(c.name);
    // Without the record every call fails at its first step, arguments or not.
    const std::string state_text = std::string("state not managed for field `state` on command `") +
                                   c.name +
                                   "`. You must call `.manage()` before using this command";
    EXPECT_EQ(call(bare, c.name, c.handler, deps), fail(state_text));
    // Good arguments give the same text as none, which shows the record is looked up before
    // arguments are parsed and before the guard.
    EXPECT_EQ(call(bare, c.name, c.handler, deps, c.args), fail(state_text));
    // With it, a missing argument is answered before the failing guard.
    if (c.required != nullptr) {
      // For `schedule_add` the expected text is "invalid args `mode` for command `schedule_add`:
      // command schedule_add missing required key mode".
      const std::string key = c.required;
      EXPECT_EQ(call(suite.app, c.name, c.handler, deps),
                fail("invalid args `" + key + "` for command `" + c.name + "`: command " + c.name +
                     " missing required key " + key));
    }
    EXPECT_EQ(call(suite.app, c.name, c.handler, deps, c.args), fail(std::string(GUARD_TEXT)));
  }
  // The guard stops the work: nothing ran and nothing changed.
  EXPECT_TRUE(runner.calls().empty());
  // The table holds `rt_protect` with `on` true and `shield_add` with "/a", so a guard placed
  // after the work would leave the flag set or a folder in the list.
  EXPECT_FALSE(suite.state->rt_on);
  EXPECT_TRUE(suite.state->shield.empty());
}

// The match is case-sensitive: "app/security-suite" passes while "app/Security-Suite" is refused,
// and so is an empty address.
TEST(SuiteOrder, GuardFollowsThePanelAddress) {
  EXPECT_TRUE(require_security_suite_app(SUITE_URL));
  EXPECT_TRUE(require_security_suite_app("https://h/x?p=app/security-suite"));
  for (const std::string& url :
       {OTHER_URL, std::string("https://h/app/Security-Suite"), std::string()}) {
    auto r = require_security_suite_app(url);
    ASSERT_FALSE(r) << url;
    // Spelled out instead of using `GUARD_TEXT`, so a change of wording fails here even if the
    // constant changes with it.
    EXPECT_EQ(r.error(), "security suite commands are only available in the Security Suite app");
  }
  // The tests' own program carries the vantu address.
  auto own = require_security_suite_app();
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error(), GUARD_TEXT);
}

// An exception that leaves a scope holding the state lock marks the lock as broken for good. Later
// commands that need the lock answer "busy" and don't touch the state.
TEST(SuiteOrder, BrokenLockAnswersBusy) {
  platform::FakeRunner runner;
  SuiteApp suite;
  const SuiteDeps deps = test_deps(runner);
  try {
    // Must be declared inside the try block: unwinding then destroys it before the handler runs.
    // Declared outside, it would still be held when `status` is called below.
    auto lock = lock_state(*suite.state);
    ASSERT_TRUE(lock);
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(call(suite.app, "status", status, deps), fail("busy"));
  // A second call in a row shows that the first "busy" did not repair the lock.
  EXPECT_EQ(call(suite.app, "shield_add", shield_add, deps, {{"folder", "/a"}}), fail("busy"));
  EXPECT_TRUE(suite.state->shield.empty());
  // av_scan takes no lock and still answers.
  EXPECT_TRUE(
      call(suite.app, "av_scan", av_scan, deps, {{"mode", "custom"}, {"path", "/nonexistent"}})
          .contains("ok"));
}

// The steps share one suite, so each row depends on those before it and they can't be reordered.
TEST(Settings, ShieldKeepsOrderAndNoDuplicates) {
  platform::FakeRunner runner;
  SuiteApp suite;
  const SuiteDeps deps = test_deps(runner);
  auto folders = [](std::vector<std::string> v) { return ok(Json{{"folders", v}}); };
  struct Step {
    Handler handler;
    const char* name;
    const char* folder;
    // The complete list the command must answer with, not just the change.
    std::vector<std::string> after;
  };
  // Adding Docs again in the third step leaves it first instead of moving it to the end. Removing
  // "/home/u/Pics" later keeps "/home/u/Pics/", and removing an unknown folder is a success that
  // changes nothing.
  const Step steps[] = {
      {shield_add, "shield_add", "/home/u/Docs", {"/home/u/Docs"}},
      {shield_add, "shield_add", "/home/u/Pics", {"/home/u/Docs", "/home/u/Pics"}},
      {shield_add, "shield_add", "/home/u/Docs", {"/home/u/Docs", "/home/u/Pics"}},
      // Byte comparison: other case, a trailing slash and padding are new texts.
      {shield_add, "shield_add", "/home/u/docs", {"/home/u/Docs", "/home/u/Pics", "/home/u/docs"}},
      {shield_add,
       "shield_add",
       "/home/u/Pics/",
       {"/home/u/Docs", "/home/u/Pics", "/home/u/docs", "/home/u/Pics/"}},
      {shield_remove,
       "shield_remove",
       "/home/u/Pics",
       {"/home/u/Docs", "/home/u/docs", "/home/u/Pics/"}},
      {shield_remove,
       "shield_remove",
       "/nowhere",
       {"/home/u/Docs", "/home/u/docs", "/home/u/Pics/"}},
      {shield_remove, "shield_remove", "/home/u/Docs", {"/home/u/docs", "/home/u/Pics/"}},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(call(suite.app, s.name, s.handler, deps, {{"folder", s.folder}}), folders(s.after))
        << s.name << " " << s.folder;
  }
  // Reads the list back through its own command, to check that the replies above matched what was
  // stored.
  EXPECT_EQ(call(suite.app, "shield_folders", shield_folders, deps),
            folders({"/home/u/docs", "/home/u/Pics/"}));

  // A record made with a folder twice loses both entries in one remove.
  SuiteApp twice;
  // Set directly, because `shield_add` would not store the second "/a".
  twice.state->shield = {"/a", "/b", "/a"};
  EXPECT_EQ(call(twice.app, "shield_remove", shield_remove, deps, {{"folder", "/a"}}),
            folders({"/b"}));
}

TEST(Settings, RealTimeFlagAndStatus) {
  platform::FakeRunner runner;
  SuiteApp suite;
  suite.state->rt_dirs = {"/home/u/Downloads", "/home/u/Desktop"};
  const SuiteDeps deps = test_deps(runner);
  const Json dirs = {"/home/u/Downloads", "/home/u/Desktop"};

  EXPECT_EQ(call(suite.app, "status", status, deps), ok({{"quarantine_count", 0},
                                                         {"rt_dirs", dirs},
                                                         {"rt_on", false},
                                                         {"shield", Json::array()}}));
  // The string "true" is refused, not converted to a boolean, and the flag stays off.
  const Json wrong = call(suite.app, "rt_protect", rt_protect, deps, {{"on", "true"}});
  EXPECT_TRUE(wrong.value("err", "").starts_with("invalid args `on` for command `rt_protect`: "))
      << wrong;
  EXPECT_FALSE(suite.state->rt_on);

  EXPECT_EQ(call(suite.app, "rt_protect", rt_protect, deps, {{"on", true}}),
            ok({{"dirs", dirs}, {"on", true}}));
  call(suite.app, "shield_add", shield_add, deps, {{"folder", "/s"}});
  // Put straight into the map, with no file behind it: `quarantine_count` follows the number of
  // records, so one entry gives 1.
  suite.state->quarantine["x"] = QuarantineRecord{"/x", "abc"};
  EXPECT_EQ(call(suite.app, "status", status, deps),
            ok({{"quarantine_count", 1}, {"rt_dirs", dirs}, {"rt_on", true}, {"shield", {"/s"}}}));
  EXPECT_EQ(call(suite.app, "rt_protect", rt_protect, deps, {{"on", false}}),
            ok({{"dirs", dirs}, {"on", false}}));
  EXPECT_FALSE(suite.state->rt_on);
  // Switching protection on and off leaves the watched folders as they were.
  EXPECT_EQ(suite.state->rt_dirs,
            (std::vector<std::string>{"/home/u/Downloads", "/home/u/Desktop"}));
}

TEST(Settings, ExclusionScheduleAndHistoryKeepNothing) {
  platform::FakeRunner runner;
  SuiteApp suite;
  const SuiteDeps deps = test_deps(runner);
  struct Case {
    const char* name;
    Handler handler;
    Json args;
    Json answer;
  };
  // Order matters: each list command runs after its add command, so the empty `paths` and `items`
  // show that the add only echoed its arguments.
  const Case cases[] = {
      {"exclusion_add", exclusion_add, {{"path", "C:\\Temp x"}}, {{"added", "C:\\Temp x"}}},
      {"exclusions", exclusions, Json::object(), {{"paths", Json::array()}}},
      {"exclusion_remove",
       exclusion_remove,
       {{"path", "/never/added"}},
       {{"removed", "/never/added"}}},
      {"schedule_add",
       schedule_add,
       {{"mode", "weekly?"}, {"time", "not a time"}},
       {{"added", {{"mode", "weekly?"}, {"time", "not a time"}}}}},
      {"schedule", schedule, Json::object(), {{"items", Json::array()}}},
      {"schedule_remove", schedule_remove, {{"id", "42"}}, {{"removed", "42"}}},
      {"history", history, Json::object(), {{"events", Json::array()}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(suite.app, c.name, c.handler, deps, c.args), ok(c.answer)) << c.name;
  }
  // With `mode` given, the error names the second key, which the `required` column of the command
  // table does not cover.
  EXPECT_EQ(call(suite.app, "schedule_add", schedule_add, deps, {{"mode", "quick"}}),
            fail("invalid args `time` for command `schedule_add`: command schedule_add missing "
                 "required key time"));
  // The excluded path did not end up among the shield folders either.
  EXPECT_EQ(call(suite.app, "status", status, deps).at("ok").at("shield"), Json::array());
}

}  // namespace
}  // namespace tovra::security_suite
