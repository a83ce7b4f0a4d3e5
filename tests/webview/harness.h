#pragma once
// A real App on a real GTK main loop for the webview tests: an asset table
// of test pages, a router that records every call, and a wait for a
// condition with a generous limit.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "webview/app.h"

namespace tovra::webview::testing {

struct Call {
  std::string command;
  Payload payload;
  std::string window_label;
  Origin origin;
  bool on_main_thread = false;

  const Json& args() const {
    static const Json none;
    const Json* j = std::get_if<Json>(&payload);
    return j ? *j : none;
  }
};

class Harness {
 public:
  Harness();

  // Pages by asset key ("/index.html").
  std::map<std::string, std::string> assets;
  // Admission; admits everything when empty.
  Admission admission;
  // Answers a recorded call; returning false means "not found". The default
  // answers "report" with null, "echo" with its args and "fail" with
  // args.text as the error.
  std::function<bool(App&, Invoke&&)> handler;
  std::function<void(App&)> setup;
  AppConfig config;

  // Runs the app until done() holds (checked after every call and every
  // 10 ms) or the limit passes; returns true when done() held.
  bool run_until(const std::function<bool()>& done,
                 std::chrono::seconds limit = std::chrono::seconds(60));

  std::vector<Call> calls;
  // Calls of one command, in arrival order.
  std::vector<const Call*> calls_of(const std::string& command) const;
  // The args of the reports with {"name": name}.
  std::vector<Json> reports(const std::string& name) const;
  App* app = nullptr;

  static bool default_handler(App& app, Invoke&& invoke);
};

// A local page whose body runs script once the page API is there.
std::string page(const std::string& script, const std::string& body = "");
// A 400x300 window showing the local page of the asset key.
WindowOptions local_window(const std::string& label, const std::string& key);

}  // namespace tovra::webview::testing
