#pragma once
// A benchmark that drives the shell from a page: the surroundings WebKit
// runs in, the app that serves the page, and its one window.

#include <glib.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "common/result.h"
#include "webview/app.h"

namespace tovra::bench {

// WebKit set up for a run: software rendering, and its data, cache and
// settings in a folder of its own, /tmp/<name>-XXXXXX, removed when this
// goes. made() is false when the folder could not be made.
class BenchHome {
 public:
  explicit BenchHome(const std::string& name) {
    setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
    setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
    std::string folder = "/tmp/" + name + "-XXXXXX";
    if (mkdtemp(folder.data()) == nullptr) return;
    path_ = folder;
    setenv("XDG_DATA_HOME", (path_ / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (path_ / "cache").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (path_ / "config").c_str(), 1);
  }
  BenchHome(const BenchHome&) = delete;
  BenchHome& operator=(const BenchHome&) = delete;
  ~BenchHome() {
    std::error_code ec;
    if (made()) std::filesystem::remove_all(path_, ec);
  }
  bool made() const { return !path_.empty(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// An app that serves html as tovra://localhost/bench.html and admits every
// call; the benchmark adds its router and set-up.
inline webview::AppConfig page_app_config(const char* identifier, const char* program_name,
                                          std::string html) {
  webview::AppConfig config;
  config.identifier = identifier;
  config.program_name = program_name;
  config.assets = [html = std::move(html)](std::string_view key) -> std::optional<std::string> {
    if (key == "/bench.html") return html;
    return std::nullopt;
  };
  config.admission = [](const webview::AdmissionRequest&) { return true; };
  return config;
}

// The one window: "main" on the page, with an exit code of 124 once
// `limit_seconds` have passed, so a page that never reports cannot hang the
// run.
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
