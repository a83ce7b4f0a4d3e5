// Paths holding U+0000 reach the suite whole (the page's texts are taken
// with their length). Cut at the U+0000, every path below names a file that
// holds the test signature, so a command that acted on the cut would report
// it or move it aside.

#include <gtest/gtest.h>

#include "platform/fake_runner.h"
#include "support.h"

namespace tovra::security_suite {
namespace {

using namespace testing;
using namespace std::string_literals;

TEST(NulPaths, NeverActOnTheCut) {
  TempDir tmp;
  platform::FakeRunner runner;
  SuiteApp suite;
  const fs::path folder = tmp.path() / "q";
  SuiteDeps deps = test_deps(runner, folder.string());
  const fs::path bad = tmp.path() / "in" / "bad.com";
  write_file(bad, eicar());
  const std::string cut_file = bad.string() + "\0x"s;
  const std::string cut_folder = (tmp.path() / "in").string() + "\0/x"s;
  auto run = [&](const std::string& name, Handler h, Json args) {
    return call(suite.app, name, h, deps, std::move(args));
  };

  // The suite's own answers for a path the OS refuses.
  EXPECT_EQ(run("av_quarantine", av_quarantine, {{"path", cut_file}}), fail("cannot read file"));
  EXPECT_EQ(run("download_check", download_check, {{"path", cut_file}}),
            ok({{"infected", false}, {"path", cut_file}, {"signature", nullptr}}));
  EXPECT_EQ(run("usb_scan", usb_scan, {{"path", cut_folder}}),
            ok({{"infected", Json::array()}, {"path", cut_folder}, {"scanned", 0}}));
  const Json scan = run("av_scan", av_scan, {{"mode", "custom"}, {"path", cut_folder}});
  ASSERT_TRUE(scan.contains("ok")) << scan;
  EXPECT_EQ(scan.at("ok").at("infected"), 0);
  EXPECT_EQ(scan.at("ok").at("root"), cut_folder);
  EXPECT_EQ(read_file(bad), eicar());
  EXPECT_FALSE(fs::exists(folder / "bad.com"));
}

}  // namespace
}  // namespace tovra::security_suite
