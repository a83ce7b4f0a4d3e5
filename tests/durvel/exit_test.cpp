// A successful self-update answers the path, and the process then leaves no
// sooner than 900 ms later: with exit code 0 through the event loop, and,
// when the loop has already ended, through the main thread with the loop's
// own code, never from the exit thread.

#include <gtest/gtest.h>

#include "platform/process.h"
#include "signing_fixture.h"
#include "test_support.h"

namespace tovra::durvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(UpdateExit, TheShellLeavesAfterTheAnswer) {
  testing::SigningFixture& signing = testing::SigningFixture::shared();
  struct Case {
    const char* mode;
    bool display;
    int code;
    const char* last_line;
  };
  const Case cases[] = {
      {"deliver", false, 0, ""},
      {"loop", true, 0, ""},
      // Without a display the loop ends at once with 1; the exit thread must
      // not end the process under the main thread's feet.
      {"ended", false, 1, "main finished 1\n"},
  };
  for (const auto& c : cases) {
    testing::TempDir tmp;
    signing.write_signed_pe(tmp.path() / "Setup.exe", "\x90\xC3", "Tovra");
    testing::StandIns standins(tmp.path(), {"cmd"});
    platform::RunOptions run;
    if (c.display) run.argv = {"xvfb-run", "-a", "-s", "-screen 0 640x480x24"};
    run.argv.insert(run.argv.end(),
                    {DURVEL_EXIT_PROBE, c.mode, (tmp.path() / "user").string(),
                     (tmp.path() / "Setup.exe").string(), signing.ca_file().string()});
    run.env_changes = {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}};
    run.timeout = 90s;
    auto r = platform::system_runner().run(run);
    const auto ended = std::chrono::steady_clock::now();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->exit_code, c.code) << c.mode << ": " << r->out << r->err;
    EXPECT_FALSE(r->timed_out) << c.mode;

    const std::string expected =
        "answer " + (tmp.path() / "user/tovra-update/Setup.exe").string() + "\n";
    ASSERT_TRUE(r->out.starts_with(expected)) << c.mode << ": " << r->out;
    const std::string rest = r->out.substr(expected.size());
    const auto answered = std::chrono::steady_clock::time_point(
        std::chrono::nanoseconds(std::stoll(rest)));
    EXPECT_GE(ended - answered, 900ms) << c.mode;
    EXPECT_EQ(rest.substr(rest.find('\n') + 1), c.last_line) << c.mode;
    ASSERT_EQ(standins.calls().size(), 1u) << c.mode;
    EXPECT_EQ(standins.calls()[0].at(0), "cmd");
  }
}

}  // namespace
}  // namespace tovra::durvel
