#include <gtest/gtest.h>

#include <set>

#include "shell/dispatcher.h"

namespace tovra::shell {
namespace {

TEST(ShellDispatcher, TableNamesEveryCommandOnce) {
  const auto& t = routing_table();
  EXPECT_EQ(t.size(), 76u);
  std::set<std::string_view> names;
  for (const auto& r : t) {
    EXPECT_TRUE(names.insert(r.name).second) << r.name;
    EXPECT_GE(r.name.size(), 6u);
    EXPECT_LE(r.name.size(), 24u);
  }
  for (std::size_t i = 1; i < t.size(); ++i) {
    const auto& a = t[i - 1].name;
    const auto& b = t[i].name;
    EXPECT_TRUE(a.size() < b.size() || (a.size() == b.size() && a < b)) << a << " " << b;
  }
}

TEST(ShellDispatcher, ExactByteMatching) {
  ASSERT_NE(find_route("tovra_window_ctl"), nullptr);
  EXPECT_EQ(find_route("tovra_window_ctl")->run_on, RunOn::Worker);
  EXPECT_EQ(find_route("tovra_gate_open")->handler, find_route("tovra_gate_show")->handler);
  for (std::string_view miss : {"", "Tovra_window_ctl", "tovra_window_ctl ", "pexa_devtools",
                                "pexa_private_window", "pexa_set_options", "tovra-window-ctl"}) {
    EXPECT_EQ(find_route(miss), nullptr) << miss;
  }
}

}  // namespace
}  // namespace tovra::shell
