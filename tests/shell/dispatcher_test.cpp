/*
 * Checks the table of command routes and the guard that runs their handlers. The table tests pin
 * its size, the order of its names and the exact lookup by name. The guard test sends small
 * handlers through run_guarded, each with a fresh responder that lists the answers given, so a
 * second answer shows as a second entry.
 */
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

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
  // Shorter names come first and names of equal length are in byte order, so a six-byte name
  // stands before a seven-byte one whatever its letters. A new route has to go in at that place.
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
  // The lookup neither trims nor folds case: one trailing space, one capital or a hyphen for an
  // underscore is a miss, and a miss is a null pointer.
  for (std::string_view miss : {"", "Tovra_window_ctl", "tovra_window_ctl ", "pexa_devtools",
                                "pexa_private_window", "pexa_set_options", "tovra-window-ctl"}) {
    EXPECT_EQ(find_route(miss), nullptr) << miss;
  }
}


// Counts every answer a handler path gives, not only the first.
class CountingResponder final : public webview::Responder {
 public:
  void resolve(Json value) override {
    (void)claim();
    answers.push_back("ok:" + dump(value));
  }
  void reject(std::string text) override {
    (void)claim();
    answers.push_back("err:" + text);
  }
  std::vector<std::string> answers;
};

// Built at the first call and kept until the program ends, so the reference stays valid for each
// context made on it.
webview::App& headless_app() {
  static webview::App app(webview::AppConfig{});
  return app;
}

TEST(ShellDispatcher, GuardedHandlerIsAnsweredOnce) {
  struct Case {
    const char* what;
    Handler handler;
    std::string answer;
  } cases[] = {
      {"answers, then throws",
       [](webview::CommandContext& ctx) {
         ctx.resolve(1);
         throw std::runtime_error("late failure");
       },
       "ok:1"},
      {"rejects, then throws",
       [](webview::CommandContext& ctx) {
         ctx.reject("its own text");
         throw std::runtime_error("late failure");
       },
       "err:its own text"},
      {"throws unanswered",
       [](webview::CommandContext&) { throw std::runtime_error("broke"); }, "err:broke"},
      {"throws something else unanswered", [](webview::CommandContext&) { throw 7; },
       "err:command probe failed"},
      {"answers", [](webview::CommandContext& ctx) { ctx.resolve(nullptr); }, "ok:null"},
  };
  for (const auto& c : cases) {
    auto responder = std::make_shared<CountingResponder>();
    webview::Invoke invoke;
    invoke.command = "probe";
    invoke.responder = responder;
    webview::CommandContext ctx(headless_app(), std::move(invoke));
    // An exception after an answer adds nothing. Without an answer, the exception's own text is
    // sent ("broke"), and a thrown int, which has no text, gives a message made from the command
    // name.
    run_guarded(Route{"probe", c.handler, RunOn::Main}, ctx);
    EXPECT_EQ(responder->answers, std::vector<std::string>{c.answer}) << c.what;
  }
}

}  // namespace
}  // namespace tovra::shell
