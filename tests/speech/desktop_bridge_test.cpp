// The compiled-in bridge script is the build's script file byte for byte:
// the source with this build's maker domain in place of its placeholder.

#include "shell/bridge/desktop_bridge.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "tovra/build_settings.h"

namespace tovra::shell {
namespace {

std::string read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(DesktopBridgeScript, IsTheBuildsScriptWithTheMakerDomain) {
  const std::string built = read_file(TOVRA_BRIDGE_JS_FILE);
  std::string expected = read_file(TOVRA_BRIDGE_SOURCE_FILE);
  ASSERT_FALSE(expected.empty());
  const std::string placeholder = "@TOVRA_BRIDGE_MAKER_DOMAIN@";
  const auto at = expected.find(placeholder);
  ASSERT_NE(at, std::string::npos);
  expected.replace(at, placeholder.size(), settings::MAKER_DOMAIN);
  EXPECT_EQ(expected.find(placeholder), std::string::npos) << "one placeholder only";

  EXPECT_EQ(built, expected);
  EXPECT_EQ(desktop_bridge_script(), std::string_view(expected));
  EXPECT_EQ(desktop_bridge_script().find('\0'), std::string_view::npos);
}

}  // namespace
}  // namespace tovra::shell
