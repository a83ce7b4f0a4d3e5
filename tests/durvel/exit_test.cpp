// A successful self-update answers the path, and the process then leaves
// with exit code 0 no sooner than 900 ms later.

#include <gtest/gtest.h>

#include "platform/process.h"
#include "signing_fixture.h"
#include "test_support.h"

namespace tovra::durvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(UpdateExit, TheShellLeavesWithCodeZeroAfterTheAnswer) {
  testing::SigningFixture& signing = testing::SigningFixture::shared();
  for (const char* mode : {"deliver", "fallback", "app"}) {
    testing::TempDir tmp;
    signing.write_signed_pe(tmp.path() / "Setup.exe", "\x90\xC3", "Tovra");
    testing::StandIns standins(tmp.path(), {"cmd"});
    platform::RunOptions run;
    run.argv = {DURVEL_EXIT_PROBE, mode, (tmp.path() / "user").string(),
                (tmp.path() / "Setup.exe").string(), signing.ca_file().string()};
    run.timeout = 60s;
    auto r = platform::system_runner().run(run);
    const auto ended = std::chrono::steady_clock::now();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->exit_code, 0) << mode << ": " << r->out << r->err;
    EXPECT_FALSE(r->timed_out) << mode;

    const std::string expected =
        "answer " + (tmp.path() / "user/tovra-update/Setup.exe").string() + "\n";
    ASSERT_TRUE(r->out.starts_with(expected)) << mode << ": " << r->out;
    const auto answered = std::chrono::steady_clock::time_point(
        std::chrono::nanoseconds(std::stoll(r->out.substr(expected.size()))));
    EXPECT_GE(ended - answered, 900ms) << mode;
    ASSERT_EQ(standins.calls().size(), 1u) << mode;
    EXPECT_EQ(standins.calls()[0].at(0), "cmd");
  }
}

}  // namespace
}  // namespace tovra::durvel
