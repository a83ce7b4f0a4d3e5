#pragma once
// The one window of a benchmark that drives the shell from a page: "main" on
// tovra://localhost/bench.html (the page the benchmark's asset table holds),
// with an exit code of 124 once `limit_seconds` have passed, so a page that
// never reports cannot hang the run.

#include <glib.h>

#include "common/result.h"
#include "webview/app.h"

namespace tovra::bench {

inline Result<void> open_bench_window(webview::App& app, const char* title,
                                      unsigned limit_seconds) {
  webview::WindowOptions o;
  o.label = "main";
  o.url = "tovra://localhost/bench.html";
  o.title = title;
  auto w = app.create_window(o);
  if (!w) return std::move(w).take_error();
  g_timeout_add_seconds(
      limit_seconds,
      [](gpointer a) -> gboolean {
        static_cast<webview::App*>(a)->exit(124);
        return G_SOURCE_REMOVE;
      },
      &app);
  return {};
}

}  // namespace tovra::bench
