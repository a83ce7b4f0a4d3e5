// The shell's capability on local pages: the admission check runs for the
// embedded pages too, so a local page in the "splash" window can call
// nothing, while the same page in "main" is admitted.

#include <gtest/gtest.h>

#include <set>

#include "context/app_context.h"
#include "harness.h"

namespace tovra::webview {
namespace {

using testing::Harness;
using testing::page;

TEST(WebviewLocalAdmission, SplashCallsNothingMainIsAdmitted) {
  const context::CommandAuthority authority = context::make_command_authority();
  Harness h;
  // The pages report their results through "report", which no capability
  // grants; everything else goes through the shell's admission check.
  h.admission = [&](const AdmissionRequest& r) {
    return r.command == "report" ||
           authority.admits(r.command, r.window_label, r.webview_label, r.origin.local,
                            r.origin.url);
  };
  h.assets["/index.html"] = page(R"(
    (async () => {
      const core = window.__TOVRA__.core;
      await report('results', {
        label: location.search.slice(1),
        ready: await settle(core.invoke('tovra_app_ready')),
        suite: await settle(core.invoke('status', {})),
        event: await settle(window.__TOVRA__.event.emit('news', 1)),
      });
    })();
  )");
  h.setup = [](App& app) {
    for (const char* label : {"splash", "main"}) {
      WindowOptions o;
      o.label = label;
      o.url = std::string("tovra://localhost/index.html?") + label;
      ASSERT_TRUE(app.create_window(o));
    }
  };
  ASSERT_TRUE(h.run_until([&] { return h.reports("results").size() == 2; }));
  std::set<std::string> labels;
  for (const Json& r : h.reports("results")) {
    const Json& v = r["value"];
    labels.insert(v["label"].get<std::string>());
    if (v["label"] == "splash") {
      EXPECT_EQ(v["ready"]["error"], "Command tovra_app_ready not allowed by ACL");
      EXPECT_EQ(v["event"]["error"], "Command plugin:event|emit not allowed by ACL");
    } else {
      // Admitted: the test's router has no such command, the layer says so.
      EXPECT_EQ(v["ready"]["error"], "Command tovra_app_ready not found");
      EXPECT_EQ(v["event"]["ok"], true);
    }
    EXPECT_EQ(v["suite"]["error"], "Command status not allowed by ACL");
  }
  EXPECT_EQ(labels, (std::set<std::string>{"main", "splash"}));
  ASSERT_EQ(h.calls_of("tovra_app_ready").size(), 1u);
  for (const auto* call : h.calls_of("tovra_app_ready")) {
    EXPECT_EQ(call->window_label, "main");
    EXPECT_TRUE(call->origin.local);
  }
}

}  // namespace
}  // namespace tovra::webview
