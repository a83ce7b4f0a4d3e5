// The application: its lifecycle (GTK and the web context, the main loop,
// set-up and exit), the window registry and the pools. The invoke transport
// is in transport.cpp, the event plugin and event delivery in events.cpp.

#include <cstdio>
#include <exception>
#include <thread>

#include "common/text.h"
#include "webview/internal.h"

namespace tovra::webview {

void log_line(const std::string& line) { std::fprintf(stderr, "webview: %s\n", line.c_str()); }

namespace {

// GTK's own words for it, with the display that was asked for.
std::string no_display_text() {
  const char* name = gdk_get_display_arg_name();
  if (!name || !*name) name = g_getenv("DISPLAY");
  return name && *name ? std::string("cannot open display: ") + name : "cannot open display";
}

// The web context. Website data lives in the program's own folders,
// $XDG_DATA_HOME/<identifier> and $XDG_CACHE_HOME/<identifier>, and cookies
// with it in an SQLite store there, so the panel's sign-in outlives a
// restart; clearing the browsing data clears the store too. Without an
// identifier the engine's defaults stay and cookies are kept in memory.
// Folders that do not exist yet are made private (0700), as the XDG base
// directory rules ask: the store holds the user's sign-in.
WebKitWebContext* make_web_context(const std::string& identifier) {
  if (identifier.empty()) return webkit_web_context_new();
  gchar* data = g_build_filename(g_get_user_data_dir(), identifier.c_str(), nullptr);
  gchar* cache = g_build_filename(g_get_user_cache_dir(), identifier.c_str(), nullptr);
  // A folder that cannot be made is the engine's to report when it writes.
  (void)g_mkdir_with_parents(data, 0700);
  (void)g_mkdir_with_parents(cache, 0700);
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data, "base-cache-directory", cache, nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  gchar* cookies = g_build_filename(data, "cookies.sqlite", nullptr);
  webkit_cookie_manager_set_persistent_storage(
      webkit_website_data_manager_get_cookie_manager(manager), cookies,
      WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  g_free(cookies);
  g_object_unref(manager);
  g_free(cache);
  g_free(data);
  return context;
}

}  // namespace

// App::Impl

App::Impl::Impl(App& a, const AppConfig& config) : app(a), queue(std::make_shared<MainQueue>()) {
  invoke_key = make_invoke_key();
  page_api_script = page_api_script_with_key(invoke_key);

  if (!config.identifier.empty()) {
    g_set_prgname(config.identifier.c_str());
    gdk_set_program_class(config.identifier.c_str());
  }
  // GLib allows one application name per process.
  static std::once_flag named;
  if (!config.program_name.empty()) {
    std::call_once(named, [&] { g_set_application_name(config.program_name.c_str()); });
  }
  queue->set_flush([this] { flush_events(); });
  queue->set_send_events([this] { send_events_now(); });
  gtk_ok = gtk_init_check(nullptr, nullptr) != FALSE;
  loop = g_main_loop_new(nullptr, FALSE);

  if (gtk_ok) {
    context = make_web_context(config.identifier);
    register_local_scheme(context, &config.assets);
    if (!config.preferred_languages.empty()) {
      std::vector<const char*> langs;
      for (const auto& l : config.preferred_languages) langs.push_back(l.c_str());
      langs.push_back(nullptr);
      webkit_web_context_set_preferred_languages(context, langs.data());
    }
    const RgbaImage& icon = config.default_icon;
    if (icon.width > 0 && icon.height > 0 &&
        icon.pixels.size() ==
            static_cast<std::size_t>(icon.width) * static_cast<std::size_t>(icon.height) * 4) {
      GBytes* bytes = g_bytes_new(icon.pixels.data(), icon.pixels.size());
      GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                                    icon.height, icon.width * 4);
      gtk_window_set_default_icon(pixbuf);
      g_object_unref(pixbuf);
      g_bytes_unref(bytes);
    }
  }

  std::size_t cores = std::thread::hardware_concurrency();
  std::size_t worker_count = config.worker_threads ? config.worker_threads : cores;
  if (worker_count < 2) worker_count = 2;
  std::size_t blocking_max = config.blocking_threads ? config.blocking_threads : 64;
  workers = std::make_unique<ThreadPool>("worker", worker_count, worker_count);
  blocking = std::make_unique<ThreadPool>("blocking", 0, blocking_max);
}

void App::Impl::shutdown() {
  queue->end();
  workers->stop();
  blocking->stop();
}

App::Impl::~Impl() {
  shutdown();
  destroy_all_windows();
  if (head_function) g_object_unref(head_function);
  if (head_context) g_object_unref(head_context);
  if (context) g_object_unref(context);
  g_main_loop_unref(loop);
}

void App::Impl::assert_main_thread() const {
  if (!queue->on_main_thread()) fatal("a GTK call was made off the main thread");
}

std::vector<std::shared_ptr<WindowImpl>> App::Impl::window_list() {
  std::lock_guard lock(windows_mu);
  std::vector<std::shared_ptr<WindowImpl>> out;
  for (auto& [label, w] : windows) out.push_back(w);
  return out;
}

void App::Impl::destroy_all_windows() {
  for (auto& w : window_list()) w->destroy_now();
}

Result<std::shared_ptr<Window>> App::Impl::create_window(const WindowOptions& options) {
  assert_main_thread();
  if (!gtk_ok) return err(no_display_text());
  if (options.label.empty()) return err("a window label must not be empty");
  {
    std::lock_guard lock(windows_mu);
    if (windows.count(options.label))
      return err("a window with label `" + options.label + "` already exists");
  }
  auto window = std::make_shared<WindowImpl>(*this, options);
  {
    std::lock_guard lock(windows_mu);
    windows.emplace(options.label, window);
  }
  window->build(options);
  return std::static_pointer_cast<Window>(window);
}

void App::Impl::window_destroyed(WindowImpl& window) {
  bool empty = false;
  {
    std::lock_guard lock(windows_mu);
    auto it = windows.find(window.label());
    if (it != windows.end() && it->second.get() == &window) windows.erase(it);
    empty = windows.empty();
  }
  if (empty && running) g_main_loop_quit(loop);
}

// App

App::App(AppConfig config)
    : config_(std::move(config)), impl_(std::make_unique<Impl>(*this, config_)) {}

// The pools are joined while impl_ is still set: a task that is running may
// still use the App (its calls then find the loop ended).
App::~App() { impl_->shutdown(); }

Result<void> App::started() const {
  if (!impl_->gtk_ok) return err(no_display_text());
  return {};
}

int App::run() {
  if (!impl_->gtk_ok) {
    std::fprintf(stderr, "Failed to setup app: %s\n", no_display_text().c_str());
    impl_->queue->end();
    return 1;
  }
  if (config_.setup) {
    Result<void> r;
    try {
      r = config_.setup(*this);
    } catch (const std::exception& e) {
      r = err(e.what());
    }
    if (!r) {
      std::fprintf(stderr, "Failed to setup app: %s\n", r.error().c_str());
      impl_->queue->end();
      return 1;
    }
  }
  if (!impl_->exit_requested) {
    impl_->running = true;
    g_main_loop_run(impl_->loop);
    impl_->running = false;
  }
  impl_->queue->end();
  return impl_->exit_code.load();
}

void App::exit(int code) {
  impl_->exit_code = code;
  impl_->exit_requested = true;
  // The idle source catches an exit asked for just before the loop starts.
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer loop) {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      g_main_loop_ref(impl_->loop),
      [](gpointer loop) { g_main_loop_unref(static_cast<GMainLoop*>(loop)); });
  g_main_loop_quit(impl_->loop);
}

void App::run_on_main(std::function<void()> fn) { (void)impl_->queue->post(std::move(fn)); }

bool App::call_on_main(const std::function<void()>& fn) { return impl_->queue->call(fn); }

bool App::on_main_thread() const { return impl_->queue->on_main_thread(); }

Result<std::shared_ptr<Window>> App::create_window(const WindowOptions& options) {
  if (on_main_thread()) return impl_->create_window(options);
  std::optional<Result<std::shared_ptr<Window>>> out;
  if (!call_on_main([&] { out.emplace(impl_->create_window(options)); }) || !out) {
    return err("the main loop has ended");
  }
  return std::move(*out);
}

std::shared_ptr<Window> App::window(std::string_view label) {
  std::lock_guard lock(impl_->windows_mu);
  auto it = impl_->windows.find(label);
  if (it == impl_->windows.end() || it->second->closed()) return nullptr;
  return it->second;
}

std::vector<std::string> App::window_labels() {
  std::lock_guard lock(impl_->windows_mu);
  std::vector<std::string> out;
  for (auto& [label, w] : impl_->windows) out.push_back(label);
  return out;
}

void App::spawn(std::function<void()> fn) { (void)impl_->workers->submit(std::move(fn)); }

void App::spawn_blocking(std::function<void()> fn) { (void)impl_->blocking->submit(std::move(fn)); }

const std::string& App::invoke_key() const { return impl_->invoke_key; }

}  // namespace tovra::webview
