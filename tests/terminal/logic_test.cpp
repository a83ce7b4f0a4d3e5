// The terminal's plain logic: output splitting and the reader's events, sizes
// and arguments, the shells lists, the session environment and the registry
// output parser.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <set>
#include <thread>

#include "platform/fake_runner.h"
#include "support.h"
#include "terminal/environment.h"
#include "terminal/sessions.h"
#include "terminal/shells.h"

namespace tovra::terminal {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

const std::string DATA_DIR = TOVRA_SOURCE_DIR "/tests/terminal/data/";

TEST(TerminalOutput, SendLengthHoldsBackOnlyACutOffCharacter) {
  const struct {
    std::string bytes;
    std::size_t send;
  } cases[] = {
      {"", 0},
      {"abc", 3},
      {"h\xC3\xA9", 3},      // complete two-byte character
      {"a\xE2\x82", 1},      // euro sign cut after two of three bytes
      {"\xC3", 0},           // only the first byte of a two-byte character
      {"a\xF0\x9F\x98", 1},  // four-byte character cut after three
      {"\xF0\x90\x80", 0},   //
      {"\xFF"
       "ab\xE2\x82",
       5},                       // an earlier fault sends the cut-off tail too
      {"ab\xE2\x28", 4},         // bad continuation: not a cut-off
      {"\xE0\x80", 2},           // overlong start, never valid
      {"\xED\xA0", 2},           // surrogate range
      {"\xF4\x90", 2},           // above U+10FFFF
      {"\xC0", 1},               // never a lead byte
      {"x\xE2\x82\xAC\xE2", 4},  // complete, then a new cut-off one
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_send_length(c.bytes), c.send) << ::testing::PrintToString(c.bytes);
  }
}

// Scripted reads: each element is a piece of output, or nullopt for a failed
// read; after the last one the output ends.
std::vector<Json> reader_events(std::vector<std::optional<std::string>> reads, bool fail_first_emit,
                                std::vector<std::size_t>* sizes = nullptr) {
  std::deque<std::optional<std::string>> script(reads.begin(), reads.end());
  std::vector<Json> events;
  bool failed = false;
  pty_reader_loop(
      [&](char* buffer, std::size_t size) -> Result<std::size_t> {
        if (sizes) sizes->push_back(size);
        if (script.empty()) return std::size_t{0};
        auto piece = std::move(script.front());
        script.pop_front();
        if (!piece) return err("Input/output error (os error 5)");
        piece->copy(buffer, size);
        return std::min(piece->size(), size);
      },
      7,
      [&](std::string_view name, const webview::PacedEvent& event) {
        const Json payload = Json::parse(event.payload_json);
        if (fail_first_emit && !failed) {
          failed = true;
          throw std::runtime_error("no window");
        }
        events.push_back(name == "pty-exit" ? Json("exit") : payload.at("data"));
        EXPECT_EQ(payload.at("id"), 7);
        EXPECT_EQ(payload.size(), name == "pty-exit" ? 1u : 2u);
        if (name == "pty-exit") return;
        // The part a later piece of the session joins: the inside of the
        // data string, whole, in a payload that keeps the rest.
        EXPECT_EQ(event.merge_key, "7");
        const std::string_view p(event.payload_json);
        EXPECT_EQ(p.substr(event.text_begin - 1, 1), "\"");
        EXPECT_EQ(
            Json::parse(p.substr(event.text_begin - 1, event.text_end - event.text_begin + 2)),
            payload.at("data"));
        EXPECT_EQ(p.substr(event.text_end), R"(","id":7})");
        EXPECT_TRUE(event.share);
      },
      std::make_shared<OutputPace>(PACE_BYTES, PACE_EVENTS));
  return events;
}

TEST(TerminalOutput, ReaderEmitsOneEventPerReadAndExitLast) {
  using R = std::vector<std::optional<std::string>>;
  const struct {
    R reads;
    bool fail_first_emit;
    std::vector<Json> events;
  } cases[] = {
      {{"ab\xE2\x82",
        "\xAC"
        "cd"},
       false,
       {"ab", "€cd", "exit"}},
      {{"\xC3", "\xA9!"}, false, {"", "é!", "exit"}},
      {{"a\xFF"
        "b"},
       false,
       {"a\uFFFDb", "exit"}},
      {{"ok\xE2\x82"}, false, {"ok", "exit"}},  // the cut-off end never arrives
      {{"q\"\\\x01\x1b[0m\t\r\n\x7f"}, false, {"q\"\\\x01\x1b[0m\t\r\n\x7f", "exit"}},
      {{"x", std::nullopt, "never read"}, false, {"x", "exit"}},
      {{}, false, {"exit"}},
      // A failed emission loses its piece only.
      {{"lost", "kept"}, false, {"lost", "kept", "exit"}},
      {{"lost", "kept"}, true, {"kept", "exit"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reader_events(c.reads, c.fail_first_emit), c.events) << Json(c.events).dump();
  }
  std::vector<std::size_t> sizes;
  const std::string big(READ_BUFFER, 'z');
  auto events = reader_events({big + "tail"}, false, &sizes);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], big);
  EXPECT_EQ(sizes.front(), 16384u);
}

// While the pages have not run PACE_BYTES of output, or PACE_EVENTS events
// of it, no reader of the same pace reads more; a delivery, called or
// dropped, lets them read again, and every piece still arrives in order.
TEST(TerminalOutput, ReadersWaitForThePagesToRunTheirOutput) {
  const struct {
    std::size_t piece, held;  // bytes per read; reads until the pace is full
  } bounds[] = {
      {READ_BUFFER, PACE_BYTES / READ_BUFFER},  // the bytes fill it
      {1, PACE_EVENTS},                         // the events fill it
  };
  for (const auto& bound : bounds) {
    SCOPED_TRACE(bound.piece);
    const std::size_t pieces = 3 * bound.held;
    const std::size_t held_count = bound.held;
    auto pace = std::make_shared<OutputPace>(PACE_BYTES, PACE_EVENTS);
    std::mutex mu;
    std::condition_variable cv;
    std::map<std::uint32_t, std::size_t> reads;
    std::map<std::uint32_t, std::string> received;
    std::map<std::uint32_t, int> exits;
    std::vector<std::shared_ptr<OutputPace::Share>> held;
    auto total_reads = [&] { return reads[1] + reads[2]; };
    auto reader = [&](std::uint32_t id) {
      return std::thread([&, id] {
        pty_reader_loop(
            [&, id](char* buffer, std::size_t size) -> Result<std::size_t> {
              std::lock_guard lock(mu);
              if (reads[id] == pieces) return std::size_t{0};
              const std::size_t n = std::min(size, bound.piece);
              std::fill_n(buffer, n, static_cast<char>('a' + reads[id] % 26));
              ++reads[id];
              return n;
            },
            id,
            [&, id](std::string_view name, webview::PacedEvent event) {
              const Json payload = Json::parse(event.payload_json);
              std::lock_guard lock(mu);
              if (name == EXIT_EVENT) {
                ++exits[id];
              } else {
                received[id] += payload.at("data").get<std::string>();
                held.push_back(std::move(event.share));
              }
              cv.notify_all();
            },
            pace);
      });
    };
    std::thread first = reader(1);
    std::unique_lock lock(mu);
    ASSERT_TRUE(
        cv.wait_for(lock, std::chrono::seconds(20), [&] { return held.size() == held_count; }));
    lock.unlock();
    std::thread second = reader(2);
    lock.lock();
    // Nothing more is read, by either, while the page holds a full pace.
    EXPECT_FALSE(cv.wait_for(lock, std::chrono::milliseconds(200),
                             [&] { return total_reads() > held_count; }));
    EXPECT_EQ(reads[1], held_count);
    EXPECT_EQ(reads[2], 0u);
    // One delivery lets each waiting reader read once more at most.
    held.erase(held.begin());
    ASSERT_TRUE(
        cv.wait_for(lock, std::chrono::seconds(20), [&] { return held.size() >= held_count; }));
    EXPECT_FALSE(cv.wait_for(lock, std::chrono::milliseconds(100),
                             [&] { return total_reads() > held_count + 2; }));
    // Then the page runs each piece as it comes (and drops those it holds).
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (exits.size() < 2 && std::chrono::steady_clock::now() < limit) {
      held.clear();
      cv.wait_for(lock, std::chrono::milliseconds(10));
    }
    held.clear();
    lock.unlock();
    first.join();
    second.join();
    lock.lock();
    for (std::uint32_t id : {1u, 2u}) {
      EXPECT_EQ(exits[id], 1);
      ASSERT_EQ(received[id].size(), pieces * bound.piece) << id;
      for (std::size_t i = 0; i < pieces; ++i) {
        ASSERT_EQ(received[id][i * bound.piece], static_cast<char>('a' + i % 26)) << id << " " << i;
      }
    }
    EXPECT_EQ(pace->bytes_in_flight(), 0u);
    EXPECT_EQ(pace->events_in_flight(), 0u);
  }
}

// A reader held by a full pace (pages that never run their events) still
// ends once its console is closed, so a killed session gets its pty-exit.
TEST(TerminalOutput, AClosedConsoleEndsAReaderThatWaitsForRoom) {
  auto pace = std::make_shared<OutputPace>(PACE_BYTES, PACE_EVENTS);
  // Held by pages that do not run their events.
  auto full = std::make_shared<OutputPace::Share>(pace, PACE_BYTES);
  std::atomic<bool> closed = false;
  std::atomic<int> reads = 0;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> events;
  std::thread reader([&] {
    pty_reader_loop(
        [&](char*, std::size_t) -> Result<std::size_t> {
          ++reads;
          return std::size_t{0};  // a closed console's read
        },
        3,
        [&](std::string_view name, webview::PacedEvent) {
          std::lock_guard lock(mu);
          events.emplace_back(name);
          cv.notify_all();
        },
        pace, [&] { return closed.load(); });
  });
  std::unique_lock lock(mu);
  EXPECT_FALSE(cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return !events.empty(); }));
  EXPECT_EQ(reads, 0);
  closed = true;
  pace->wake_all();
  const bool ended = cv.wait_for(lock, std::chrono::seconds(20), [&] { return !events.empty(); });
  lock.unlock();
  full.reset();  // lets the reader go if it still waits, so that the test can end
  reader.join();
  EXPECT_TRUE(ended);
  EXPECT_EQ(events, (std::vector<std::string>{"pty-exit"}));
}

TEST(TerminalSpawnRules, SizeArgumentsAndDefaultShell) {
  const struct {
    std::optional<std::uint16_t> cols, rows;
    std::uint16_t want_cols, want_rows;
  } sizes[] = {
      {std::nullopt, std::nullopt, 100, 30},
      {0, 0, 10, 2},
      {9, 1, 10, 2},
      {10, 2, 10, 2},
      {65535, 65535, 65535, 65535},
      {80, std::nullopt, 80, 30},
  };
  for (const auto& s : sizes) {
    const auto got = console_size(s.cols, s.rows);
    EXPECT_EQ(got.cols, s.want_cols);
    EXPECT_EQ(got.rows, s.want_rows);
  }

  using Args = std::vector<std::string>;
  const std::pair<std::string, Args> args[] = {
      {"powershell.exe", {"-NoLogo"}},
      {"C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\PowerShell.EXE", {"-NoLogo"}},
      {"pwsh.exe", {"-NoLogo"}},
      {"C:\\Windows\\System32\\CMD.exe", {"/k"}},
      {"cmd.exe", {"/k"}},
      {"C:\\Program Files\\Git\\bin\\bash.exe", {}},
      {"/bin/bash", {}},
      {"pwsh", {}},
      {"cmd.exe.bak", {}},
  };
  for (const auto& [program, want] : args) EXPECT_EQ(shell_arguments(program), want) << program;

  TempDir tmp;
  const fs::path script = tmp.path() / "myshell";
  write_file(script, "#!/bin/sh\n");
  ::chmod(script.c_str(), 0755);
  const fs::path plain = tmp.path() / "plain";
  write_file(plain, "");
  const std::pair<EnvList, std::string> defaults[] = {
      {{{"SHELL", script.string()}}, script.string()},
      {{}, "/bin/sh"},
      {{{"SHELL", ""}}, "/bin/sh"},
      {{{"SHELL", "bash"}}, "/bin/sh"},  // not absolute
      {{{"SHELL", plain.string()}}, "/bin/sh"},
      {{{"SHELL", tmp.path().string()}}, "/bin/sh"},
      {{{"SHELL", "/nonexistent/zsh"}}, "/bin/sh"},
  };
  for (const auto& [env, want] : defaults) EXPECT_EQ(default_shell(env), want) << Json(env).dump();
}

TEST(TerminalShells, ListedShellsOneRowPerProgram) {
  const std::string etc = read_file(DATA_DIR + "etc_shells.txt");
  const std::set<std::string> executable = {"/bin/sh",
                                            "/usr/bin/sh",
                                            "/bin/bash",
                                            "/usr/bin/bash",
                                            "/usr/bin/zsh",
                                            "/usr/bin/pwsh",
                                            "/opt/microsoft/powershell/7/powershell"};
  const Json rows =
      listed_shells(etc, [&](const std::string& p) { return executable.contains(p); });
  EXPECT_EQ(rows, Json::parse(R"([
    {"id":"sh","name":"shell-sh","path":"/bin/sh"},
    {"id":"bash","name":"shell-bash","path":"/bin/bash"},
    {"id":"zsh","name":"shell-zsh","path":"/usr/bin/zsh"},
    {"id":"pwsh","name":"shell-ps7","path":"/usr/bin/pwsh"},
    {"id":"powershell","name":"shell-ps","path":"/opt/microsoft/powershell/7/powershell"}
  ])"));
  EXPECT_EQ(rows[0].dump(), R"({"id":"sh","name":"shell-sh","path":"/bin/sh"})");
}

TEST(TerminalShells, ShellsAnswerChecksTheFiles) {
  TempDir tmp;
  const fs::path run = tmp.path() / "run";
  const fs::path noexec = tmp.path() / "noexec";
  write_file(run, "#!/bin/sh\n");
  write_file(noexec, "#!/bin/sh\n");
  ::chmod(run.c_str(), 0755);
  ::chmod(noexec.c_str(), 0644);
  fs::create_directory(tmp.path() / "dir");
  fs::create_symlink(run, tmp.path() / "link");
  const fs::path list = tmp.path() / "shells";
  write_file(list, "# comment\n" + noexec.string() + "\n" + (tmp.path() / "missing").string() +
                       "\n" + (tmp.path() / "dir").string() + "\n  " + run.string() + "  \n" +
                       (tmp.path() / "link").string() + "\n");
  // As root an execute bit is still needed; a folder, a missing path and a
  // file without one are left out.
  EXPECT_EQ(shells_answer(list.string()),
            (Json{{"shells",
                   {shell_entry("run", "shell-run", run.string()),
                    shell_entry("link", "shell-link", (tmp.path() / "link").string())}}}));
  EXPECT_EQ(shells_answer((tmp.path() / "none").string()), (Json{{"shells", Json::array()}}));
}

TEST(TerminalShells, WindowsRows) {
  const std::string root = "D:\\Win";
  const std::string ps = root + "\\System32\\WindowsPowerShell\\v1.0\\powershell.exe";
  const std::string ps7 = "C:\\Program Files\\PowerShell\\7\\pwsh.exe";
  const std::string ps6 = "C:\\Program Files\\PowerShell\\6\\pwsh.exe";
  const std::string wsl = root + "\\System32\\wsl.exe";
  const std::string git = "C:\\Program Files\\Git\\bin\\bash.exe";
  const Json cmd = shell_entry("cmd", "shell-cmd", root + "\\System32\\cmd.exe");
  const struct {
    std::set<std::string> present;
    Json rows;
  } cases[] = {
      {{}, Json::array({cmd})},  // cmd is listed without a look
      {{ps, ps7, ps6, wsl, git},
       Json::array(
           {shell_entry("powershell", "shell-ps", ps), shell_entry("pwsh", "shell-ps7", ps7), cmd,
            shell_entry("wsl", "shell-wsl", wsl), shell_entry("gitbash", "shell-gitbash", git)})},
      {{ps6}, Json::array({shell_entry("pwsh", "shell-ps7", ps6), cmd})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(windows_shells(root, [&](const std::string& p) { return c.present.contains(p); }),
              c.rows);
  }
}

TEST(TerminalEnvironment, RegQueryParser) {
  const auto values = parse_reg_query(read_file(DATA_DIR + "reg_query_machine.txt"));
  std::vector<std::vector<std::string>> got;
  for (const auto& v : values) got.push_back({v.name, v.type, v.data});
  const std::vector<std::vector<std::string>> want = {
      {"ComSpec", "REG_EXPAND_SZ", "%SystemRoot%\\system32\\cmd.exe"},
      {"NUMBER_OF_PROCESSORS", "REG_SZ", "8"},
      {"OS", "REG_SZ", "Windows_NT"},
      {"Path", "REG_EXPAND_SZ", "%SystemRoot%\\system32;%SystemRoot%;%NoSuchVar%\\bin"},
      {"PATHEXT", "REG_SZ", ".COM;.EXE;.BAT;.CMD"},
      {"TEMP", "REG_EXPAND_SZ", "%SystemRoot%\\TEMP"},
      {"USERNAME", "REG_SZ", "SYSTEM"},
      {"DriverData", "REG_SZ", "C:\\Windows\\System32\\Drivers\\DriverData"},
      {"Build Tag", "REG_SZ", "two    spaces   inside"},
      {"Empty", "REG_SZ", ""},
      {"Flags", "REG_DWORD", "0x1"},
      {"Lines", "REG_MULTI_SZ", "first\\0second"},
      {"Single", "REG_MULTI_SZ", "only"},
  };
  EXPECT_EQ(got, want);
}

TEST(TerminalEnvironment, ValueTextAndExpansion) {
  const EnvList env = {{"SystemRoot", "C:\\Windows"}, {"HOME", "h1"}, {"home", "h2"}};
  const std::pair<std::string, std::string> expansions[] = {
      {"%SystemRoot%\\x", "C:\\Windows\\x"},
      {"%SYSTEMROOT%", "C:\\Windows"},  // any letter case
      {"%home%", "h2"},                 // the later of two spellings
      {"%Missing%\\a", "%Missing%\\a"},
      {"100%", "100%"},
      {"%%", "%%"},
      {"a%b%SystemRoot%", "a%bC:\\Windows"},
      {"", ""},
  };
  for (const auto& [in, want] : expansions)
    EXPECT_EQ(expand_windows_variables(in, env), want) << in;

  const struct {
    RegistryValue value;
    std::optional<std::string> text;
  } values[] = {
      {{"A", "REG_SZ", "plain %SystemRoot%"}, "plain %SystemRoot%"},
      {{"A", "REG_EXPAND_SZ", "%SystemRoot%\\t"}, "C:\\Windows\\t"},
      {{"A", "REG_MULTI_SZ", "only\\0"}, "only"},
      {{"A", "REG_MULTI_SZ", "a\\0b"}, std::nullopt},  // a NUL cannot go into an environment
      {{"A", "REG_DWORD", "0x1"}, std::nullopt},
      {{"A", "REG_BINARY", "00"}, std::nullopt},
  };
  for (const auto& v : values) EXPECT_EQ(registry_text(v.value, env), v.text) << v.value.data;
}

TEST(TerminalEnvironment, SessionEnvironmentMerge) {
  auto reg = [](std::vector<std::pair<std::string, std::string>> v) {
    std::vector<RegistryValue> out;
    for (auto& [n, d] : v) out.push_back({n, "REG_SZ", d});
    return out;
  };
  using Values = std::vector<std::pair<std::string, std::string>>;
  const struct {
    EnvList process;
    Values machine, user;
    NameCase names;
    EnvList want;
  } cases[] = {
      // Machine path M, user path U: M;U. A machine "username" never applies.
      {{{"Path", "P"}, {"USERNAME", "me"}},
       {{"Path", "M"}, {"UserName", "SYSTEM"}},
       {{"PATH", "U"}},
       NameCase::Folded,
       {{"PATH", "M;U"}, {"USERNAME", "me"}}},
      {{}, {}, {{"Path", "U"}}, NameCase::Folded, {{"Path", "U"}}},
      {{{"Path", "P"}}, {}, {{"Path", ""}}, NameCase::Folded, {{"Path", "P;"}}},
      // Two spellings of one name: the later wins, in its own spelling.
      {{{"term", "a"}, {"Term", "b"}}, {}, {}, NameCase::Folded, {{"Term", "b"}}},
      {{{"a", "1"}}, {{"A", "2"}}, {}, NameCase::Folded, {{"A", "2"}}},
      // On Linux the spellings are separate variables and all stay.
      {{{"http_proxy", "x"}, {"HTTP_PROXY", "y"}},
       {},
       {},
       NameCase::Exact,
       {{"HTTP_PROXY", "y"}, {"http_proxy", "x"}}},
      {{{"PATH", "/bin"}}, {}, {}, NameCase::Exact, {{"PATH", "/bin"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(session_environment(c.process, reg(c.machine), reg(c.user), c.names).list(), c.want)
        << Json(c.process).dump();
  }

  // The captured registry output of a machine: expansion against the
  // process's own variables, not against the values merged so far.
  const EnvList process = {{"SystemRoot", "C:\\Windows"},
                           {"USERPROFILE", "C:\\Users\\me"},
                           {"Path", "C:\\old"},
                           {"USERNAME", "me"}};
  const auto env = session_environment(
      process, parse_reg_query(read_file(DATA_DIR + "reg_query_machine.txt")),
      parse_reg_query(read_file(DATA_DIR + "reg_query_user.txt")), NameCase::Folded);
  EXPECT_EQ(env.get("PATH"),
            "C:\\Windows\\system32;C:\\Windows;%NoSuchVar%\\bin;C:\\Users\\me\\AppData\\"
            "Local\\Microsoft\\WindowsApps;");
  EXPECT_EQ(env.get("temp"), "C:\\Users\\me\\AppData\\Local\\Temp");
  EXPECT_EQ(env.get("username"), "me");
  EXPECT_EQ(env.get("Build Tag"), "two    spaces   inside");
  EXPECT_EQ(env.get("Empty"), "");
  EXPECT_EQ(env.get("Flags"), std::nullopt);
  EXPECT_EQ(env.get("Lines"), std::nullopt);
  EXPECT_EQ(env.get("Single"), "only");
}

TEST(TerminalEnvironment, RegistryQueryThroughTheRunner) {
  platform::FakeRunner fake;
  fake.on({"reg", "query", std::string(MACHINE_ENVIRONMENT_KEY)},
          platform::FakeRunner::exited(0, read_file(DATA_DIR + "reg_query_machine.txt")))
      .on({"reg", "query", std::string(USER_ENVIRONMENT_KEY)},
          platform::FakeRunner::exited(1, read_file(DATA_DIR + "reg_query_user.txt")));
  EXPECT_EQ(query_registry(fake, MACHINE_ENVIRONMENT_KEY).size(), 13u);
  EXPECT_TRUE(query_registry(fake, USER_ENVIRONMENT_KEY).empty());  // failed query
  ASSERT_EQ(fake.calls().size(), 2u);
  EXPECT_TRUE(fake.calls()[0].timeout.has_value());
  // Here the kept program line finds no program.
  EXPECT_TRUE(query_registry(platform::system_runner(), MACHINE_ENVIRONMENT_KEY).empty());
}

}  // namespace
}  // namespace tovra::terminal
