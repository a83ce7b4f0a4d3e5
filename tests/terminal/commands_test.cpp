// The terminal commands through a real command context: argument reading,
// the record and the page guard as this (vantu) build has them, and real
// sessions on pseudo terminals with /bin/sh, their events and their end.

#include "terminal/commands.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include "support.h"

namespace tovra::terminal {
namespace {

namespace fs = std::filesystem;
using testing::call;
using testing::Events;
using testing::eventually;
using testing::pump_until;
using testing::TempDir;
using testing::write_file;
using Handler = std::function<void(webview::CommandContext&)>;

Json ok(Json v) { return {{"ok", std::move(v)}}; }
Json fail(std::string text) { return {{"err", std::move(text)}}; }

const std::string NOT_MANAGED_TAIL = "`. You must call `.manage()` before using this command";
const std::string GUARD(TERMINAL_GUARD_TEXT);

TEST(TerminalCommands, GuardFollowsThePanelAddress) {
  const std::pair<std::string, bool> cases[] = {
      {"https://panel.tovra.example/app/terminal?standalone=1&sv=1.1.0.18", true},
      {"https://panel.tovra.example/x/app/terminals", true},  // a plain substring test
      {"https://panel.tovra.example/app/vantu?standalone=1&sv=1.1.0.18", false},
      {"https://panel.tovra.example/app/Terminal", false},
      {"", false},
  };
  for (const auto& [url, passes] : cases) {
    auto r = require_terminal_app_of(url);
    EXPECT_EQ(r.ok(), passes) << url;
    if (!r) {
      EXPECT_EQ(r.error(), GUARD);
    }
  }
  // This test program carries the vantu identity.
  ASSERT_FALSE(require_terminal_app().ok());
  EXPECT_EQ(require_terminal_app().error(), GUARD);
}

TEST(TerminalCommands, ThisBuildRefusesAtTheRecordThenAtTheGuard) {
  webview::App app{webview::AppConfig{}};
  register_terminal_record(app);  // not the Terminal app: registers nothing
  EXPECT_EQ(app.try_state<TerminalSessions>(), nullptr);

  const struct {
    std::string command;
    Handler handler;
    Json args;
  } stateful[] = {
      {"pty_spawn", pty_spawn, {{"cols", 70000}}},  // the record comes before any argument
      {"pty_write", pty_write, {{"id", 1}, {"data", "x"}}},
      {"pty_resize", pty_resize, {{"id", 1}, {"cols", 70000}, {"rows", 1}}},
      {"pty_kill", pty_kill, Json::object()},
  };
  for (const auto& c : stateful) {
    EXPECT_EQ(
        call(app, c.command, c.handler, c.args),
        fail("state not managed for field `state` on command `" + c.command + NOT_MANAGED_TAIL));
  }
  EXPECT_EQ(call(app, "pty_shells", pty_shells), fail(GUARD));

  // With the record present (as in the Terminal app), the arguments are read
  // first, then the guard answers.
  app.manage<TerminalSessions>(std::make_shared<TerminalSessions>());
  const std::string range = "invalid args `cols` for command `pty_resize`: ";
  const Json resize_wide =
      call(app, "pty_resize", pty_resize, {{"id", 1}, {"cols", 70000}, {"rows", 1}});
  ASSERT_TRUE(resize_wide.contains("err"));
  EXPECT_TRUE(resize_wide["err"].get<std::string>().starts_with(range)) << resize_wide;
  EXPECT_EQ(call(app, "pty_spawn", pty_spawn, {{"cols", 65535}, {"rows", 0}}), fail(GUARD));
  const struct {
    std::string command;
    Handler handler;
    Json args;
    std::string key;
  } bad_args[] = {
      {"pty_spawn", pty_spawn, {{"cols", 65536}}, "cols"},
      {"pty_spawn", pty_spawn, {{"rows", -1}}, "rows"},
      {"pty_spawn", pty_spawn, {{"cols", 1.5}}, "cols"},
      {"pty_spawn", pty_spawn, {{"shell", 5}}, "shell"},
      {"pty_spawn", pty_spawn, {{"cwd", true}}, "cwd"},
      {"pty_write", pty_write, {{"id", 4294967296}, {"data", ""}}, "id"},
      {"pty_write", pty_write, {{"id", 1}, {"data", nullptr}}, "data"},
      {"pty_resize", pty_resize, {{"id", 1}, {"cols", 1}}, "rows"},
      {"pty_kill", pty_kill, {{"id", -1}}, "id"},
  };
  for (const auto& c : bad_args) {
    const Json got = call(app, c.command, c.handler, c.args);
    const std::string prefix = "invalid args `" + c.key + "` for command `" + c.command + "`: ";
    ASSERT_TRUE(got.contains("err")) << got;
    EXPECT_TRUE(got["err"].get<std::string>().starts_with(prefix)) << got;
  }
  EXPECT_EQ(
      call(app, "pty_kill", pty_kill),
      fail("invalid args `id` for command `pty_kill`: command pty_kill missing required key id"));
  // Null counts as not given for the optional arguments.
  EXPECT_EQ(call(app, "pty_spawn", pty_spawn, {{"shell", nullptr}, {"cols", nullptr}}),
            fail(GUARD));
  EXPECT_EQ(call(app, "pty_write", pty_write, {{"id", 1}, {"data", ""}}), fail(GUARD));
  EXPECT_EQ(call(app, "pty_resize", pty_resize, {{"id", 1}, {"cols", 0}, {"rows", 0}}),
            fail(GUARD));
  EXPECT_EQ(call(app, "pty_kill", pty_kill, {{"id", 1}}), fail(GUARD));
}

// Real sessions, with the guard passing as in the Terminal app and the events
// recorded instead of sent to pages.
class Sessions : public ::testing::Test {
 protected:
  void SetUp() override {
    app.manage<TerminalSessions>(state);
    deps.guard = [] { return Result<void>(); };
    deps.emit = events.sink();
    deps.environment = [this] { return env; };
    deps.runner = nullptr;
    env = {{"PATH", "/usr/bin:/bin"},
           {"HOME", home.path().string()},
           {"LC_ALL", "C"},
           {"PS1", "$ "},
           {"term", "kept"}};
  }
  void TearDown() override {
    // Every session ends, so no reader outlives the recorder.
    std::vector<std::uint32_t> ids;
    {
      std::lock_guard lock(state->lock);
      for (auto& [id, s] : state->sessions) ids.push_back(id);
    }
    for (auto id : ids) {
      kill(id);
      EXPECT_TRUE(events.wait_for_exit(id));
    }
  }

  Json spawn(Json args = Json::object()) {
    return call(
        app, "pty_spawn", [&](auto& ctx) { pty_spawn_with(ctx, deps); }, std::move(args));
  }
  std::uint32_t spawn_id(Json args = Json::object()) {
    Json r = spawn(std::move(args));
    EXPECT_TRUE(r.contains("ok")) << r;
    return r.contains("ok") ? r["ok"]["id"].get<std::uint32_t>() : 0;
  }
  Json write(std::uint32_t id, const std::string& data) {
    return call(app, "pty_write", [&](auto& ctx) { pty_write_with(ctx, deps); },
                {{"id", id}, {"data", data}});
  }
  Json resize(std::uint32_t id, int cols, int rows) {
    return call(app, "pty_resize", [&](auto& ctx) { pty_resize_with(ctx, deps); },
                {{"id", id}, {"cols", cols}, {"rows", rows}});
  }
  Json kill(std::uint32_t id) {
    return call(app, "pty_kill", [&](auto& ctx) { pty_kill_with(ctx, deps); }, {{"id", id}});
  }
  platform::PtyChild child_of(std::uint32_t id) {
    std::lock_guard lock(state->lock);
    return state->sessions.at(id).child;
  }
  std::size_t input_waiting(std::uint32_t id) {
    std::lock_guard lock(state->lock);
    return state->sessions.at(id).writer->waiting();
  }
  bool exited(std::uint32_t id) {
    const auto all = events.of(id);
    return !all.empty() && all.back()["name"] == "pty-exit";
  }
  fs::path probe(const std::string& body) {
    const fs::path p = scripts.path() / ("probe" + std::to_string(++probes));
    write_file(p, "#!/bin/sh\n" + body);
    ::chmod(p.c_str(), 0755);
    return p;
  }

  Events events;
  TempDir home, scripts;
  int probes = 0;
  EnvList env;
  TerminalDeps deps;
  std::shared_ptr<TerminalSessions> state = std::make_shared<TerminalSessions>();
  webview::App app{webview::AppConfig{}};
};

TEST_F(Sessions, ShellRunsEchoesResizesAndEnds) {
  const Json started = spawn({{"shell", "/bin/sh"}});
  ASSERT_EQ(started, ok({{"id", 1}, {"shell", "/bin/sh"}}));
  const std::uint32_t id = 1;
  // Arithmetic tells the command's output from the echo of its line.
  EXPECT_EQ(write(id, "echo hi$((6*7))\n"), ok(nullptr));
  EXPECT_TRUE(events.wait_for_text(id, "hi42\r\n")) << events.text(id);

  // Default size, the floor on resize, and no upper limit below 65535.
  EXPECT_EQ(write(id, "stty size\n"), ok(nullptr));
  EXPECT_TRUE(events.wait_for_text(id, "30 100\r\n")) << events.text(id);
  const std::pair<std::pair<int, int>, std::string> sizes[] = {
      {{0, 0}, "2 10\r\n"}, {{120, 40}, "40 120\r\n"}, {{65535, 3}, "3 65535\r\n"}};
  for (const auto& [size, shown] : sizes) {
    EXPECT_EQ(resize(id, size.first, size.second), ok(nullptr));
    EXPECT_EQ(write(id, "stty size\n"), ok(nullptr));
    EXPECT_TRUE(events.wait_for_text(id, shown)) << events.text(id);
  }
  // The terminal's variables replace ours; another spelling of TERM stays.
  EXPECT_EQ(write(id, "echo \"[$TERM|$COLORTERM|$TERM_PROGRAM|$term]\"\r"), ok(nullptr));
  EXPECT_TRUE(events.wait_for_text(id, "[xterm-256color|truecolor|TovraTerminal|kept]\r\n"))
      << events.text(id);

  platform::PtyChild child = child_of(id);
  EXPECT_EQ(kill(id), ok(nullptr));
  EXPECT_TRUE(events.wait_for_exit(id));
  EXPECT_EQ(child.wait_for(testing::LIMIT), (platform::ExitStatus{-1, SIGHUP}));
  const auto all = events.of(id);
  EXPECT_EQ(all.back()["name"], "pty-exit");
  EXPECT_EQ(all.back()["payload"], (Json{{"id", id}}));
  for (std::size_t i = 0; i + 1 < all.size(); ++i) EXPECT_EQ(all[i]["name"], "pty-data");

  // Removed: a second kill is no error; the others find no session.
  EXPECT_EQ(kill(id), ok(nullptr));
  EXPECT_EQ(write(id, "x"), fail("no such terminal"));
  EXPECT_EQ(resize(id, 80, 24), fail("no such terminal"));
  EXPECT_EQ(kill(999), ok(nullptr));
}

TEST_F(Sessions, ShellsOfThisMachine) {
  const Json r =
      call(app, "pty_shells", [&](auto& ctx) { pty_shells_with(ctx, deps, "/etc/shells"); });
  ASSERT_TRUE(r.contains("ok")) << r;
  const Json& rows = r["ok"]["shells"];
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows[0], (Json{{"id", "sh"}, {"name", "shell-sh"}, {"path", "/bin/sh"}}));
  for (const auto& row : rows) {
    EXPECT_EQ(::access(row["path"].get<std::string>().c_str(), X_OK), 0) << row;
  }
}

TEST_F(Sessions, ExitCodeAndSessionAfterTheEnd) {
  const fs::path p = probe("printf 'done'\nexit 3\n");
  const std::uint32_t id = spawn_id({{"shell", p.string()}});
  platform::PtyChild child = child_of(id);
  EXPECT_TRUE(events.wait_for_exit(id));
  EXPECT_EQ(events.text(id), "done");
  EXPECT_EQ(child.wait_for(testing::LIMIT), (platform::ExitStatus{3, 0}));
  // Still stored until killed: the console still takes input and a size.
  EXPECT_EQ(resize(id, 90, 20), ok(nullptr));
  EXPECT_EQ(write(id, "x"), ok(nullptr));
  EXPECT_EQ(kill(id), ok(nullptr));
  EXPECT_EQ(resize(id, 90, 20), fail("no such terminal"));
}

TEST_F(Sessions, IdsAndFailures) {
  const std::string sh = "/bin/sh";
  EXPECT_EQ(spawn({{"shell", sh}}), ok({{"id", 1}, {"shell", sh}}));
  const struct {
    Json args;
    std::string error;
  } failures[] = {
      {{{"shell", "no-such-shell"}}, "program not found"},
      {{{"shell", "/nonexistent/sh"}}, "program not found"},
      {{{"shell", "/etc/passwd"}}, "program not found"},
      {{{"shell", std::string("/bin/sh\0x", 9)}}, "Invalid argument (os error 22)"},
  };
  for (const auto& f : failures) EXPECT_EQ(spawn(f.args), fail(f.error)) << f.args;
  EXPECT_EQ(spawn({{"shell", "sh"}}), ok({{"id", 2}, {"shell", "sh"}}));  // found along PATH
  {
    std::lock_guard lock(state->lock);
    EXPECT_EQ(state->sessions.size(), 2u);
    EXPECT_EQ(state->next_id, 2u);
    state->next_id = 4294967295u;  // the next one wraps
  }
  EXPECT_EQ(spawn({{"shell", sh}}), ok({{"id", 0}, {"shell", sh}}));
  // The guard comes first in the body: nothing started, no id used.
  deps.guard = [] { return Result<void>(err(GUARD)); };
  EXPECT_EQ(spawn(), fail(GUARD));
  EXPECT_EQ(state->next_id, 0u);
  deps.guard = [] { return Result<void>(); };
}

TEST_F(Sessions, DefaultShellSizeAndWorkingFolder) {
  const fs::path report = probe("echo \"cwd=$(pwd) size=$(stty size) args=$#\"\n");
  env.emplace_back("SHELL", report.string());
  const fs::path folder = scripts.path() / "work";
  fs::create_directory(folder);
  const fs::path file = scripts.path() / "file";
  write_file(file, "");
  const std::string home_dir = home.path().string();
  const struct {
    Json args;
    std::string output;
  } cases[] = {
      {Json::object(), "cwd=" + home_dir + " size=30 100 args=0"},
      {{{"shell", ""}, {"cols", 0}, {"rows", 0}}, "cwd=" + home_dir + " size=2 10 args=0"},
      {{{"cwd", folder.string()}, {"cols", 9}, {"rows", 1}},
       "cwd=" + folder.string() + " size=2 10 args=0"},
      {{{"cwd", file.string()}}, "cwd=" + home_dir + " size=30 100 args=0"},
      {{{"cwd", (folder / "missing").string()}}, "cwd=" + home_dir + " size=30 100 args=0"},
      {{{"cwd", ""}, {"cols", 65535}, {"rows", 2}}, "cwd=" + home_dir + " size=2 65535 args=0"},
  };
  for (const auto& c : cases) {
    const Json r = spawn(c.args);
    ASSERT_TRUE(r.contains("ok")) << r;
    EXPECT_EQ(r["ok"]["shell"], report.string());
    const std::uint32_t id = r["ok"]["id"];
    ASSERT_TRUE(events.wait_for_exit(id));
    EXPECT_EQ(events.text(id), c.output + "\r\n") << c.args;
  }
  // USERPROFILE, where it is set, comes before HOME.
  env.emplace_back("USERPROFILE", folder.string());
  const std::uint32_t id = spawn_id();
  ASSERT_TRUE(events.wait_for_exit(id));
  EXPECT_EQ(events.text(id), "cwd=" + folder.string() + " size=30 100 args=0\r\n");
  // Without a usable SHELL the session runs /bin/sh.
  env = {{"PATH", "/usr/bin:/bin"}, {"SHELL", "zsh"}};
  EXPECT_EQ(spawn()["ok"]["shell"], "/bin/sh");
}

TEST_F(Sessions, InputIsSentUnchanged) {
  // Raw input: every byte reaches the child as written, nothing is added.
  const fs::path p = probe("stty raw -echo\nprintf ready\nhead -c 8 | od -An -c\n");
  const std::uint32_t id = spawn_id({{"shell", p.string()}});
  ASSERT_TRUE(events.wait_for_text(id, "ready"));
  EXPECT_EQ(write(id, ""), ok(nullptr));
  EXPECT_EQ(write(id, "a\r"), ok(nullptr));
  EXPECT_EQ(write(id, "é\x03\x7f\n!"), ok(nullptr));  // with "a\r", 8 bytes
  ASSERT_TRUE(events.wait_for_exit(id));
  EXPECT_NE(events.text(id).find("a  \\r 303 251 003 177  \\n   !"), std::string::npos)
      << events.text(id);
}

TEST_F(Sessions, InputTheConsoleDoesNotTakeWaitsInABoundedQueue) {
  const fs::path idle = probe("stty raw -echo\nprintf ready\nexec sleep 600\n");
  const std::uint32_t id = spawn_id({{"shell", idle.string()}});
  ASSERT_TRUE(events.wait_for_text(id, "ready"));
  // The child reads nothing: the write is answered once its data is queued,
  // nearly all of it still waiting.
  EXPECT_EQ(write(id, std::string(INPUT_LIMIT, 'i')), ok(nullptr));
  const std::size_t waiting = input_waiting(id);
  EXPECT_GT(waiting, INPUT_LIMIT - (std::size_t{1} << 20));
  // Meanwhile other calls and sessions go on.
  EXPECT_EQ(resize(id, 80, 24), ok(nullptr));
  const std::uint32_t other = spawn_id({{"shell", "/bin/sh"}});
  EXPECT_EQ(write(other, "echo hi$((6*7))\n"), ok(nullptr));
  EXPECT_TRUE(events.wait_for_text(other, "hi42\r\n")) << events.text(other);
  // The limit: a write that would go past it is refused whole; what fits is
  // queued.
  const std::size_t room = INPUT_LIMIT - waiting;
  EXPECT_EQ(write(id, std::string(room + 1, 'x')), fail(std::string(INPUT_LIMIT_TEXT)));
  EXPECT_EQ(input_waiting(id), waiting);
  EXPECT_EQ(write(id, std::string(room, 'x')), ok(nullptr));
  EXPECT_EQ(write(id, "y"), fail(std::string(INPUT_LIMIT_TEXT)));
  EXPECT_EQ(write(id, ""), ok(nullptr));
  EXPECT_EQ(input_waiting(id), INPUT_LIMIT);

  // When the child goes, the console hangs up and what waits is dropped; the
  // session stays stored until killed.
  ::kill(child_of(id).pid(), SIGKILL);
  EXPECT_TRUE(pump_until([&] { return input_waiting(id) == 0; }));
  EXPECT_TRUE(events.wait_for_exit(id));
  EXPECT_EQ(resize(id, 90, 20), ok(nullptr));
  EXPECT_EQ(kill(id), ok(nullptr));

  // Killing a session drops its queue with it.
  const std::uint32_t again = spawn_id({{"shell", idle.string()}});
  ASSERT_TRUE(events.wait_for_text(again, "ready"));
  EXPECT_EQ(write(again, std::string(INPUT_LIMIT / 2, 'k')), ok(nullptr));
  EXPECT_GT(input_waiting(again), 0u);
  EXPECT_EQ(kill(again), ok(nullptr));
  EXPECT_TRUE(events.wait_for_exit(again));
  EXPECT_EQ(write(again, "k"), fail("no such terminal"));
}

TEST_F(Sessions, QueuedInputKeepsTheOrderOfTheWrites) {
  // Large and small writes, each of its own bytes, in one order; the child
  // records every byte it reads.
  std::vector<std::string> writes;
  const std::size_t sizes[] = {2 << 20, 3, 1 << 20, 1, 0, 70000, 2, 3 << 20, 5};
  std::string all;
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    writes.emplace_back(sizes[i], static_cast<char>('a' + i));
    all += writes.back();
  }
  const fs::path out = scripts.path() / "input";
  const std::uint32_t id =
      spawn_id({{"shell", probe("stty raw -echo\nprintf ready\nexec head -c " +
                                std::to_string(all.size()) + " > '" + out.string() + "'\n")
                              .string()}});
  ASSERT_TRUE(events.wait_for_text(id, "ready"));
  EXPECT_EQ(write(id, writes[0]), ok(nullptr));
  EXPECT_GT(input_waiting(id), 0u);  // the rest waits behind what the console took
  for (std::size_t i = 1; i < writes.size(); ++i) EXPECT_EQ(write(id, writes[i]), ok(nullptr)) << i;
  ASSERT_TRUE(pump_until([&] { return exited(id); }));
  EXPECT_EQ(input_waiting(id), 0u);
  const std::string got = testing::read_file(out);
  ASSERT_EQ(got.size(), all.size());
  EXPECT_TRUE(got == all) << "the input arrived in another order";
}

// The descriptor limit set low for this test: sessions are refused while a
// reserve is still free, and everything else goes on.
TEST_F(Sessions, SessionsStopShortOfTheDescriptorLimit) {
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  auto use = platform::descriptor_use();
  ASSERT_TRUE(use.ok());
  rlimit low = old;
  low.rlim_cur = use->open + 200;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  struct Restore {
    rlimit limit;
    ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
  } restore{old};

  std::vector<std::uint32_t> ids;
  Json refused;
  for (int i = 0; i < 200 && refused.is_null(); ++i) {
    Json r = spawn({{"shell", "/bin/sh"}});
    if (r.contains("ok")) {
      ids.push_back(r["ok"]["id"]);
    } else {
      refused = r;
    }
  }
  EXPECT_EQ(refused, fail("Too many open files (os error 24)"));
  EXPECT_GE(ids.size(), 5u);
  // The reserve is there to be used by the rest of the program.
  std::vector<platform::Fd> spare;
  for (std::size_t i = 0; i < DESCRIPTOR_RESERVE_MIN; ++i) {
    spare.emplace_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(spare.back().valid()) << i;
  }
  spare.clear();
  // Every session still takes input and sends its output; each kill brings
  // its one pty-exit.
  for (auto id : ids) {
    EXPECT_EQ(write(id, "echo s$((" + std::to_string(id) + "*3))\n"), ok(nullptr));
    EXPECT_TRUE(events.wait_for_text(id, "s" + std::to_string(id * 3) + "\r\n")) << id;
  }
  for (auto id : ids) EXPECT_EQ(kill(id), ok(nullptr));
  for (auto id : ids) {
    EXPECT_TRUE(events.wait_for_exit(id)) << id;
    const auto of = events.of(id);
    EXPECT_EQ(
        std::count_if(of.begin(), of.end(), [](const Json& e) { return e["name"] == "pty-exit"; }),
        1)
        << id;
  }
  // Once the readers have closed theirs, a new session works.
  EXPECT_TRUE(eventually([&] {
    auto now = platform::descriptor_use();
    return now.ok() && now->open <= use->open;
  }));
  const std::uint32_t id = spawn_id({{"shell", "/bin/sh"}});
  EXPECT_EQ(write(id, "echo new$((6*7))\n"), ok(nullptr));
  EXPECT_TRUE(events.wait_for_text(id, "new42\r\n")) << events.text(id);
}

TEST_F(Sessions, NoDescriptorOrChildLeftBehind) {
  auto fd_targets = [] {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      out.push_back(fs::read_symlink(e.path(), ec).string());
    }
    return out;
  };
  auto open_fds = [&] { return fd_targets().size(); };
  // Readers of earlier tests close their descriptors just after their last
  // event: start once none of theirs is left (each holds a console
  // descriptor; each watcher a pidfd).
  ASSERT_TRUE(eventually([&] {
    for (const auto& t : fd_targets()) {
      if (t == "/dev/ptmx" || t.starts_with("/dev/pts/") || t == "anon_inode:[pidfd]") {
        return false;
      }
    }
    return true;
  }));
  const auto before = open_fds();
  std::vector<int> pids;
  for (int i = 0; i < 10; ++i) {
    const std::uint32_t id = spawn_id({{"shell", i % 2 ? "/bin/sh" : probe("exit 0\n").string()}});
    pids.push_back(child_of(id).pid());
    EXPECT_EQ(kill(id), ok(nullptr));
    ASSERT_TRUE(events.wait_for_exit(id));
  }
  // Readers and watchers close their descriptors as they end, just after
  // their last event.
  EXPECT_TRUE(eventually([&] { return open_fds() == before; })) << open_fds() << " vs " << before;
  // Every child reaped: no zombie, no process left.
  for (int pid : pids) {
    EXPECT_TRUE(eventually([&] { return !fs::exists("/proc/" + std::to_string(pid)); })) << pid;
  }
}

}  // namespace
}  // namespace tovra::terminal
