// Page-side round trips: N sequential calls over their total time, in
// batches for percentiles (a page's clock steps by about 1 ms). The baseline
// is a bare message handler with reply answered at once, in a view of its
// own in the same process; the subject is __TOVRA__.core.invoke of a trivial
// synchronous command through admission and router.

#include <gtk/gtk.h>
#include <stdlib.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "webview/app.h"

using tovra::Json;
using namespace tovra::webview;

namespace {

constexpr int CALLS = 4000;
// Must divide CALLS evenly. 4000 / 200 gives 20 batches; with 4100 calls the page would still make
// 4000, while print() would divide 4100 by the time.
constexpr int BATCH = 200;

// Shared by both pages, so that they differ only in the `call` passed in. The 50 warm-up calls
// stay outside both clocks. Each batch entry is the mean time per call, so a clock step of 1 ms
// spreads over 200 calls to 0.005 ms.
const std::string MEASURE = R"(
async function measure(call) {
  const batches = [];
  for (let i = 0; i < 50; i++) await call(i);  // warm-up
  const start = performance.now();
  for (let b = 0; b < )" + std::to_string(CALLS / BATCH) +
                            R"(; b++) {
    const s = performance.now();
    for (let i = 0; i < )" + std::to_string(BATCH) +
                            R"(; i++) await call(i);
    batches.push((performance.now() - s) / )" +
                            std::to_string(BATCH) + R"();
  }
  return {total_ms: performance.now() - start, batches};
}
)";

// Each half stays null until its page has reported; the timer in setup and the final check in main
// both rely on that.
struct Outcome {
  Json bare;
  Json invoke;
};

// The percentiles are over batch means, not single calls. With 20 sorted batches p50 is entry 10
// and p90 entry 18. The rate comes from the total: 4000 calls in 500 ms are 8000 calls/s.
void print(const char* name, const Json& r) {
  std::vector<double> b = r["batches"].get<std::vector<double>>();
  std::sort(b.begin(), b.end());
  double total = r["total_ms"].get<double>();
  std::printf("%-8s %8.0f calls/s   per call p50 %.3f ms  p90 %.3f ms  max %.3f ms\n", name,
              CALLS / (total / 1000.0), b[b.size() / 2], b[b.size() * 9 / 10], b.back());
}

// Sends each value back as it came, so a call's number is its own answer. An object can only be
// the closing report, since the calls carry plain numbers.
gboolean bare_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                      gpointer data) {
  auto* outcome = static_cast<Outcome*>(data);
  if (jsc_value_is_object(value)) {  // the final report
    char* json = jsc_value_to_json(value, 0);
    outcome->bare = Json::parse(json);
    g_free(json);
  }
  webkit_script_message_reply_return_value(reply, value);
  return TRUE;
}

}  // namespace

int main() {
  // Both variables have to be in the environment before WebKit starts up.
  setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
  setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
  Outcome outcome;
  AppConfig config;
  config.identifier = "io.tovra.bench.webview";
  config.assets = [](std::string_view key) -> std::optional<std::string> {
    if (key != "/index.html") return std::nullopt;
    return "<!doctype html><script>" + MEASURE +
           "measure((i) => window.__TOVRA__.core.invoke('noop', {i})).then((r) => "
           "window.__TOVRA__.core.invoke('done', r));</script>";
  };
  config.admission = [](const AdmissionRequest& r) { return r.window_label == "main"; };
  config.router = [&outcome](App& app, Invoke&& invoke) {
    if (invoke.command == "noop") {
      CommandContext ctx(app, std::move(invoke));
      // Reading the argument is part of the measured cost, as it would be for a real command.
      auto i = ctx.u32("i");
      if (!i) {
        ctx.reject(i.error());
      } else {
        ctx.resolve(*i);
      }
      return true;
    }
    if (invoke.command == "done") {
      outcome.invoke = std::get<Json>(invoke.payload);
      // Answers the page's last call before the loop is told to end.
      invoke.responder->resolve(nullptr);
      app.exit(0);
      return true;
    }
    return false;
  };
  WebKitWebView* bare = nullptr;
  // Declared outside the setup step so that main can destroy the window after the loop has ended.
  GtkWidget* bare_window = nullptr;
  config.setup = [&](App& app) -> tovra::Result<void> {
    // The baseline first, then the invoke page once it has finished.
    WebKitUserContentManager* manager = webkit_user_content_manager_new();
    // The handler is registered and connected before the page loads, because its script looks up
    // messageHandlers.bare at once. The signal's detail must match the registered name.
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, "bare",
                                                                           nullptr);
    g_signal_connect(manager, "script-message-with-reply-received::bare", G_CALLBACK(bare_message),
                     &outcome);
    bare = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", manager, nullptr));
    // The view holds its own reference to the manager, so the one from the constructor is dropped
    // here.
    g_object_unref(manager);
    bare_window = gtk_offscreen_window_new();
    gtk_container_add(GTK_CONTAINER(bare_window), GTK_WIDGET(bare));
    gtk_widget_show_all(bare_window);
    std::string html = "<!doctype html><script>" + MEASURE +
                       "const ch = window.webkit.messageHandlers.bare;"
                       "measure((i) => ch.postMessage(i)).then((r) => ch.postMessage(r));</script>";
    webkit_web_view_load_html(bare, html.c_str(), "https://bench.invalid/");
    // Checks every 100 ms whether the bare report is in and only then opens the main window, so
    // the two measurements never overlap. The timer owns the heap-allocated pair and deletes it
    // when it removes itself.
    g_timeout_add(
        100,
        [](gpointer data) -> gboolean {
          auto* pair = static_cast<std::pair<App*, Outcome*>*>(data);
          if (pair->second->bare.is_null()) return G_SOURCE_CONTINUE;
          WindowOptions o;
          o.label = "main";
          o.url = "tovra://localhost/index.html";
          o.visible = false;
          (void)pair->first->create_window(o);
          delete pair;
          return G_SOURCE_REMOVE;
        },
        new std::pair<App*, Outcome*>(&app, &outcome));
    return {};
  };
  App app(config);
  int code = app.run();
  if (bare_window) gtk_widget_destroy(bare_window);
  if (code != 0 || outcome.bare.is_null() || outcome.invoke.is_null()) {
    std::fprintf(stderr, "benchmark did not finish\n");
    return 1;
  }
  print("bare", outcome.bare);
  print("invoke", outcome.invoke);
  // Both pages make the same number of calls, so the throughput ratio is the inverse of the time
  // ratio: 400 ms bare and 800 ms through invoke print 0.50.
  std::printf("invoke / bare throughput: %.2f\n",
              outcome.bare["total_ms"].get<double>() / outcome.invoke["total_ms"].get<double>());
  return 0;
}
