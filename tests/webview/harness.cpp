/*
 * Runs a webview App on the calling thread and records the commands its pages send. The fields a
 * test fills are wired into config by run_until, which builds the App, runs it until the test's
 * condition holds or time is up, and destroys it before returning. Commands pass through a router
 * that stores a copy, hands the original to handler and then tests the condition. A timer tests it
 * as well, for conditions that change without a call.
 */
#include "harness.h"

#include <gtk/gtk.h>
#include <stdlib.h>

#include <filesystem>

namespace tovra::webview::testing {

namespace {

// WebKit under Xvfb: the same settings the shell makes at start, and a
// private data folder per test process.
const bool ENVIRONMENT_READY = [] {
  setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
  setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
  // mkdtemp writes the chosen name over the X's, so this must be a writable array, not a pointer
  // to a literal.
  char dir[] = "/tmp/tovra-webview-test-XXXXXX";
  if (mkdtemp(dir)) {
    std::string base = dir;
    setenv("XDG_DATA_HOME", (base + "/data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (base + "/cache").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (base + "/config").c_str(), 1);
  }
  return true;
}();

}  // namespace

Harness::Harness() {
  (void)ENVIRONMENT_READY;
  config.identifier = "io.tovra.test.webview";
  config.program_name = "Tovra-test";
  handler = default_handler;
}

bool Harness::default_handler(App&, Invoke&& invoke) {
  if (invoke.command == "report") {
    invoke.responder->resolve(nullptr);
    return true;
  }
  if (invoke.command == "echo") {
    // JSON comes back unchanged; a byte body is answered with its length, so 5 bytes give 5.
    if (auto* j = std::get_if<Json>(&invoke.payload)) {
      invoke.responder->resolve(*j);
    } else {
      invoke.responder->resolve(std::get<std::vector<std::uint8_t>>(invoke.payload).size());
    }
    return true;
  }
  if (invoke.command == "fail") {
    invoke.responder->reject(std::get<Json>(invoke.payload).value("text", "failed"));
    return true;
  }
  return false;
}

bool Harness::run_until(const std::function<bool()>& done, std::chrono::seconds limit) {
  bool reached = false;
  // Looks into assets at request time, while admission below is copied once per run.
  config.assets = [this](std::string_view key) -> std::optional<std::string> {
    auto it = assets.find(std::string(key));
    if (it == assets.end()) return std::nullopt;
    return it->second;
  };
  config.admission = admission;
  config.router = [this, &done, &reached](App& a, Invoke&& invoke) {
    // Recorded before handler moves the invoke away, and so that handler and done() already find
    // this call in calls.
    calls.push_back(Call{invoke.command, invoke.payload, invoke.window_label, invoke.origin,
                         a.on_main_thread()});
    bool matched = handler(a, std::move(invoke));
    if (!reached && done()) {
      reached = true;
      a.exit(0);
    }
    return matched;
  };
  struct Poll {
    App* app = nullptr;
    const std::function<bool()>* done;
    bool* reached;
    std::chrono::steady_clock::time_point until;
    bool* removed;
  };
  // Starts true so that a run whose setup never happened has no source to remove; the timer's
  // destroy callback sets it again.
  bool removed = true;
  guint source = 0;
  config.setup = [&](App& a) -> Result<void> {
    if (setup) setup(a);
    removed = false;
    auto* poll = new Poll{&a, &done, &reached, std::chrono::steady_clock::now() + limit, &removed};
    source = g_timeout_add_full(
        G_PRIORITY_DEFAULT, 10,
        [](gpointer data) -> gboolean {
          auto* p = static_cast<Poll*>(data);
          if (!*p->reached && (*p->done)()) {
            *p->reached = true;
            p->app->exit(0);
            return G_SOURCE_REMOVE;
          }
          if (std::chrono::steady_clock::now() > p->until) {
            // Leaves reached false, so a timeout makes run_until return false.
            p->app->exit(124);
            return G_SOURCE_REMOVE;
          }
          return G_SOURCE_CONTINUE;
        },
        poll,
        [](gpointer data) {
          // GLib calls this once, whether the timer ended itself or was removed after the run, so
          // Poll is freed here only.
          auto* p = static_cast<Poll*>(data);
          *p->removed = true;
          delete p;
        });
    return {};
  };
  {
    App a(config);
    app = &a;
    (void)a.run();
    // The poll belongs to this run only.
    if (!removed) g_source_remove(source);
    app = nullptr;
  }
  return reached;
}

// The pointers point into calls, and a further recorded call may move its elements; use them
// before running again.
std::vector<const Call*> Harness::calls_of(const std::string& command) const {
  std::vector<const Call*> out;
  for (const auto& c : calls) {
    if (c.command == command) out.push_back(&c);
  }
  return out;
}

std::vector<Json> Harness::reports(const std::string& name) const {
  std::vector<Json> out;
  for (const auto& c : calls) {
    // The object check comes first because value() throws on other JSON types.
    if (c.command == "report" && c.args().is_object() && c.args().value("name", "") == name)
      out.push_back(c.args());
  }
  return out;
}

// The script follows body, so it can find those elements. settle turns a rejection into an
// ordinary value, letting a page report failures too.
std::string page(const std::string& script, const std::string& body) {
  return "<!doctype html><html><head><meta charset=\"utf-8\"></head><body>" + body +
         "<script>\nconst report = (name, value) => window.__TOVRA__.core.invoke('report', {name, "
         "value});\n"
         "const settle = (p) => p.then((v) => ({ok: true, value: v}), (e) => ({ok: false, error: "
         "e, type: typeof e}));\n" +
         script + "\n</script></body></html>";
}

WindowOptions local_window(const std::string& label, const std::string& key) {
  WindowOptions o;
  o.label = label;
  o.url = "tovra://localhost" + key;
  o.width = 400;
  o.height = 300;
  return o;
}

}  // namespace tovra::webview::testing
