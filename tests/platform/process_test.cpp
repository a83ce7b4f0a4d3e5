/*
 * Exercises the real process runner with small shell commands: exit results, captured streams,
 * stdin, timeouts, environment, working folder and inherited descriptors. cmd() and sh() build the
 * options, each test adjusts them, and system_runner() then either runs the child to its end or
 * spawns it without waiting. Spawned children are watched through /proc, where an entry disappears
 * only once the child has been reaped. Several tests change state of the whole process, such as
 * signal handling or environment variables, and put it back before they end.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "common/text.h"

namespace tovra::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every test run gets a bound so that a fault shows as timed_out, not a hang.
RunOptions cmd(std::vector<std::string> argv) {
  RunOptions o;
  o.argv = std::move(argv);
  o.timeout = 60s;
  return o;
}

// The shell is the direct child, so $$ in a script is the very process whose end the runner
// reports.
RunOptions sh(const std::string& script) { return cmd({"sh", "-c", script}); }

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "tovra-process-XXXXXX").string();
    // Resolved to its real path so that it equals what "pwd -P" prints, even where the system's
    // temporary folder is reached through a link.
    path_ = fs::canonical(::mkdtemp(tmpl.data()));
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  fs::path file(const std::string& name, const std::string& content, fs::perms perms) const {
    const fs::path p = path_ / name;
    // The stream is a temporary, closed at the end of this statement: Linux refuses to execute a
    // file that is still open for writing. The permissions follow after the content, so a
    // read-only file can be filled too.
    std::ofstream(p) << content;
    fs::permissions(p, perms);
    return p;
  }

 private:
  fs::path path_;
};

// The count includes the descriptor of the listing itself. That is the same in each call, so only
// differences between two counts mean anything.
std::size_t open_fd_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Waits (with a generous bound) until pid is no longer in the process table:
// a zombie keeps its /proc entry until it is reaped.
bool gone_within(int pid, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  const fs::path entry = "/proc/" + std::to_string(pid);
  while (std::chrono::steady_clock::now() < end) {
    if (!fs::exists(entry)) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// A set makes the comparison independent of line order; repeated lines collapse into one.
std::set<std::string> lines_of(const std::string& s) {
  std::set<std::string> out;
  std::istringstream in(s);
  for (std::string line; std::getline(in, line);) out.insert(line);
  return out;
}

TEST(PlatformProcess, ReportsExitCodesAndSignals) {
  struct Case {
    std::string script;
    int exit_code;
    int signal;
  };
  // A child ended by a signal has exit_code -1 and the signal's number, one that exits has signal
  // 0, so the two can't be confused.
  const Case cases[] = {
      {"exit 0", 0, 0},
      {"exit 3", 3, 0},
      {"exit 255", 255, 0},
      {"kill -TERM $$", -1, SIGTERM},
      {"kill -KILL $$", -1, SIGKILL},
  };
  for (const auto& c : cases) {
    auto r = system_runner().run(sh(c.script));
    ASSERT_TRUE(r.ok()) << c.script << ": " << r.error();
    EXPECT_EQ(r->exit_code, c.exit_code) << c.script;
    EXPECT_EQ(r->signal, c.signal) << c.script;
    EXPECT_FALSE(r->timed_out) << c.script;
    EXPECT_EQ(r->success(), c.exit_code == 0) << c.script;
  }
}

TEST(PlatformProcess, ChildStartsWithDefaultSignals) {
  // Ignored signals survive exec and a blocked mask is inherited, so the
  // child must have both reset whatever this process set.
  struct sigaction ignore {
  }, old_pipe{}, old_term{};
  // Two ignored signals and one blocked signal are set up here, as a host program might have them.
  // With the usual Linux numbers an inherited state would read 0x5000 for SigIgn (SIGPIPE 13 and
  // SIGTERM 15) and 0x200 for SigBlk (SIGUSR1 10).
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old_pipe);
  ::sigaction(SIGTERM, &ignore, &old_term);
  sigset_t usr1, old_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &usr1, &old_mask);
  auto r = system_runner().run(cmd({"grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"}));
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ::sigaction(SIGTERM, &old_term, nullptr);
  // Checked only after the old handlers and mask are back, since a failing ASSERT leaves the
  // function at once and would pass the changed state on to later tests.
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(lines_of(r->out),
            (std::set<std::string>{"SigBlk:\t0000000000000000", "SigIgn:\t0000000000000000"}));
}

TEST(PlatformProcess, CapturesEachStreamAndBoundsIt) {
  struct Case {
    std::string script;
    bool capture_stdout;
    bool capture_stderr;
    std::size_t max_output;
    std::size_t out_size;
    std::size_t err_size;
  };
  const std::string both = "printf 12345; printf abc >&2";
  // The bound holds for each stream by itself: with 4, "12345" is cut to four bytes while "abc"
  // keeps its three. A cut stream does not turn the run into a failure.
  const Case cases[] = {
      {both, true, true, 1000, 5, 3},
      {both, false, true, 1000, 0, 3},
      {both, true, false, 1000, 5, 0},
      {both, true, true, 4, 4, 3},
      // The rest beyond the bound is drained, so the child is not blocked and ends well.
      {"head -c 3000000 /dev/zero; head -c 2000000 /dev/zero >&2", true, true, 1000, 1000, 1000},
  };
  for (const auto& c : cases) {
    auto o = sh(c.script);
    o.capture_stdout = c.capture_stdout;
    o.capture_stderr = c.capture_stderr;
    o.max_output = c.max_output;
    auto r = system_runner().run(o);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(r->success()) << c.script;
    EXPECT_EQ(r->out.size(), c.out_size) << c.script;
    EXPECT_EQ(r->err.size(), c.err_size) << c.script;
  }
  auto r = system_runner().run(sh("printf 12345; printf abc >&2"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out, "12345");
  EXPECT_EQ(r->err, "abc");
}

TEST(PlatformProcess, LargeDataBothWaysDoesNotDeadlock) {
  // The child writes several MiB on stderr before it reads anything, then
  // echoes several MiB of stdin to stdout, then writes stderr again: a
  // runner that writes stdin before reading, or reads one pipe at a time,
  // stops for good on a full pipe.
  std::string input(6 << 20, '\0');
  // The fixed seed gives the same bytes in each run, and random content shows lost or reordered
  // chunks that a constant fill would hide.
  std::mt19937 gen(7);
  std::generate(input.begin(), input.end(), [&] { return static_cast<char>(gen()); });
  // Each head writes 3 MiB, so stderr adds up to the 6 MiB compared below.
  auto o = sh("head -c 3145728 /dev/zero >&2; cat; head -c 3145728 /dev/zero >&2");
  o.stdin_data = input;
  auto r = system_runner().run(o);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(r->timed_out);
  EXPECT_TRUE(r->success());
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 6 MiB strings on a mismatch.
  EXPECT_TRUE(r->out == input) << "stdout differs, " << r->out.size() << " bytes";
  EXPECT_EQ(r->err, std::string(6 << 20, '\0'));
}

TEST(PlatformProcess, StdinIsDevNullUnlessDataIsGiven) {
  // readlink shows what the child's descriptor 0 points to; cat then meets end of file at once, so
  // the run ends without input.
  auto r = system_runner().run(sh("readlink /proc/self/fd/0; cat"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->success());
  EXPECT_EQ(r->out, "/dev/null\n");

  auto given = cmd({"cat"});
  given.stdin_data = "typed\n";
  r = system_runner().run(given);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->out, "typed\n");

  // A child that exits without reading: our writes meet a closed pipe, which
  // must not end this process with SIGPIPE.
  auto unread = cmd({"true"});
  // 8 MiB is far more than a pipe holds by default, so the data can't all be written before the
  // child exits.
  unread.stdin_data = std::string(8 << 20, 'x');
  r = system_runner().run(unread);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->success());
  sigset_t pending;
  // A runner that blocks SIGPIPE while it writes must also take the signal off the queue, or it
  // would strike when the mask is restored.
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE)) << "a SIGPIPE was left pending";
}

TEST(PlatformProcess, StartFailuresReadAsErrors) {
  TempDir dir;
  const auto plain =
      dir.file("plain", "#!/bin/sh\nexit 0\n", fs::perms::owner_read | fs::perms::owner_write);
  // The first bytes look like an ELF program and the execute bit is set, so the file is found and
  // only the kernel's exec call rejects it. The literal is split because \x would otherwise take
  // the E as another hex digit.
  const auto garbage = dir.file("garbage",
                                std::string("\x7f"
                                            "ELFjunk",
                                            8),
                                fs::perms::owner_all);
  dir.file("local-tool", "#!/bin/sh\nexit 0\n", fs::perms::owner_all);
  struct Case {
    std::string name;
    RunOptions options;
    std::string error;
  };
  // Takes the options by value and returns the changed copy, so that each row of the table can be
  // written as one expression.
  auto with = [](RunOptions o, auto change) {
    change(o);
    return o;
  };
  // Whatever keeps the program from being found reads as this one text. Failures of another kind,
  // such as a missing working folder, carry the system's text for their errno.
  const std::string not_found(PROGRAM_NOT_FOUND);
  const Case cases[] = {
      {"empty argv", cmd({}), not_found},
      {"missing name", cmd({"tovra-no-such-program"}), not_found},
      {"missing absolute path", cmd({"/nonexistent/tovra/tool"}), not_found},
      {"file not executable", cmd({plain.string()}), not_found},
      {"a folder", cmd({dir.path().string()}), not_found},
      {"child PATH has no such program",
       with(cmd({"true"}),
            [](RunOptions& o) {
              o.env_changes = {{"PATH", "/nonexistent"}};
            }),
       not_found},
      {"relative PATH entries are not searched",
       with(cmd({"local-tool"}),
            [&](RunOptions& o) {
              // The value holds a relative path to the folder, an empty entry, which by convention
              // means the current folder, and ".". The tool really exists and is executable, so a
              // lookup that used the relative entry would find it.
              o.env_changes = {{"PATH", fs::relative(dir.path()).string() + "::."}};
            }),
       not_found},
      {"cwd missing", with(cmd({"true"}), [](RunOptions& o) { o.cwd = "/nonexistent/tovra"; }),
       text::os_error(ENOENT)},
      {"exec format error", cmd({garbage.string()}), text::os_error(ENOEXEC)},
      {"NUL in an argument", cmd({"echo", std::string("a\0b", 3)}), text::os_error(EINVAL)},
      {"bad variable name",
       with(cmd({"true"}),
            [](RunOptions& o) {
              // The first "=" ends the name in an environment entry, so "A=B" with value "c" would
              // be read back as variable A with value "B=c".
              o.env_changes = {{"A=B", "c"}};
            }),
       text::os_error(EINVAL)},
  };
  for (const auto& c : cases) {
    auto r = system_runner().run(c.options);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    // run and spawn must report the same text, which means spawn has to learn of a failed exec
    // before it returns.
    auto s = system_runner().spawn(c.options);
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_EQ(s.error(), c.error) << c.name;
  }
}

TEST(PlatformProcess, TimeoutKillsAndReturns) {
  const std::string cases[] = {
      "exec sleep 30",
      // A grandchild keeps the output pipes open after the child is killed.
      "sleep 30 & exec sleep 30",
      // The pipes close long before the child ends.
      "exec >/dev/null 2>&1; exec sleep 30",
  };
  for (const auto& script : cases) {
    auto o = sh(script);
    // Far below the 30 seconds the scripts sleep. In the second script, waiting for end of file on
    // the pipes would last until the grandchild ends; in the third, end of file comes at once and
    // must not be taken for the end of the child.
    o.timeout = 200ms;
    auto r = system_runner().run(o);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(r->timed_out) << script;
    // A timeout is still a result and not an error: timed_out is set and the signal shows how the
    // child ended.
    EXPECT_EQ(r->signal, SIGKILL) << script;
    EXPECT_FALSE(r->success()) << script;
  }
}

TEST(PlatformProcess, EnvironmentIsGivenOrChanged) {
  ::setenv("TOVRA_PROCESS_TEST_KEEP", "kept", 1);
  ::setenv("TOVRA_PROCESS_TEST_GONE", "here", 1);
  struct Case {
    // nullopt inherits this process's environment, a list replaces it. The changes are applied on
    // top, where nullopt removes a variable: A=1, B=2 with A set to 3, B removed and C set to 4
    // leaves A=3 and C=4.
    std::optional<std::vector<std::string>> env;
    std::vector<std::pair<std::string, std::optional<std::string>>> changes;
    std::vector<std::string> present;
    std::vector<std::string> absent;
    bool exact;  // present is the whole environment
  };
  const Case cases[] = {
      {std::vector<std::string>{"A=1"}, {}, {"A=1"}, {}, true},
      {std::vector<std::string>{"A=1", "B=2"},
       {{"A", "3"}, {"B", std::nullopt}, {"C", "4"}},
       {"A=3", "C=4"},
       {},
       true},
      {std::nullopt,
       {{"TOVRA_PROCESS_TEST_GONE", std::nullopt}, {"TOVRA_PROCESS_TEST_NEW", "x=y"}},
       {"TOVRA_PROCESS_TEST_KEEP=kept", "TOVRA_PROCESS_TEST_NEW=x=y"},
       {"TOVRA_PROCESS_TEST_GONE=here"},
       false},
  };
  for (const auto& c : cases) {
    // The tool prints its own environment. In the first two cases that has no PATH, yet the
    // program must still be found.
    auto o = cmd({"env"});
    o.env = c.env;
    o.env_changes = c.changes;
    auto r = system_runner().run(o);
    ASSERT_TRUE(r.ok()) << r.error();
    const auto lines = lines_of(r->out);
    for (const auto& p : c.present) EXPECT_TRUE(lines.count(p)) << p << " missing in\n" << r->out;
    for (const auto& a : c.absent) EXPECT_FALSE(lines.count(a)) << a << " present in\n" << r->out;
    // Together with the presence checks, an equal count proves that nothing was added to the given
    // environment.
    if (c.exact) {
      EXPECT_EQ(lines.size(), c.present.size()) << r->out;
    }
  }
  ::unsetenv("TOVRA_PROCESS_TEST_KEEP");
  ::unsetenv("TOVRA_PROCESS_TEST_GONE");
}

TEST(PlatformProcess, RunsInTheGivenFolder) {
  TempDir dir;
  // -P prints the physical path, ignoring an inherited PWD that may spell the folder differently.
  auto o = cmd({"pwd", "-P"});
  o.cwd = dir.path().string();
  auto r = system_runner().run(o);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->out, dir.path().string() + "\n");

  // A relative program path is taken from the new folder.
  dir.file("tool", "#!/bin/sh\necho from-tool\n", fs::perms::owner_all);
  // Only argv changes; the working folder set above stays in place, and the tool does not depend
  // on where the tests were started.
  o.argv = {"./tool"};
  r = system_runner().run(o);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->out, "from-tool\n");
}

TEST(PlatformProcess, ChildGetsOnlyStandardDescriptors) {
  // A descriptor without close-on-exec, as another library might leave one.
  const int stray = ::fcntl(::open("/dev/null", O_RDONLY | O_CLOEXEC), F_DUPFD, 40);
  // F_DUPFD takes the lowest free number from 40 up and leaves close-on-exec off on the copy, so a
  // plain exec would hand it on. The high number can't be mistaken for a descriptor that ls opens
  // itself.
  ASSERT_GE(stray, 40);
  std::set<std::string> seen;
  {
    auto r = system_runner().run(cmd({"ls", "/proc/self/fd"}));
    ASSERT_TRUE(r.ok()) << r.error();
    seen = lines_of(r->out);
  }
  ::close(stray);
  EXPECT_EQ(seen.count(std::to_string(stray)), 0u) << "the stray descriptor was inherited";
  for (const char* std_fd : {"0", "1", "2"}) EXPECT_EQ(seen.count(std_fd), 1u) << std_fd;
  // Besides 0..2 only the listing's own folder descriptor may show.
  EXPECT_LE(seen.size(), 4u) << testing::PrintToString(seen);
}

TEST(PlatformProcess, SpawnDoesNotWaitAndLeavesNoZombie) {
  TempDir dir;
  const auto marker = dir.path() / "marker";
  struct Case {
    std::string name;
    RunOptions options;
  };
  // cat ends only at end of file, so the data must be written and the pipe closed after spawn has
  // returned, with no help from the caller.
  auto fed = cmd({"sh", "-c", "cat > '" + marker.string() + "'"});
  fed.stdin_data = "fed through the reaper";
  const Case cases[] = {
      {"quick exit", cmd({"true"})},
      {"failing exit", sh("exit 7")},
      {"with stdin data", fed},
  };
  for (const auto& c : cases) {
    auto pid = system_runner().spawn(c.options);
    ASSERT_TRUE(pid.ok()) << c.name << ": " << pid.error();
    EXPECT_GT(*pid, 0);
    // Nothing in this test waits for the child, so its /proc entry can vanish only if the runner
    // reaps it.
    EXPECT_TRUE(gone_within(*pid, 30s)) << c.name << ": pid " << *pid << " was not reaped";
  }
  // Read after the loop, when the shell that wrote the file is known to be gone and its content is
  // complete.
  std::ifstream in(marker);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "fed through the reaper");

  // spawn returns while the child still runs.
  TempDir gate;
  const auto go = gate.path() / "go";
  // The child can't end before the file exists, so the check that it is still running does not
  // depend on timing.
  auto waiting = sh("while [ ! -e '" + go.string() + "' ]; do sleep 0.01; done");
  auto pid = system_runner().spawn(waiting);
  ASSERT_TRUE(pid.ok()) << pid.error();
  EXPECT_TRUE(fs::exists("/proc/" + std::to_string(*pid)));
  // Creating the file releases the child; without this it would loop on after the test.
  std::ofstream(go).put('1');
  EXPECT_TRUE(gone_within(*pid, 30s));
}

TEST(PlatformProcess, NoDescriptorLeaksOnAnyPath) {
  TempDir dir;
  const auto plain = dir.file("plain", "x", fs::perms::owner_read);
  auto timed = cmd({"sleep", "30"});
  timed.timeout = 20ms;
  auto unread = cmd({"true"});
  unread.stdin_data = std::string(1 << 20, 'x');
  auto bad_cwd = cmd({"true"});
  bad_cwd.cwd = "/nonexistent/tovra";
  // Each entry leaves the runner by another way: a normal end, a name not found, a missing path, a
  // file that can't be executed, a bad working folder, a timeout and a stdin pipe closed early.
  const RunOptions paths[] = {
      sh("printf out; printf err >&2"),
      cmd({"tovra-no-such-program"}),
      cmd({"/nonexistent/tool"}),
      cmd({plain.string()}),
      bad_cwd,
      timed,
      unread,
  };
  // Warm up once so that lazily opened descriptors (if any) are in place.
  for (const auto& o : paths) (void)system_runner().run(o);
  const std::size_t before = open_fd_count();
  // Ten rounds make even a leak of one descriptor on a single path grow to ten, while the
  // comparison at the end accepts no difference at all.
  for (int i = 0; i < 10; ++i) {
    for (const auto& o : paths) (void)system_runner().run(o);
    auto pid = system_runner().spawn(cmd({"true"}));
    ASSERT_TRUE(pid.ok()) << pid.error();
    // Waits for the child to be reaped before the next round, so that a child still running can't
    // disturb the count.
    ASSERT_TRUE(gone_within(*pid, 30s));
    (void)system_runner().spawn(cmd({"/nonexistent/tool"}));
  }
  EXPECT_EQ(open_fd_count(), before);
}

TEST(PlatformProcess, ConcurrentRunsKeepTheirOwnStreams) {
  constexpr int THREADS = 8;
  constexpr int RUNS = 25;
  std::vector<std::thread> threads;
  // One counter per thread needs no lock, as each thread touches only its own element, and the
  // counters are read after the join.
  std::vector<int> wrong(THREADS, 0);
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < RUNS; ++i) {
        const std::string id = std::to_string(t) + "-" + std::to_string(i);
        // The "sh" after the script becomes $0 and the id becomes $1. For thread 3 and run 7,
        // stdout must be "in-3-7" and stderr "3-7".
        auto o = cmd({"sh", "-c", "cat; printf %s \"$1\" >&2", "sh", id});
        o.stdin_data = "in-" + id;
        auto r = system_runner().run(o);
        // If a child inherited the write end of another run's stdin, that run's cat would never
        // see end of file; it would hit the 60-second limit and be counted here.
        if (!r.ok() || r->out != "in-" + id || r->err != id || !r->success()) ++wrong[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < THREADS; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

TEST(PlatformProcess, FindsProgramsAndItself) {
  TempDir dir;
  const auto plain = dir.file("plain", "x", fs::perms::owner_read);
  // A bare name is looked up on PATH and comes back as an absolute path, whereas an absolute path
  // is returned unchanged if it can be run. The empty name finds nothing.
  const auto sh_path = find_program("sh");
  ASSERT_TRUE(sh_path.has_value());
  EXPECT_EQ(sh_path->front(), '/');
  EXPECT_EQ(fs::path(*sh_path).filename(), "sh");
  EXPECT_EQ(find_program("/bin/sh"), std::optional<std::string>("/bin/sh"));
  for (const std::string missing : {"tovra-no-such-program", "", "/nonexistent/sh"}) {
    EXPECT_EQ(find_program(missing), std::nullopt) << missing;
  }
  EXPECT_EQ(find_program(plain.string()), std::nullopt) << "not executable";
  EXPECT_EQ(find_program(dir.path().string()), std::nullopt) << "a folder";

  auto exe = current_exe();
  ASSERT_TRUE(exe.ok()) << exe.error();
  // Tied to the name of the test binary, so renaming the build target means changing this string
  // too.
  EXPECT_EQ(fs::path(*exe).filename(), "platform_process_test");
  EXPECT_TRUE(fs::exists(*exe));
}

}  // namespace
}  // namespace tovra::platform
