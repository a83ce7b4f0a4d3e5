// Page-side round trips of the invoke channel against a bare WebKit message.
//
// One program, one GTK main loop, two pages:
//  - a plain WebKitWebView of our own whose user content manager has a
//    script message handler with reply ("bare") that answers null at once:
//    the baseline, the cheapest round trip WebKit offers;
//  - a window of the webview layer on a page shown at the panel's address
//    (or, with --origin local, from the in-memory asset table at
//    tovra://localhost/bench.html), which calls __TOVRA__.core.invoke with a
//    command that the router answers at once on the main thread (sync) and
//    one that it answers from the worker pool (async). The real admission
//    check of the shell's capability runs on every call, as it does in the
//    product: the keys are granted ones that the dispatcher does not route,
//    and this program's router answers them.
//
// A page's clock is coarse (about 1 ms), so each page times batches: per-call
// time of a batch = batch time / calls in it. Median and p99 come from the
// batches, calls per second from all calls over their total time. The phases
// run one after another, several rounds of bare, sync, async (short ones:
// --rounds 10 --batches 20 interleaves them finely), so that drift of the
// machine spreads over all three. Ratios are against the bare round trip of
// the same run.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/text.h"
#include "context/app_context.h"
#include "tovra/build_settings.h"
#include "webview/app.h"

namespace {

using tovra::Json;
namespace webview = tovra::webview;

// Granted to the main window on local pages and the panel, not routed by the
// dispatcher.
constexpr const char* SYNC_KEY = "pexa_devtools";
constexpr const char* ASYNC_KEY = "pexa_set_options";
constexpr const char* REPORT_KEY = "pexa_private_window";

struct Settings {
  int batches = 200;
  int per_batch = 50;
  int warmup = 500;
  int settle = 50;
  int rounds = 3;
};

// The measuring loop shared by both pages; `call()` is one round trip and
// `done(result)` hands the figures back.
constexpr const char* MEASURE_JS = R"JS(
async function measure(name, call, batches, perBatch, warmup) {
  for (let i = 0; i < warmup; i++) await call();
  const perCall = [];
  const t0 = performance.now();
  for (let b = 0; b < batches; b++) {
    const s = performance.now();
    for (let i = 0; i < perBatch; i++) await call();
    perCall.push((performance.now() - s) / perBatch);
  }
  const total = performance.now() - t0;
  return {name: name, per_call_ms: perCall, total_ms: total, calls: batches * perBatch};
}
)JS";

std::string settings_js(const Settings& s) {
  return "const BATCHES=" + std::to_string(s.batches) + ",PER_BATCH=" + std::to_string(s.per_batch) +
         ";\n";
}

std::string bare_page(const Settings& s) {
  return std::string("<!doctype html><html><head><meta charset='utf-8'><title>bare</title><script>") +
         settings_js(s) + MEASURE_JS + R"JS(
const bare = window.webkit.messageHandlers.bare;
window.benchRun = function (warmup) {
  measure('bare', () => bare.postMessage(null), BATCHES, PER_BATCH, warmup)
    .then((r) => bare.postMessage({kind: 'result', result: r}));
};
addEventListener('load', () => bare.postMessage({kind: 'loaded'}));
</script></head><body>bare</body></html>)JS";
}

std::string invoke_page(const Settings& s) {
  return std::string("<!doctype html><html><head><meta charset='utf-8'><title>invoke</title><script>") +
         settings_js(s) + MEASURE_JS + "const SYNC_KEY='" + SYNC_KEY + "',ASYNC_KEY='" + ASYNC_KEY +
         "',REPORT_KEY='" + REPORT_KEY + "';\n" + R"JS(
const invoke = window.__TOVRA__.core.invoke;
window.benchRun = function (which, warmup) {
  const key = which === 'sync' ? SYNC_KEY : ASYNC_KEY;
  measure(which, () => invoke(key, {}), BATCHES, PER_BATCH, warmup)
    .then((r) => invoke(REPORT_KEY, {kind: 'result', result: r}),
          (e) => invoke(REPORT_KEY, {kind: 'error', error: String(e)}));
};
addEventListener('load', () => invoke(REPORT_KEY, {kind: 'loaded'}));
</script></head><body>invoke</body></html>)JS";
}

struct Phase {
  std::vector<double> per_call_ms;
  double total_ms = 0;
  long calls = 0;
};

struct Bench {
  Settings settings;
  webview::App* app = nullptr;
  WebKitWebView* bare_view = nullptr;
  GtkWidget* bare_window = nullptr;
  std::shared_ptr<webview::Window> invoke_window;
  bool bare_loaded = false;
  bool invoke_loaded = false;
  std::vector<std::string> schedule;  // phases still to run
  std::map<std::string, Phase> phases;
  std::string failure;

  void run_next();
  void take(const Json& message);
};

void Bench::take(const Json& message) {
  const std::string kind = message.value("kind", "");
  if (kind == "loaded") return;  // the caller marks which page
  if (kind == "error") {
    failure = message.value("error", std::string("page error"));
    app->exit(1);
    return;
  }
  if (kind != "result") return;
  const Json& r = message.at("result");
  Phase& p = phases[r.at("name").get<std::string>()];
  for (const auto& v : r.at("per_call_ms")) p.per_call_ms.push_back(v.get<double>());
  p.total_ms += r.at("total_ms").get<double>();
  p.calls += r.at("calls").get<long>();
  app->run_on_main([this] { run_next(); });
}

void Bench::run_next() {
  if (!bare_loaded || !invoke_loaded) return;
  if (schedule.empty()) {
    app->exit(0);
    return;
  }
  const std::string phase = schedule.front();
  schedule.erase(schedule.begin());
  std::fprintf(stderr, "invoke bench: running %s\n", phase.c_str());
  // The full warm-up before a phase's first run; later runs only settle
  // after the switch from the other pages.
  const int warmup = phases.count(phase) ? settings.settle : settings.warmup;
  if (phase == "bare") {
    const std::string script = "benchRun(" + std::to_string(warmup) + ")";
    webkit_web_view_evaluate_javascript(bare_view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                        nullptr);
  } else {
    (void)invoke_window->eval("benchRun('" + phase + "', " + std::to_string(warmup) + ")");
  }
}

gboolean on_bare_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                         gpointer data) {
  auto* bench = static_cast<Bench*>(data);
  // Answer first: the round trip being timed is exactly this reply.
  JSCValue* answer = jsc_value_new_null(jsc_value_get_context(value));
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  if (jsc_value_is_object(value)) {
    char* text = jsc_value_to_json(value, 0);
    Json message = Json::parse(text ? text : "null", nullptr, false);
    g_free(text);
    if (message.is_object()) {
      if (message.value("kind", "") == "loaded") {
        std::fprintf(stderr, "invoke bench: bare page loaded\n");
        bench->bare_loaded = true;
        bench->run_next();
      } else {
        bench->take(message);
      }
    }
  }
  return TRUE;
}

bool route(Bench& bench, webview::App& app, webview::Invoke&& invoke) {
  if (invoke.command == SYNC_KEY) {
    invoke.responder->resolve(nullptr);
    return true;
  }
  if (invoke.command == ASYNC_KEY) {
    app.spawn([responder = invoke.responder] { responder->resolve(nullptr); });
    return true;
  }
  if (invoke.command == REPORT_KEY) {
    invoke.responder->resolve(nullptr);
    if (const Json* message = std::get_if<Json>(&invoke.payload); message && message->is_object()) {
      if (message->value("kind", "") == "loaded") {
        std::fprintf(stderr, "invoke bench: invoke page loaded\n");
        bench.invoke_loaded = true;
        app.run_on_main([&bench] { bench.run_next(); });
      } else {
        bench.take(*message);
      }
    }
    return true;
  }
  return false;
}

void make_bare_view(Bench& bench) {
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, "bare", nullptr);
  g_signal_connect(manager, "script-message-with-reply-received::bare", G_CALLBACK(on_bare_message), &bench);
  bench.bare_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", manager, nullptr));
  g_object_unref(manager);
  bench.bare_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(bench.bare_window), "bare");
  gtk_window_set_default_size(GTK_WINDOW(bench.bare_window), 320, 240);
  gtk_container_add(GTK_CONTAINER(bench.bare_window), GTK_WIDGET(bench.bare_view));
  gtk_widget_show_all(bench.bare_window);
  webkit_web_view_load_html(bench.bare_view, bare_page(bench.settings).c_str(), "https://bare.invalid/");
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const double at = q * static_cast<double>(v.size() - 1);
  const auto lo = static_cast<std::size_t>(at);
  const std::size_t hi = std::min(lo + 1, v.size() - 1);
  return v[lo] + (v[hi] - v[lo]) * (at - static_cast<double>(lo));
}

struct Figures {
  double median_us = 0;
  double p99_us = 0;
  double per_second = 0;
  // All calls over their total time: finer than the batches' median, whose
  // steps are the page clock's over a batch.
  double mean_us = 0;
};

Figures figures_of(const Phase& p) {
  Figures f;
  f.median_us = percentile(p.per_call_ms, 0.5) * 1000;
  f.p99_us = percentile(p.per_call_ms, 0.99) * 1000;
  f.per_second = p.total_ms > 0 ? static_cast<double>(p.calls) / (p.total_ms / 1000) : 0;
  f.mean_us = p.calls > 0 ? p.total_ms * 1000 / static_cast<double>(p.calls) : 0;
  return f;
}

void print_table(const Bench& bench) {
  const auto& s = bench.settings;
  std::printf("invoke round trips, page side: %d rounds x %d batches x %d calls per phase\n", s.rounds,
              s.batches, s.per_batch);
  std::printf("%-28s %10s %10s %12s %9s %9s %9s %9s\n", "round trip", "median us", "p99 us",
              "calls/s", "median x", "p99 x", "rate x", "added us");
  auto bare_it = bench.phases.find("bare");
  const Figures bare = bare_it != bench.phases.end() ? figures_of(bare_it->second) : Figures{};
  const std::pair<const char*, const char*> rows[] = {{"bare", "bare WebKit message"},
                                                      {"sync", "invoke, sync command"},
                                                      {"async", "invoke, async command"}};
  for (const auto& [key, label] : rows) {
    auto it = bench.phases.find(key);
    if (it == bench.phases.end()) continue;
    const Figures f = figures_of(it->second);
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    std::printf("%-28s %10.1f %10.1f %12.0f %9.2f %9.2f %9.2f %9.1f\n", label, f.median_us, f.p99_us,
                f.per_second, ratio(f.median_us, bare.median_us), ratio(f.p99_us, bare.p99_us),
                ratio(f.per_second, bare.per_second), f.mean_us - bare.mean_us);
  }
  std::printf("(x: ratio to the bare round trip of this run; per-call times from batches, the page clock "
              "is coarse; added: time per call over the bare round trip, from all calls over their "
              "total time)\n");
  // For run.sh: MEASURE <name> <ours> <baseline> <unit>.
  for (const char* key : {"sync", "async"}) {
    auto it = bench.phases.find(key);
    if (it == bench.phases.end()) continue;
    const Figures f = figures_of(it->second);
    // A script reads these lines (GTK has set the user's LC_NUMERIC).
    using tovra::text::fixed_decimal;
    std::printf("MEASURE\t%s_rate\t%s\t%s\tcalls/s\n", key, fixed_decimal(f.per_second, 1).c_str(),
                fixed_decimal(bare.per_second, 1).c_str());
    std::printf("MEASURE\t%s_p99\t%s\t%s\tus\n", key, fixed_decimal(f.p99_us, 1).c_str(),
                fixed_decimal(bare.p99_us, 1).c_str());
    std::printf("MEASURE\t%s_added\t%s\t%s\tus\n", key, fixed_decimal(f.mean_us, 2).c_str(),
                fixed_decimal(bare.mean_us, 2).c_str());
  }
}

int arg_int(int argc, char** argv, const std::string& name, int fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (argv[i] == name) return std::max(1, std::atoi(argv[i + 1]));
  }
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  Bench bench;
  bench.settings.batches = arg_int(argc, argv, "--batches", bench.settings.batches);
  bench.settings.per_batch = arg_int(argc, argv, "--per-batch", bench.settings.per_batch);
  bench.settings.warmup = arg_int(argc, argv, "--warmup", bench.settings.warmup);
  bench.settings.rounds = arg_int(argc, argv, "--rounds", bench.settings.rounds);
  // --phases bare,sync,async (the default) picks which phases run, e.g. one
  // alone under a profiler.
  std::vector<std::string> phases;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) != "--phases") continue;
    std::string list = argv[i + 1];
    for (std::size_t at = 0; at <= list.size();) {
      const std::size_t comma = std::min(list.find(',', at), list.size());
      const std::string phase = list.substr(at, comma - at);
      if (phase == "bare" || phase == "sync" || phase == "async") phases.push_back(phase);
      at = comma + 1;
    }
  }
  if (phases.empty()) phases = {"bare", "sync", "async"};
  for (int r = 0; r < bench.settings.rounds; ++r) {
    for (const std::string& phase : phases) bench.schedule.push_back(phase);
  }

  const tovra::context::CommandAuthority authority = tovra::context::make_command_authority();
  const std::string page = invoke_page(bench.settings);

  webview::AppConfig config;
  config.identifier = "io.tovra.bench.invoke";
  config.program_name = "tovra-invoke-bench";
  config.assets = [page](std::string_view key) -> std::optional<std::string> {
    if (key == "/bench.html") return page;  // the key is the path, with its "/"
    return std::nullopt;
  };
  config.admission = [&authority](const webview::AdmissionRequest& r) {
    return authority.admits(r.command, r.window_label, r.webview_label, r.origin.local, r.origin.url);
  };
  config.router = [&bench](webview::App& app, webview::Invoke&& invoke) {
    return route(bench, app, std::move(invoke));
  };
  // --origin panel (the default): the page is shown at the panel's address,
  // as the product's main page is, so the admission check tests the remote
  // origin patterns; --origin local: served from the asset table.
  std::string origin = "panel";
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--origin") origin = argv[i + 1];
  }
  config.setup = [&bench, origin, page](webview::App& app) -> tovra::Result<void> {
    bench.app = &app;
    webview::WindowOptions o;
    o.label = "main";
    o.url = origin == "local" ? "tovra://localhost/bench.html" : "about:blank";
    o.title = "invoke";
    o.width = 320;
    o.height = 240;
    auto window = app.create_window(o);
    if (!window.ok()) return std::move(window).take_error();
    if (origin != "local") {
      const std::string address = std::string(tovra::settings::PANEL_ORIGIN) + "/app/bench.html";
      auto loaded = window.value()->load_alternate_html(page, address, "");
      if (!loaded.ok()) return loaded;
    }
    bench.invoke_window = window.value();
    make_bare_view(bench);
    return {};
  };

  webview::App app(std::move(config));
  const int code = app.run();
  if (bench.bare_window) gtk_widget_destroy(bench.bare_window);
  if (code != 0 || !bench.failure.empty()) {
    std::fprintf(stderr, "invoke bench failed: %s\n",
                 bench.failure.empty() ? "the event loop ended early" : bench.failure.c_str());
    return 1;
  }
  print_table(bench);
  return 0;
}
