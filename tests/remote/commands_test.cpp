// The remote-desktop commands through a real command context, in this
// build (whose panel address is not the remote-desktop app's).

#include "remote/commands.h"

#include <gtest/gtest.h>

#include "../durvel/command_context.h"

namespace tovra::remote {
namespace {

using testing::call;
using testing::outcome;

TEST(RemoteCommands, RefuseInThisBuildAfterReadingTheirArguments) {
  webview::App app{webview::AppConfig{}};
  const Json refused = {{"err", "not the remote-desktop app"}};
  EXPECT_EQ(outcome(call(app, "tovra_rd_start", tovra_rd_start)), refused);
  EXPECT_EQ(outcome(call(app, "tovra_rd_new_password", tovra_rd_new_password)), refused);
  EXPECT_EQ(outcome(call(app, "tovra_rd_info", tovra_rd_info)), refused);
  EXPECT_EQ(outcome(call(app, "tovra_rd_set_password", tovra_rd_set_password, {{"password", "x"}})),
            refused);
  EXPECT_EQ(outcome(call(app, "tovra_rd_set_password", tovra_rd_set_password)),
            Json({{"err",
                   "invalid args `password` for command `tovra_rd_set_password`: command "
                   "tovra_rd_set_password missing required key password"}}));
}

}  // namespace
}  // namespace tovra::remote
