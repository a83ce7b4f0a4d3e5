#include "remote/engine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "../durvel/test_support.h"
#include "common/text.h"

namespace tovra::remote {
namespace {

namespace fs = std::filesystem;
using testing::StandIns;
using testing::TempDir;
using Argv = std::vector<std::string>;

constexpr std::string_view RD_PANEL = "https://panel.tovra.example/app/remote-desktop?standalone=1";

// Reads a single-quoted PowerShell literal at s[i] (quote characters doubled
// inside), as PowerShell's parser does; advances i past it.
std::string ps_unquote(std::string_view s, std::size_t& i) {
  auto is_quote = [](char32_t c) { return c == U'\'' || (c >= 0x2018 && c <= 0x201B); };
  std::size_t at = i;
  EXPECT_TRUE(is_quote(text::next_scalar(s, at)));
  std::string out;
  while (at < s.size()) {
    std::size_t start = at;
    const char32_t c = text::next_scalar(s, at);
    if (is_quote(c)) {
      std::size_t next = at;
      if (next < s.size() && is_quote(text::next_scalar(s, next))) {
        out.append(s.substr(start, at - start));
        at = next;
        continue;
      }
      i = at;
      return out;
    }
    out.append(s.substr(start, at - start));
  }
  ADD_FAILURE() << "unterminated literal in " << s;
  return out;
}

// Splits a Windows command line into arguments by the usual rules: white
// space separates, double quotes group, 2n backslashes before a quote give n
// and a grouping quote, 2n+1 give n and a literal quote.
Argv windows_split(std::string_view line) {
  Argv out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i == line.size()) break;
    std::string arg;
    bool quoted = false;
    while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
      std::size_t slashes = 0;
      while (i < line.size() && line[i] == '\\') ++slashes, ++i;
      if (i < line.size() && line[i] == '"') {
        arg.append(slashes / 2, '\\');
        if (slashes % 2 == 1) {
          arg.push_back('"');
        } else {
          quoted = !quoted;
        }
        ++i;
      } else {
        arg.append(slashes, '\\');
        if (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t')))
          arg.push_back(line[i++]);
      }
    }
    out.push_back(std::move(arg));
  }
  return out;
}

// What the engine receives from the password script: the literals of
// -ArgumentList, joined with spaces by Start-Process, split as a command line.
Argv engine_arguments(const std::string& script, std::string* engine) {
  const std::string_view s = script;
  const std::string_view file = "Start-Process -FilePath ";
  EXPECT_TRUE(s.starts_with(file)) << s;
  std::size_t i = file.size();
  *engine = ps_unquote(s, i);
  const std::string_view list = " -ArgumentList ";
  EXPECT_EQ(s.substr(i, list.size()), list);
  i += list.size();
  std::string joined = ps_unquote(s, i);
  while (i < s.size() && s[i] == ',') {
    ++i;
    joined += ' ';
    joined += ps_unquote(s, i);
  }
  EXPECT_EQ(s.substr(i), " -Verb RunAs -WindowStyle Hidden -Wait");
  return windows_split(joined);
}

TEST(RdPassword, Rules) {
  struct Case {
    std::string password;
    bool valid;
  };
  const Case cases[] = {
      {"1234567", false},
      {"12345678", true},
      {std::string(128, 'a'), true},
      {std::string(129, 'a'), false},
      {"abc'defgh", false},
      {"abc\"defgh", false},
      {"\xD8\xA7\xD8\xA8\xD8\xAA\xD8\xAB\xD8\xAC\xD8\xAD\xD8\xAE\xD8\xAF", true},  // 8 two-byte
      {"\xD8\xA7\xD8\xA8\xD8\xAA\xD8\xAB\xD8\xAC\xD8\xAD\xD8\xAE", false},         // 7 two-byte
      {"pass word\xE2\x80\x99s", true},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_rd_password(c.password), c.valid) << c.password;
  // 65 two-byte characters: enough characters, too many bytes.
  std::string wide;
  for (int i = 0; i < 65; ++i) wide += "\xD8\xA7";
  EXPECT_FALSE(valid_rd_password(wide));
}

TEST(RdPassword, ReachesTheEngineAsOneUnchangedArgument) {
  const std::string passwords[] = {
      "pass word 1",
      "a\xE2\x80\x99"
      "b\xE2\x80\x98"
      "c\xE2\x80\x9A"
      "d\xE2\x80\x9B"
      "e x",
      "ends in \\",
      "two\\\\ at end\\\\",
      "$(Stop-Computer); `n & | >x",
      "tab\there   spaces",
  };
  const std::string engine = "C:\\Program Files\\it's \xE2\x80\x98here\\engine.exe";
  for (const auto& pw : passwords) {
    ASSERT_TRUE(valid_rd_password(pw)) << pw;
    std::string seen_engine;
    EXPECT_EQ(engine_arguments(rd_password_script(engine, pw), &seen_engine),
              (Argv{"--password", pw}))
        << pw;
    EXPECT_EQ(seen_engine, engine);
  }
}

TEST(PsSingleQuoted, DoublesEveryQuoteCharacter) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "''"},
      {"plain", "'plain'"},
      {"it's", "'it''s'"},
      {"\xE2\x80\x98x\xE2\x80\x9B", "'\xE2\x80\x98\xE2\x80\x98x\xE2\x80\x9B\xE2\x80\x9B'"},
      {"\xE2\x80\x9C\"", "'\xE2\x80\x9C\"'"},  // double quotes are not PowerShell's single quotes
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(ps_single_quoted(in), out) << in;
}

TEST(RdInfo, ParsesTheEnginesLine) {
  struct Case {
    std::string output;
    Json answer;
  };
  const Case cases[] = {
      {"starting\n{\"service\":true,\"id\":\"abc\",\"x\":[1]}\r\nbye",
       {{"id", "abc"}, {"installed", true}, {"service", true}, {"x", {1}}}},
      {"no object here", {{"id", nullptr}, {"installed", true}}},
      {"", {{"id", nullptr}, {"installed", true}}},
      {"{broken", {{"id", nullptr}, {"installed", true}}},
      {"{\"service\":false,\"id\":5}", {{"id", nullptr}, {"installed", true}, {"service", false}}},
      {"{\"service\":\"true\",\"id\":5}",
       {{"id", nullptr}, {"installed", true}, {"service", "true"}}},
      {"{\"id\":5,\"installed\":false}", {{"id", nullptr}, {"installed", true}}},
      {"  \t{\"service\":true}", {{"installed", true}, {"service", true}}},
      {"[1]\n\n {\"a\":1}\n{\"b\":2}", {{"a", 1}, {"id", nullptr}, {"installed", true}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_rd_info(c.output), c.answer) << c.output;
}

class Engine : public ::testing::Test {
 protected:
  EngineDeps deps(std::string_view panel = RD_PANEL) {
    return EngineDeps{
        platform::system_runner(), panel,
        [this]() -> Result<std::string> { return (tmp.path() / "app" / "tovra-rd").string(); },
        [this](const char* name) -> std::optional<std::string> {
          auto it = env.find(name);
          if (it == env.end()) return std::nullopt;
          return it->second;
        }};
  }
  fs::path install(const fs::path& path) {
    fs::create_directories(path.parent_path());
    StandIns::write_recorder(path);
    return path;
  }

  TempDir tmp;
  StandIns standins{tmp.path(), {"powershell"}};
  std::map<std::string, std::string> env;
  fs::path own = tmp.path() / "app" / "engine" / "tovraremotedesktop.exe";
  fs::path pf = tmp.path() / "pf" / "TovraRemoteDesktop";
  fs::path pw = tmp.path() / "pw" / "TovraRemoteDesktop";
};

TEST_F(Engine, CandidatesInOrder) {
  env = {{"ProgramFiles", (tmp.path() / "pf").string()},
         {"ProgramW6432", (tmp.path() / "pw").string()}};
  EXPECT_EQ(
      rd_engine_candidates(deps()),
      (Argv{own.string(), (pf / "TovraRemoteDesktop.exe").string(),
            (pf / "tovraremotedesktop.exe").string(), (pw / "TovraRemoteDesktop.exe").string(),
            (pw / "tovraremotedesktop.exe").string()}));
  EXPECT_FALSE(find_rd_engine(deps()));

  fs::create_directories(pf / "TovraRemoteDesktop.exe");  // a folder is not the engine
  install(pw / "tovraremotedesktop.exe");
  EXPECT_EQ(find_rd_engine(deps()), (pw / "tovraremotedesktop.exe").string());
  install(pf / "tovraremotedesktop.exe");
  EXPECT_EQ(find_rd_engine(deps()), (pf / "tovraremotedesktop.exe").string());
  install(own);
  EXPECT_EQ(find_rd_engine(deps()), own.string());

  // Unset, relative and ill-formed program folders are not searched.
  env = {{"ProgramFiles", "pf"}, {"ProgramW6432", std::string("/x\xFF")}};
  EXPECT_EQ(rd_engine_candidates(deps()), (Argv{own.string()}));
}

TEST_F(Engine, EveryCommandRefusesOutsideTheRemoteDesktopApp) {
  install(own);
  const auto other = deps("https://panel.tovra.example/app/vantu?standalone=1");
  EXPECT_EQ(rd_start(other).error(), "not the remote-desktop app");
  EXPECT_EQ(rd_set_password(other, "12345678").error(), "not the remote-desktop app");
  EXPECT_EQ(rd_set_password(other, "short").error(), "not the remote-desktop app");
  EXPECT_EQ(rd_new_password(other).error(), "not the remote-desktop app");
  EXPECT_EQ(rd_info(other).error(), "not the remote-desktop app");
  EXPECT_TRUE(standins.calls().empty());
}

TEST_F(Engine, WithoutAnEngine) {
  EXPECT_EQ(rd_start(deps()).error(), "engine not installed");
  EXPECT_EQ(rd_set_password(deps(), "short").error(), "bad password");
  EXPECT_EQ(rd_set_password(deps(), "12345678").error(), "engine not installed");
  EXPECT_EQ(rd_new_password(deps()).error(), "engine not installed");
  EXPECT_EQ(*rd_info(deps()), Json({{"installed", false}}));
  EXPECT_TRUE(standins.calls().empty());
}

TEST_F(Engine, ElevatedRunsGoThroughPowerShell) {
  const fs::path engine = install(tmp.path() / "app" / "engine" / "tovraremotedesktop.exe");
  ASSERT_TRUE(rd_start(deps()).ok());
  ASSERT_TRUE(rd_set_password(deps(), "pass word\xE2\x80\x99s").ok());
  auto calls = standins.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0],
            (Argv{"powershell", "-NoProfile", "-NonInteractive", "-Command",
                  "Start-Process -FilePath '" + engine.string() +
                      "' -ArgumentList '--install-service' -Verb RunAs -WindowStyle Hidden"}));
  EXPECT_EQ(calls[1],
            (Argv{"powershell", "-NoProfile", "-NonInteractive", "-Command",
                  "Start-Process -FilePath '" + engine.string() +
                      "' -ArgumentList '--password','\"pass word\xE2\x80\x99\xE2\x80\x99s\"'"
                      " -Verb RunAs -WindowStyle Hidden -Wait"}));
  // A failing PowerShell is not reported; a missing one is.
  ::setenv("TOVRA_STANDIN_EXIT", "1", 1);
  EXPECT_TRUE(rd_start(deps()).ok());
  standins.remove("powershell");
  EXPECT_EQ(rd_start(deps()).error(), "program not found");
  EXPECT_EQ(rd_set_password(deps(), "12345678").error(), "program not found");
}

TEST_F(Engine, NewPasswordAndInfoRunTheEngineItself) {
  install(own);
  testing::write_file(tmp.path() / "out", "  banner\n{\"service\":true,\"id\":\"42 17\"}\n\n");
  ::setenv("TOVRA_STANDIN_OUT", (tmp.path() / "out").c_str(), 1);
  ::setenv("TOVRA_STANDIN_EXIT", "3", 1);  // exit codes are ignored
  ASSERT_TRUE(rd_new_password(deps()).ok());
  EXPECT_EQ(*rd_info(deps()), Json({{"id", "42 17"}, {"installed", true}, {"service", true}}));
  EXPECT_EQ(standins.calls(), (std::vector<Argv>{{"tovraremotedesktop.exe", "--tovra-new-password"},
                                                 {"tovraremotedesktop.exe", "--tovra-info"}}));
  EXPECT_EQ(*run_rd_engine(platform::system_runner(), own.string(), "--x"),
            "banner\n{\"service\":true,\"id\":\"42 17\"}");

  ::chmod(own.c_str(), 0644);  // present but cannot be started
  EXPECT_EQ(rd_info(deps()).error(), "program not found");
  EXPECT_EQ(rd_new_password(deps()).error(), "program not found");
}

}  // namespace
}  // namespace tovra::remote
