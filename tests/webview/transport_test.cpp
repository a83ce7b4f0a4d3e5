// The invoke transport, end to end: a page in a real view calls through the
// page API and the calls reach the router.

#include <gtest/gtest.h>

#include "harness.h"

namespace tovra::webview {
namespace {

using testing::Harness;
using testing::page;

WindowOptions local_window(const std::string& label, const std::string& key) {
  WindowOptions o;
  o.label = label;
  o.url = "tovra://localhost" + key;
  o.width = 400;
  o.height = 300;
  return o;
}

TEST(WebviewTransport, InvokeReachesRouterAndAnswers) {
  Harness h;
  h.assets["/index.html"] = page(R"(
    (async () => {
      const core = window.__TOVRA__.core, internals = window.__TOVRA_INTERNALS__;
      const results = {
        echoed: await settle(core.invoke('echo', {a: 1, b: 'x', c: [true, null]})),
        internal: await settle(internals.invoke('echo', {via: 'internals'})),
        failed: await settle(core.invoke('fail', {text: 'it broke'})),
        missing: await settle(core.invoke('no_such_command', {})),
        noArgs: await settle(core.invoke('echo')),
        bytes: await settle(core.invoke('echo', new Uint8Array([1, 2, 250]))),
        buffer: await settle(core.invoke('echo', new Uint8Array([9, 8, 7, 6]).buffer)),
        plugin: await settle(core.invoke('plugin:window|title', {})),
      };
      await report('results', results);
    })();
  )");
  h.setup = [](App& app) { ASSERT_TRUE(app.create_window(local_window("main", "/index.html"))); };
  ASSERT_TRUE(h.run_until([&] { return !h.reports("results").empty(); }));
  Json r = h.reports("results")[0]["value"];
  EXPECT_EQ(r["echoed"], Json::parse(R"({"ok":true,"value":{"a":1,"b":"x","c":[true,null]}})"));
  EXPECT_EQ(r["internal"], Json::parse(R"({"ok":true,"value":{"via":"internals"}})"));
  EXPECT_EQ(r["failed"], Json::parse(R"({"ok":false,"error":"it broke","type":"string"})"));
  EXPECT_EQ(r["missing"], Json::parse(R"({"ok":false,"error":"Command no_such_command not found","type":"string"})"));
  EXPECT_EQ(r["noArgs"], Json::parse(R"({"ok":true,"value":{}})"));
  EXPECT_EQ(r["plugin"]["error"], "Command plugin:window|title is not available in this shell");

  auto echo = h.calls_of("echo");
  ASSERT_EQ(echo.size(), 5u);
  EXPECT_EQ(echo[0]->window_label, "main");
  EXPECT_TRUE(echo[0]->origin.local);
  EXPECT_EQ(echo[0]->origin.url, "tovra://localhost/index.html");
  EXPECT_TRUE(echo[0]->on_main_thread);
  EXPECT_EQ(std::get<std::vector<std::uint8_t>>(echo[3]->payload), (std::vector<std::uint8_t>{1, 2, 250}));
  EXPECT_EQ(std::get<std::vector<std::uint8_t>>(echo[4]->payload), (std::vector<std::uint8_t>{9, 8, 7, 6}));
  EXPECT_TRUE(h.calls_of("plugin:window|title").empty());
}

}  // namespace
}  // namespace tovra::webview
