// Real pseudo terminals with real children (/bin/sh).

#include "platform/pty.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "common/text.h"
#include "platform/process.h"

namespace tovra::platform {
namespace {

using namespace std::chrono_literals;
constexpr auto LIMIT = 30s;

// Reads a console's output on a thread of its own until the output ends. The
// thread is detached and shares its state, so a test that fails early never
// hangs on it.
class Collector {
 public:
  explicit Collector(PtyReader reader) : s_(std::make_shared<State>()) {
    std::thread([s = s_, r = std::move(reader)]() mutable {
      char buf[4096];
      for (;;) {
        auto n = r.read(buf, sizeof buf);
        std::lock_guard lock(s->mu);
        if (!n || *n == 0) {
          s->ended = true;
          if (!n) s->error = n.error();
          s->cv.notify_all();
          return;
        }
        s->out.append(buf, *n);
        s->cv.notify_all();
      }
    }).detach();
  }
  bool wait_for(const std::string& needle) {
    std::unique_lock lock(s_->mu);
    return s_->cv.wait_for(lock, LIMIT, [&] { return s_->out.find(needle) != std::string::npos; });
  }
  bool wait_end() {
    std::unique_lock lock(s_->mu);
    return s_->cv.wait_for(lock, LIMIT, [&] { return s_->ended; });
  }
  std::string out() {
    std::lock_guard lock(s_->mu);
    return s_->out;
  }
  std::string error() {
    std::lock_guard lock(s_->mu);
    return s_->error;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::string out;
    std::string error;
    bool ended = false;
  };
  std::shared_ptr<State> s_;
};

std::vector<std::pair<std::string, std::string>> base_env() {
  return {{"PATH", "/usr/bin:/bin"}, {"TERM", "dumb"}, {"LC_ALL", "C"}};
}

PtyCommand sh(std::string script) {
  return PtyCommand{"/bin/sh", {"-c", std::move(script)}, base_env(), std::nullopt};
}

struct Session {
  PtyMaster master;
  PtyChild child;
  std::unique_ptr<Collector> output;
};

Session start(PtyCommand command, PtySize size = {80, 24}) {
  auto pty = open_pty(size);
  EXPECT_TRUE(pty.ok()) << pty.error();
  auto reader = pty->master.reader();
  EXPECT_TRUE(reader.ok());
  auto child = spawn_on_pty(std::move(pty->child_side), command);
  EXPECT_TRUE(child.ok()) << child.error();
  return {std::move(pty->master), std::move(*child),
          std::make_unique<Collector>(std::move(*reader))};
}

TEST(Pty, ChildRunsInItsOwnSessionOnTheConsole) {
  // /dev/tty opens only for a process with a controlling terminal.
  Session s =
      start(sh("stty size; echo ctty > /dev/tty && echo cwd=$(pwd); read x; exit 3"), {132, 43});
  ASSERT_TRUE(s.output->wait_for("cwd=")) << s.output->out();
  // While it waits for input: a session of its own, only 0, 1 and 2 open.
  EXPECT_EQ(::getsid(s.child.pid()), s.child.pid());
  std::set<std::string> fds;
  for (const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(s.child.pid()) + "/fd")) {
    fds.insert(e.path().filename().string());
  }
  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2"}));
  auto writer = s.master.take_writer();
  ASSERT_TRUE(writer->write_all("\n").ok());
  ASSERT_TRUE(s.output->wait_end()) << s.output->out();
  const std::string out = s.output->out();
  EXPECT_NE(out.find("43 132\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("ctty\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("cwd=" + std::filesystem::current_path().string()), std::string::npos) << out;
  EXPECT_EQ(s.child.wait_for(LIMIT), (ExitStatus{3, 0}));
}

TEST(Pty, InputResizeAndWorkingFolder) {
  PtyCommand c =
      sh("echo \"cwd=$(pwd)\"\n"
         "while read line; do [ \"$line\" = size ] && stty size; echo \"got:$line\"; done\n"
         "echo bye");
  c.cwd = "/usr";
  Session s = start(c);
  auto writer = s.master.take_writer();
  ASSERT_TRUE(writer.ok());
  EXPECT_FALSE(s.master.take_writer().ok());
  ASSERT_TRUE(writer->write_all("some input\n").ok());
  ASSERT_TRUE(writer->flush().ok());
  EXPECT_TRUE(s.output->wait_for("cwd=/usr\r\n")) << s.output->out();
  EXPECT_TRUE(s.output->wait_for("got:some input\r\n")) << s.output->out();
  ASSERT_TRUE(s.master.resize({10, 2}).ok());
  EXPECT_EQ(s.master.size()->cols, 10);
  ASSERT_TRUE(writer->write_all("size\n").ok());
  EXPECT_TRUE(s.output->wait_for("2 10\r\ngot:size")) << s.output->out();
  ASSERT_TRUE(writer->write_all("").ok());
  ASSERT_TRUE(writer->write_all("\x04").ok());  // end of input at the console
  EXPECT_TRUE(s.output->wait_end());
  EXPECT_NE(s.output->out().find("bye"), std::string::npos);
  EXPECT_EQ(s.child.wait_for(LIMIT), (ExitStatus{0, 0}));
}

TEST(Pty, StartFailures) {
  auto missing_path = base_env();
  missing_path[0].second = "relative/bin::";
  struct Case {
    PtyCommand command;
    std::string error;
  } cases[] = {
      {{"/nonexistent/sh", {}, base_env(), std::nullopt}, "program not found"},
      {{"no-such-program-here", {}, base_env(), std::nullopt}, "program not found"},
      {{"", {}, base_env(), std::nullopt}, "program not found"},
      // A bare name never resolves through relative PATH entries.
      {{"sh", {}, missing_path, std::nullopt}, "program not found"},
      {{"/etc/passwd", {}, base_env(), std::nullopt}, "program not found"},
      {{"/bin/sh", {}, base_env(), "/nonexistent"}, text::os_error(ENOENT)},
      {{"/bin/sh", {std::string("a\0b", 3)}, base_env(), std::nullopt}, text::os_error(EINVAL)},
  };
  for (const auto& c : cases) {
    auto pty = open_pty({80, 24});
    ASSERT_TRUE(pty.ok());
    auto child = spawn_on_pty(std::move(pty->child_side), c.command);
    ASSERT_FALSE(child.ok()) << c.command.program;
    EXPECT_EQ(child.error(), c.error) << c.command.program;
    EXPECT_FALSE(pty->child_side.valid());
  }
  // A bare name is looked up along the given PATH.
  Session s = start({"sh", {"-c", "echo found"}, base_env(), std::nullopt});
  EXPECT_TRUE(s.output->wait_for("found"));
}

TEST(Pty, TerminateHangsUpThenKills) {
  Session plain = start(sh("echo ready; read x"));
  ASSERT_TRUE(plain.output->wait_for("ready"));
  ASSERT_TRUE(plain.child.terminate().ok());
  EXPECT_EQ(plain.child.wait_for(LIMIT), (ExitStatus{-1, SIGHUP}));
  EXPECT_TRUE(plain.output->wait_end());
  EXPECT_TRUE(plain.child.terminate().ok());  // already ended: no error

  // A child that ignores the hang-up is killed after the grace period.
  Session stubborn = start(sh("trap '' HUP; echo ready; read x"));
  ASSERT_TRUE(stubborn.output->wait_for("ready"));
  ASSERT_TRUE(stubborn.child.terminate().ok());
  EXPECT_EQ(stubborn.child.wait_for(LIMIT), (ExitStatus{-1, SIGKILL}));
}

TEST(Pty, ReleasingTheMasterEndsTheOutputAndHangsUp) {
  Session s = start(sh("echo ready; read x"));
  ASSERT_TRUE(s.output->wait_for("ready"));
  { PtyMaster gone = std::move(s.master); }
  EXPECT_TRUE(s.output->wait_end());
  EXPECT_EQ(s.output->error(), "");
  // With every controlling descriptor closed the child side is hung up: the
  // shell dies of SIGHUP or ends on its failed read, whichever comes first.
  const auto status = s.child.wait_for(LIMIT);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->signal == SIGHUP || status->code == 1)
      << status->code << " " << status->signal;
}

TEST(Pty, DescriptorUse) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  auto before = descriptor_use();
  ASSERT_TRUE(before.ok()) << before.error();
  EXPECT_EQ(before->limit, limit.rlim_cur);
  std::vector<Fd> more;
  for (int i = 0; i < 5; ++i) more.emplace_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  auto after = descriptor_use();
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->open, before->open + 5);
  // With no descriptor left to list them with, all of the limit is in use.
  rlimit full = limit;
  full.rlim_cur = after->open;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &full), 0);
  auto at_limit = descriptor_use();
  ::setrlimit(RLIMIT_NOFILE, &limit);
  ASSERT_TRUE(at_limit.ok());
  EXPECT_EQ(at_limit->open, at_limit->limit);
  EXPECT_EQ(at_limit->limit, after->open);
}

TEST(Pty, DroppedHandleStillReaps) {
  int pid = 0;
  std::unique_ptr<Collector> output;
  {
    Session s = start(sh("exit 0"));
    pid = s.child.pid();
    output = std::move(s.output);
  }
  ASSERT_TRUE(output->wait_end());
  // The watcher reaps it: the pid stops being our child.
  const auto deadline = std::chrono::steady_clock::now() + LIMIT;
  while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_NE(::kill(pid, 0), 0);
}

}  // namespace
}  // namespace tovra::platform
