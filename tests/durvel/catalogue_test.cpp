#include "durvel/catalogue.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "test_support.h"

namespace tovra::durvel {
namespace {

namespace fs = std::filesystem;
using testing::StandIns;
using testing::TempDir;
using Argv = std::vector<std::string>;

TEST(FillInstallLocation, Cases) {
  struct Case {
    Json in;
    Json out;
  };
  const Case cases[] = {
      {{{"location", "D:\\Keep"}, {"icon", "C:\\a\\b.exe"}},
       {{"location", "D:\\Keep"}, {"icon", "C:\\a\\b.exe"}}},
      {{{"location", ""}, {"icon", "\"C:\\Apps\\Tovra\\app.exe\",0"}},
       {{"location", "C:\\Apps\\Tovra"}, {"icon", "\"C:\\Apps\\Tovra\\app.exe\",0"}}},
      {{{"location", ""}, {"icon", "app.exe"}}, {{"location", ""}, {"icon", "app.exe"}}},
      {{{"location", "x"}, {"icon", ""}}, {{"location", "x"}, {"icon", ""}}},
      {{{"location", ""}, {"icon", ""}}, {{"location", ""}, {"icon", ""}}},
      {{{"icon", "C:\\"}}, {{"icon", "C:\\"}}},
      {{{"location", ""}, {"icon", "C:\\tool.exe"}},
       {{"location", "C:\\"}, {"icon", "C:\\tool.exe"}}},
      {{{"location", ""}, {"icon", "\\\\srv\\share\\t\\x.exe,1"}},
       {{"location", "\\\\srv\\share\\t"}, {"icon", "\\\\srv\\share\\t\\x.exe,1"}}},
      {{{"icon", "/opt/tovra/bin/app"}},
       {{"location", "/opt/tovra/bin"}, {"icon", "/opt/tovra/bin/app"}}},
      {{{"location", nullptr}, {"icon", "C:\\T\\a.exe"}},
       {{"location", "C:\\T"}, {"icon", "C:\\T\\a.exe"}}},
      {{{"location", ""}, {"icon", 5}}, {{"location", ""}, {"icon", 5}}},
      {Json(5), Json(5)},
  };
  for (const auto& c : cases) EXPECT_EQ(fill_install_location(c.in), c.out) << c.in.dump();
}

TEST(ParseInstalledOutput, Shapes) {
  const Json one = {{"key", "Tovra"},
                    {"name", "Tovra"},
                    {"version", "2"},
                    {"location", ""},
                    {"icon", "C:\\T\\t.exe"}};
  Json filled = one;
  filled["location"] = "C:\\T";
  const Json two = {
      {"key", "B"}, {"name", "B"}, {"version", ""}, {"location", "D:\\B"}, {"icon", ""}};
  struct Case {
    std::string output;
    Json list;
  };
  const Case cases[] = {
      {one.dump(), Json::array({filled})},
      {Json::array({two, one}).dump(), Json::array({two, filled})},
      {"\xEF\xBB\xBF\xEF\xBB\xBF \r\n" + Json::array({one}).dump() + "\r\n", Json::array({filled})},
      {"[]", Json::array()},
      {"", Json::array()},
      {"garbage", Json::array()},
      {"42", Json::array()},
      {"\"text\"", Json::array()},
      {"[1,\"x\"]", Json::array({1, "x"})},
      {"[{\"name\":\"\xFF\"}]", Json::array({{{"name", "\xEF\xBF\xBD"}}})},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_installed_output(c.output), c.list) << c.output;
}

TEST(DurvelInstalled, RunsTheRegistryQueryThroughPowerShell) {
  TempDir tmp;
  StandIns standins(tmp.path(), {"powershell"});
  testing::write_file(tmp.path() / "out",
                      "\xEF\xBB\xBF{\"key\":\"K\",\"name\":\"Tovra\",\"version\":\"1\","
                      "\"location\":\"\",\"icon\":\"C:\\\\Tovra\\\\t.exe\"}\r\n");
  ::setenv("TOVRA_STANDIN_OUT", (tmp.path() / "out").c_str(), 1);
  ::setenv("TOVRA_STANDIN_EXIT", "1", 1);  // the exit code is ignored
  EXPECT_EQ(durvel_installed_task(platform::system_runner()),
            Json::parse(R"([{"icon":"C:\\Tovra\\t.exe","key":"K","location":"C:\\Tovra",)"
                        R"("name":"Tovra","version":"1"}])"));
  const auto calls = standins.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], installed_command());
  EXPECT_EQ(calls[0].size(), 7u);
  EXPECT_EQ(calls[0].back().size(), 726u);
  EXPECT_NE(calls[0].back().find("-match '\u062A\u0648\u0648\u0631\u0627|tovra'"),
            std::string::npos);

  standins.remove("powershell");
  EXPECT_EQ(durvel_installed_task(platform::system_runner()), Json::array());
}

class Launch : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = tmp.path() / "Programs" / "Tovra Suite";
    fs::create_directories(folder / "sub.exe");
    for (const char* f :
         {"Uninstall.exe", "unins000.exe", "UNINS001.EXE", "Zeta.exe", "alpha.exe", "readme.txt",
          "\xC3\x9C"
          "BER.EXE"}) {
      testing::write_file(folder / f, "x");
    }
  }
  Result<void> launch(std::string_view path) { return durvel_launch(path, deps); }

  TempDir tmp;
  StandIns standins{tmp.path(), {"explorer.exe"}};
  fs::path folder;
  fs::path downloads = tmp.path() / "user" / "tovra-durvel";
  LaunchDeps deps{platform::system_runner(), {downloads, tmp.path() / "user" / "tovra-update"}};
};

TEST_F(Launch, FindProgramExeKeepsProgramsOnly) {
  auto found = find_program_exe(folder);
  std::vector<std::string> names;
  for (const auto& p : found) names.push_back(p.filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (Argv{"Zeta.exe", "alpha.exe", "sub.exe",
                         "\xC3\x9C"
                         "BER.EXE"}));
  EXPECT_TRUE(find_program_exe(tmp.path() / "missing").empty());
}

TEST_F(Launch, StartsTheFirstProgramInPathOrder) {
  ASSERT_TRUE(launch(folder.string()).ok());
  ASSERT_TRUE(launch("\"" + folder.string() + "\"").ok());
  ASSERT_TRUE(launch((folder / "alpha.exe").string()).ok());
  auto calls = standins.wait_for_calls(3);  // started without waiting: any order
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<Argv>{{"explorer.exe", (folder / "Zeta.exe").string()},
                                      {"explorer.exe", (folder / "Zeta.exe").string()},
                                      {"explorer.exe", (folder / "alpha.exe").string()}}));
}

TEST_F(Launch, Refusals) {
  const fs::path other = tmp.path() / "Programs" / "Other";
  const fs::path persian = tmp.path() / "Programs" / "\u062A\u0648\u0648\u0631\u0627";
  const fs::path empty = tmp.path() / "Programs" / "TOVRA-empty";
  fs::create_directories(other);
  fs::create_directories(persian);
  fs::create_directories(empty);
  testing::write_file(other / "o.exe", "x");
  testing::write_file(persian / "p.exe", "x");
  fs::create_directories(downloads);
  testing::write_file(downloads / "tool.exe", "x");
  fs::create_symlink(downloads / "tool.exe", tmp.path() / "Programs" / "tovra-link.exe");
  fs::create_directories(tmp.path() / "Tovra-links");
  fs::create_symlink(downloads / "tool.exe", tmp.path() / "Tovra-links" / "a.exe");

  struct Case {
    std::string path;
    std::string answer;  // empty: launched
  };
  const Case cases[] = {
      {other.string(), "not a Tovra program"},
      {(tmp.path() / "Programs" / "TOVRA" / "missing.exe").string(), "not installed"},
      {empty.string(), "no program in this folder"},
      {persian.string(), ""},
      {(downloads / "tool.exe").string(), "not a Tovra program"},
      {downloads.string(), "not a Tovra program"},
      {(tmp.path() / "Programs" / "tovra-link.exe").string(), "not a Tovra program"},
      {(tmp.path() / "Tovra-links").string(), "not a Tovra program"},
      // Cut at the U+0000 it would name the folder that holds programs.
      {folder.string() + std::string("\0/../x", 6), "Invalid argument (os error 22)"},
  };
  for (const auto& c : cases) {
    auto r = launch(c.path);
    EXPECT_EQ(r.ok() ? std::string() : r.error(), c.answer) << c.path;
  }
  EXPECT_EQ(standins.wait_for_calls(1),
            (std::vector<Argv>{{"explorer.exe", (persian / "p.exe").string()}}));

  standins.remove("explorer.exe");
  EXPECT_EQ(launch(folder.string()).error(), "program not found");
}

}  // namespace
}  // namespace tovra::durvel
