// The nine commands through a real command context in this product, whose
// panel address is not the system monitor's: the record is never made, so
// the commands that take it meet the framework's state error, and the others
// the page guard once their arguments are read.

#include "system_monitor/commands.h"

#include <gtest/gtest.h>

#include "command_context.h"
#include "support.h"

namespace tovra::system_monitor {
namespace {

using testing::call;

const std::string GUARD(GUARD_TEXT);

Json fail(const std::string& text) { return {{"err", text}}; }

std::string not_managed(const std::string& command) {
  return "state not managed for field `state` on command `" + command +
         "`. You must call `.manage()` before using this command";
}

std::string missing(const std::string& key, const std::string& command) {
  return "invalid args `" + key + "` for command `" + command + "`: command " + command +
         " missing required key " + key;
}

struct Case {
  std::string command;
  void (*handler)(webview::CommandContext&);
  Json args;
  Json answer;
};

TEST(Commands, InAnotherProduct) {
  webview::App app{webview::AppConfig{}};
  register_system_monitor_record(app);
  EXPECT_EQ(app.try_state<SystemMonitorState>(), nullptr);

  const Case cases[] = {
      {"sysmon_snapshot", sysmon_snapshot, Json::object(), fail(not_managed("sysmon_snapshot"))},
      {"sysmon_processes", sysmon_processes, Json::object(), fail(not_managed("sysmon_processes"))},
      // The record comes before the arguments.
      {"sysmon_kill", sysmon_kill, Json::object(), fail(not_managed("sysmon_kill"))},
      {"sysmon_gpus", sysmon_gpus, Json::object(), fail(not_managed("sysmon_gpus"))},
      {"sysmon_services", sysmon_services, Json::object(), fail(GUARD)},
      {"sysmon_startup", sysmon_startup, Json::object(), fail(GUARD)},
      {"sysmon_app_windows", sysmon_app_windows, Json::object(), fail(GUARD)},
      {"sysmon_priority",
       sysmon_priority,
       {{"level", "low"}},
       fail(missing("pid", "sysmon_priority"))},
      {"sysmon_priority", sysmon_priority, {{"pid", 7}}, fail(missing("level", "sysmon_priority"))},
      {"sysmon_priority", sysmon_priority, {{"pid", 7}, {"level", "low"}}, fail(GUARD)},
      {"sysmon_run", sysmon_run, Json::object(), fail(missing("cmd", "sysmon_run"))},
      {"sysmon_run", sysmon_run, {{"cmd", "   "}}, fail(GUARD)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(app, c.command, c.handler, c.args), c.answer) << c.command << " " << c.args;
  }
}

TEST(Commands, ArgumentsBeforeTheGuard) {
  // A record registered by hand shows what the commands read before the guard.
  webview::App app{webview::AppConfig{}};
  testing::FixtureTree tree("bare");
  app.manage<SystemMonitorState>(std::make_shared<SystemMonitorState>(tree.config()));

  const auto invalid = [](const std::string& key, const std::string& command) {
    return "invalid args `" + key + "` for command `" + command + "`: ";
  };
  const Case cases[] = {
      {"sysmon_kill", sysmon_kill, {{"tree", true}}, fail(missing("pid", "sysmon_kill"))},
      {"sysmon_kill", sysmon_kill, {{"pid", 4}, {"tree", nullptr}}, fail(GUARD)},
      {"sysmon_kill", sysmon_kill, {{"pid", 4}}, fail(GUARD)},
      {"sysmon_snapshot", sysmon_snapshot, Json::object(), fail(GUARD)},
      {"sysmon_processes", sysmon_processes, Json::object(), fail(GUARD)},
      {"sysmon_gpus", sysmon_gpus, Json::object(), fail(GUARD)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(app, c.command, c.handler, c.args), c.answer) << c.command << " " << c.args;
  }
  // Wrong types: the reader's own message follows the framework's prefix.
  const std::pair<Json, std::string> wrong[] = {
      {{{"pid", 7}, {"tree", "yes"}}, "tree"},
      {{{"pid", -1}}, "pid"},
      {{{"pid", 4294967296}}, "pid"},
      {{{"pid", "7"}}, "pid"},
  };
  for (const auto& [args, key] : wrong) {
    const Json got = call(app, "sysmon_kill", sysmon_kill, args);
    ASSERT_TRUE(got.contains("err")) << args;
    EXPECT_EQ(got["err"].get<std::string>().rfind(invalid(key, "sysmon_kill"), 0), 0u) << got;
  }
}

}  // namespace
}  // namespace tovra::system_monitor
