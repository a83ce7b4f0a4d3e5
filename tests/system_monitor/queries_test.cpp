// The PowerShell lists on captured output, their program lines, and command
// lines split into words and spawned.

#include "system_monitor/queries.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "common/text.h"
#include "platform/fake_runner.h"
#include "support.h"

namespace tovra::system_monitor {
namespace {

using platform::FakeRunner;

// Checks the PowerShell lists and the command runner without needing Windows. Captured tool output
// is read as raw bytes, so line ends and byte-order marks survive, and is replayed through a fake
// runner that also records each argument list. The list tests compare the parsed answer and the
// exact program line; the run tests cover word splitting first, then what is spawned. The last
// tests use the system runner, with real programs that leave files behind as proof.
std::string tool_output(const std::string& name) {
  std::ifstream in(testing::fixture_dir("tools") / name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

Json parsed(const std::string& name) { return Json::parse(text::trim(tool_output(name))); }

// Must equal the production script byte for byte. The output encoding is set first so that names
// arrive as UTF-8, and Status and StartType go through ToString because ConvertTo-Json would
// otherwise print these enum values as numbers.
const std::string SERVICES =
    "[Console]::OutputEncoding=[Text.Encoding]::UTF8; Get-Service | Select-Object "
    "Name,DisplayName,@{n='Status';e={$_.Status.ToString()}},@{n='StartType';e={$_.StartType."
    "ToString()}} | ConvertTo-Json -Compress";
const std::string STARTUP =
    "[Console]::OutputEncoding=[Text.Encoding]::UTF8; Get-CimInstance Win32_StartupCommand | "
    "Select-Object Name,Command,Location,User | ConvertTo-Json -Compress";

// Both lists follow one rule: output that parses is passed on as it is, and anything else gives an
// empty array, never an error.
TEST(Lists, ServicesAndStartupFromPowerShell) {
  struct Case {
    // A plain function pointer lets one loop drive both lists, as they share a signature.
    Json (*list)(platform::Runner&);
    std::string key;
    std::optional<std::string> output;  // nullopt: no such program
    Json value;
  };
  const Case cases[] = {
      {list_services, "services", tool_output("services.json"), parsed("services.json")},
      // One service: PowerShell prints the object itself.
      {list_services, "services", tool_output("services_one.json"), parsed("services_one.json")},
      // A byte-order mark is no white space: the output does not parse.
      {list_services, "services", tool_output("services_bom.json"), Json::array()},
      {list_services, "services", "", Json::array()},
      {list_services, "services", "Get-Service : access denied\r\n", Json::array()},
      {list_services, "services", std::nullopt, Json::array()},
      {list_startup, "startup", tool_output("startup.json"), parsed("startup.json")},
      {list_startup, "startup", std::nullopt, Json::array()},
  };
  for (const auto& c : cases) {
    FakeRunner fake;
    // The program exits with 1 even where the list is expected to be filled, so the output alone
    // decides and the exit code is ignored.
    if (c.output) fake.on({"powershell"}, FakeRunner::exited(1, *c.output));
    // For a single service the value is an object and not an array of one; whoever reads the
    // answer has to handle both shapes.
    EXPECT_EQ(c.list(fake), (Json{{c.key, c.value}})) << c.key << " " << c.output.value_or("-");
    ASSERT_EQ(fake.argvs().size(), 1u);
    const auto argv = fake.argvs()[0];
    ASSERT_EQ(argv.size(), 4u);
    EXPECT_EQ(argv[0], "powershell");
    EXPECT_EQ(argv[1], "-NoProfile");
    EXPECT_EQ(argv[2], "-Command");
    EXPECT_EQ(argv[3], c.key == "services" ? SERVICES : STARTUP);
  }
  // Guards the fixtures themselves: if the files lost their content or shape, the comparisons
  // above could pass without testing much.
  EXPECT_EQ(parsed("services.json").size(), 3u);
  EXPECT_TRUE(parsed("services_one.json").is_object());
}

TEST(Lists, WindowOwners) {
  // A lone number counts as a list of one, but an object, a quoted number and a negative number
  // give nothing. Keeping the low 32 bits means that 4294967297, which is 2^32 + 1, would become
  // 1.
  const std::pair<std::string, std::vector<std::uint32_t>> cases[] = {
      // Negative and fractional ids and texts are skipped; a large id keeps its low 32 bits.
      {tool_output("windows.json"), {4242, 17, 1}},
      {tool_output("windows_one.json"), {4242}},
      {"", {}},
      {"  \r\n", {}},
      {"{\"Id\":5}", {}},
      {"\"4242\"", {}},
      {"-3", {}},
  };
  for (const auto& [output, pids] : cases) {
    // Each output is tried twice: on the parser alone, then through the runner, where the same
    // pids must come back under "pids".
    EXPECT_EQ(window_pids(output), pids) << output;
    FakeRunner fake;
    fake.on({"powershell"}, FakeRunner::exited(0, output));
    EXPECT_EQ(list_app_windows(fake), (Json{{"pids", pids}})) << output;
    EXPECT_EQ(fake.argvs().at(0),
              (std::vector<std::string>{"powershell", "-NoProfile", "-NonInteractive", "-Command",
                                        "Get-Process | Where-Object { $_.MainWindowHandle -ne 0 } "
                                        "| Select-Object -ExpandProperty Id | ConvertTo-Json "
                                        "-Compress"}));
  }
}

TEST(Lists, CaptureGivesStandardOutputOnly) {
  FakeRunner fake;
  // Exit code 3 and the error output must both leave no trace in the result. White space is kept,
  // so trimming is up to the caller, and the broken byte is repaired.
  fake.on({"nvidia-smi"}, FakeRunner::exited(3, "  a\xff\n", "ignored"));
  EXPECT_EQ(run_hidden_capture(fake, "nvidia-smi", {"-L"}), "  a\uFFFD\n");
  // No rule exists for this program, so it cannot start; the result is an empty text, the same as
  // for a program that prints nothing.
  EXPECT_EQ(run_hidden_capture(fake, "powershell", {"-Command", "x"}), "");
  ASSERT_EQ(fake.calls().size(), 2u);
  EXPECT_EQ(fake.calls()[0].argv, (std::vector<std::string>{"nvidia-smi", "-L"}));
  EXPECT_FALSE(fake.calls()[0].stdin_data.has_value());
  // A deadline is required, so a tool that hangs cannot hold the caller for good.
  EXPECT_TRUE(fake.calls()[0].timeout.has_value());
}

TEST(Lists, NoPowerShellHere) {
  // The kept program lines find no program on this system.
  if (platform::find_program("powershell")) GTEST_SKIP() << "powershell is installed";
  // Uses the real runner, so the failed start comes from the system and not from a fake; all three
  // lists must still answer with empty arrays.
  auto& runner = platform::system_runner();
  EXPECT_EQ(list_services(runner), (Json{{"services", Json::array()}}));
  EXPECT_EQ(list_startup(runner), (Json{{"startup", Json::array()}}));
  EXPECT_EQ(list_app_windows(runner), (Json{{"pids", Json::array()}}));
}

TEST(Run, CommandWords) {
  // Quotes and backslashes group characters as in a shell, but nothing is expanded: $HOME, the
  // semicolon and * stay plain text. Quoted parts join their neighbours, so x'y'z is one word, ""
  // is an empty word, and an open quote runs to the end of the line.
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"gedit", {"gedit"}},
      {"  xterm   -e  top ", {"xterm", "-e", "top"}},
      {"echo 'two words' \"and \\\"three\\\"\"", {"echo", "two words", "and \"three\""}},
      {"a\\ b c", {"a b", "c"}},
      {"x'y'z \"\"", {"xyz", ""}},
      {"ls $HOME;rm *", {"ls", "$HOME;rm", "*"}},
      {"open 'unfinished", {"open", "unfinished"}},
      {"", {}},
  };
  for (const auto& [line, words] : cases) EXPECT_EQ(command_words(line), words) << line;
}

TEST(Run, SpawnsWithoutWaiting) {
  struct Case {
    std::string text;
    std::optional<std::vector<std::string>> argv;  // nullopt: nothing started
    std::optional<std::string> error;
  };
  // White space includes the ideographic space U+3000. For missing-tool the spawn is tried and
  // fails, while an empty first word names no program and gives the same error without any
  // attempt.
  const Case cases[] = {
      {"   ", std::nullopt, "empty"},
      {"\t\u3000\n", std::nullopt, "empty"},
      {"  gedit notes.txt ", std::vector<std::string>{"gedit", "notes.txt"}, std::nullopt},
      {"missing-tool --x", std::vector<std::string>{"missing-tool", "--x"}, "program not found"},
      {"'' x", std::nullopt, "program not found"},
  };
  for (const auto& c : cases) {
    FakeRunner fake;
    fake.on({"gedit"}, FakeRunner::exited(0));
    auto r = run_command_line(fake, c.text);
    EXPECT_EQ(r.ok() ? std::nullopt : std::optional<std::string>(r.error()), c.error) << c.text;
    if (c.argv) {
      ASSERT_EQ(fake.spawns().size(), 1u) << c.text;
      EXPECT_EQ(fake.spawns()[0].argv, *c.argv);
      // The new session detaches the program from the shell's terminal; the real-program test
      // below checks its effect.
      EXPECT_TRUE(fake.spawns()[0].new_session);
    } else {
      EXPECT_TRUE(fake.spawns().empty()) << c.text;
    }
    // The command must go through spawn and not through the waiting call, or the shell would block
    // until the program ends.
    EXPECT_TRUE(fake.calls().empty()) << c.text;
  }

  FakeRunner windows;
  windows.on({"cmd"}, FakeRunner::exited(0));
  // In the Windows form the trimmed text stays one argument and is not split into words, so cmd
  // does its own reading of "notepad my notes.txt".
  ASSERT_TRUE(run_command_line_windows(windows, "  notepad my notes.txt ").ok());
  EXPECT_EQ(windows.spawns().at(0).argv,
            (std::vector<std::string>{"cmd", "/c", "start", "", "notepad my notes.txt"}));
  auto empty = run_command_line_windows(windows, " ");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error(), "empty");
}

TEST(Run, ARealProgramStarts) {
  testing::FixtureTree scratch("bare");
  const auto marker = scratch.root() / "started";
  ASSERT_TRUE(run_command_line(platform::system_runner(), "touch '" + marker.string() + "'").ok());
  // The start does not wait for touch to finish, so the file may appear a little later and has to
  // be polled for.
  EXPECT_TRUE(testing::wait_until([&] { return testing::fs::exists(marker); }));

  // The program leads a session of its own, so the end of the shell's
  // terminal (a hang-up to its session) does not reach it.
  const auto session = scratch.root() / "session";
  // Field 6 of the stat file is the session id; cut prints its own, inherited from sh. The output
  // goes to a .part file that is then renamed, so once "session" exists its content is complete.
  ASSERT_TRUE(run_command_line(platform::system_runner(),
                               "sh -c 'cut -d\" \" -f6 /proc/self/stat > " + session.string() +
                                   ".part && mv " + session.string() + ".part " + session.string() +
                                   "'")
                  .ok());
  ASSERT_TRUE(testing::wait_until([&] { return testing::fs::exists(session); }));
  std::ifstream in(session);
  // Stays 0 if the file cannot be read, which the next check catches; otherwise a failed read
  // would pass as a different session.
  long sid = 0;
  in >> sid;
  EXPECT_GT(sid, 0);
  EXPECT_NE(sid, static_cast<long>(::getsid(0)));

  auto missing = run_command_line(platform::system_runner(), "no-such-program-here");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "program not found");
}

}  // namespace
}  // namespace tovra::system_monitor
