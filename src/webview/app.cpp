// The application: GTK main loop, window registry, the invoke transport with
// its admission check, the core plugins, events and the pools.

#include <sys/random.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <thread>

#include "common/text.h"
#include "webview/internal.h"
#include "webview/page_api_js.h"

namespace tovra::webview {

namespace {

constexpr std::string_view KEY_PLACEHOLDER = "@TOVRA_INVOKE_KEY@";
constexpr std::string_view LOCAL_PREFIX = "tovra://localhost/";
constexpr std::string_view PLUGIN_PREFIX = "plugin:";
constexpr const char* INVALID_MESSAGE_TEXT = "invalid message";
constexpr std::string_view DROPPED_TEXT = "command {} was dropped without an answer";

std::string make_invoke_key() {
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      fatal("cannot read random bytes for the invoke key: " + text::os_error(errno));
    }
    got += static_cast<std::size_t>(n);
  }
  static const char* HEX = "0123456789abcdef";
  std::string key;
  for (unsigned char b : bytes) {
    key += HEX[b >> 4];
    key += HEX[b & 15];
  }
  return key;
}

// Compares without an early exit, so the time taken says nothing about how
// much of a guessed key was right.
bool same_key(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Property `name` of a message object as a JSCValue (owned), or null.
JSCValue* property(JSCValue* object, const char* name) {
  if (!jsc_value_object_has_property(object, name)) return nullptr;
  return jsc_value_object_get_property(object, name);
}

// A text of the engine, whole: it is taken with its length, since a text may
// hold U+0000, at which a C string would end. Well-formed UTF-8 in practice,
// checked all the same.
std::string engine_text(JSCValue* v) {
  GBytes* bytes = jsc_value_to_string_as_bytes(v);
  if (!bytes) return {};
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  std::string_view view(data ? data : "", data ? size : 0);
  std::string out = text::is_valid_utf8(view) ? std::string(view) : text::to_utf8_lossy(view);
  g_bytes_unref(bytes);
  return out;
}

// The same for a C string the engine made (JSON it wrote, a property name).
std::string engine_text(const char* s) {
  std::string_view v(s);
  return text::is_valid_utf8(v) ? std::string(v) : text::to_utf8_lossy(v);
}

std::optional<std::string> string_property(JSCValue* object, const char* name) {
  JSCValue* v = property(object, name);
  if (!v) return std::nullopt;
  std::optional<std::string> out;
  if (jsc_value_is_string(v)) out = engine_text(v);
  g_object_unref(v);
  return out;
}

// One value as JSON: texts are taken as they are (a chunk of several MiB
// would otherwise be written out as JSON text and read back), anything else
// through the engine's JSON serialisation. nullopt when the value has no JSON
// form (undefined, a function), which JSON leaves out of an object too.
std::optional<Json> json_of(JSCValue* v) {
  if (jsc_value_is_string(v)) return Json(engine_text(v));
  char* json = jsc_value_to_json(v, 0);
  if (!json) return std::nullopt;
  Json out = Json::parse(engine_text(json), nullptr, false);
  g_free(json);
  if (out.is_discarded()) return std::nullopt;
  return out;
}

// The arguments object of an invoke, property by property.
std::optional<Json> args_of(JSCValue* a) {
  if (!jsc_value_is_object(a) || jsc_value_is_array(a) || jsc_value_is_function(a)) {
    return json_of(a);
  }
  if (jsc_value_object_has_property(a, "toJSON")) return json_of(a);
  Json out = Json::object();
  gchar** names = jsc_value_object_enumerate_properties(a);
  for (gchar** n = names; n != nullptr && *n != nullptr; ++n) {
    JSCValue* v = jsc_value_object_get_property(a, *n);
    if (v == nullptr) continue;
    if (auto j = json_of(v)) out[engine_text(*n)] = std::move(*j);
    g_object_unref(v);
  }
  g_strfreev(names);
  return out;
}

// The bytes of a raw payload: the page API sends them base64-encoded (a typed
// array would cross as a plain object of indices).
std::optional<std::vector<std::uint8_t>> bytes_of(JSCValue* v) {
  if (!jsc_value_is_string(v)) return std::nullopt;
  // The page API's base64 holds no U+0000; a text that does is no base64.
  std::string encoded = engine_text(v);
  if (encoded.find('\0') != std::string::npos) return std::nullopt;
  gsize size = 0;
  guchar* data = g_base64_decode(encoded.c_str(), &size);
  std::vector<std::uint8_t> out(data, data + size);
  g_free(data);
  return out;
}

bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!(g_ascii_isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_')) return false;
  }
  return true;
}

void log_line(const std::string& line) { std::fprintf(stderr, "webview: %s\n", line.c_str()); }

}  // namespace

// ReplyResponder

struct ReplyResponder::Channel {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  ~Channel() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
};

ReplyResponder::ReplyResponder(std::shared_ptr<MainQueue> queue, std::string command,
                               WebKitScriptMessageReply* reply, JSCContext* context)
    : queue_(std::move(queue)), command_(std::move(command)) {
  channel_.reset(
      new Channel{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(context))});
}

ReplyResponder::~ReplyResponder() {
  if (claim()) send(take_channel(), false, fill(DROPPED_TEXT, command_));
}

std::unique_ptr<ReplyResponder::Channel> ReplyResponder::take_channel() {
  std::lock_guard lock(mu_);
  return std::move(channel_);
}

void ReplyResponder::resolve(Json value) {
  if (!claim()) {
    log_line("command " + command_ + " was answered twice; the later answer is dropped");
    return;
  }
  send(take_channel(), true, dump(value));
}

void ReplyResponder::reject(std::string text) {
  if (!claim()) {
    log_line("command " + command_ + " was answered twice; the later answer is dropped");
    return;
  }
  send(take_channel(), false, std::move(text));
}

void ReplyResponder::send(std::unique_ptr<Channel> channel, bool ok, std::string text) {
  if (!channel) return;
  auto deliver = [](Channel* c, bool ok, const std::string& text) {
    // A value crosses as its JSON text and the page API parses it: a value
    // built by the engine from JSON would not keep the keys' order. An error
    // crosses as an array holding its text, taken with its length (WebKit's
    // error message is a C string, which would end at a U+0000 of the text).
    GBytes* bytes = g_bytes_new(text.data(), text.size());
    JSCValue* string = jsc_value_new_string_from_bytes(c->context, bytes);
    g_bytes_unref(bytes);
    JSCValue* value = string;
    if (!ok) {
      value = jsc_value_new_array(c->context, JSC_TYPE_VALUE, string, G_TYPE_NONE);
      g_object_unref(string);
    }
    webkit_script_message_reply_return_value(c->reply, value);
    g_object_unref(value);
    delete c;
  };
  if (queue_->on_main_thread()) {
    if (!queue_->ended()) {
      deliver(channel.release(), ok, text);
      return;
    }
  }
  Channel* raw = channel.release();
  // After the loop has ended the WebKit references cannot be released off
  // the main thread any more; the process is ending, so they are left.
  (void)queue_->post([raw, ok, text = std::move(text), deliver] { deliver(raw, ok, text); });
}

// App::Impl

App::Impl::Impl(App& a, const AppConfig& config) : app(a), queue(std::make_shared<MainQueue>()) {
  invoke_key = make_invoke_key();
  page_api_script = std::string(PAGE_API_JS);
  auto at = page_api_script.find(KEY_PLACEHOLDER);
  if (at == std::string::npos) fatal("the page API script has no invoke-key placeholder");
  page_api_script.replace(at, KEY_PLACEHOLDER.size(), invoke_key);

  if (!config.identifier.empty()) {
    g_set_prgname(config.identifier.c_str());
    gdk_set_program_class(config.identifier.c_str());
  }
  // GLib allows one application name per process.
  static std::once_flag named;
  if (!config.program_name.empty()) {
    std::call_once(named, [&] { g_set_application_name(config.program_name.c_str()); });
  }
  gtk_ok = gtk_init_check(nullptr, nullptr) != FALSE;
  loop = g_main_loop_new(nullptr, FALSE);

  if (gtk_ok) {
    context = webkit_web_context_new();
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
  if (!gtk_ok) return err("the display could not be opened");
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

// Transport. Called on the main thread for every message the page posts to
// window.webkit.messageHandlers.tovra; see WindowImpl::build for who can.
void App::Impl::handle_message(WindowImpl& window, JSCValue* value,
                               WebKitScriptMessageReply* reply) {
  if (!jsc_value_is_object(value)) {
    webkit_script_message_reply_return_error_message(reply, INVALID_MESSAGE_TEXT);
    return;
  }
  auto key = string_property(value, "key");
  if (!key || !same_key(*key, invoke_key)) {
    // Not from the page API: no routing, nothing said about why.
    webkit_script_message_reply_return_error_message(reply, INVALID_MESSAGE_TEXT);
    return;
  }
  auto command = string_property(value, "cmd");
  if (!command) {
    webkit_script_message_reply_return_error_message(reply, INVALID_MESSAGE_TEXT);
    return;
  }

  // From here on the responder answers on every path, exactly once.
  auto responder =
      std::make_shared<ReplyResponder>(queue, *command, reply, jsc_value_get_context(value));
  Invoke invoke;
  invoke.command = *command;
  invoke.window_label = window.label();
  invoke.responder = responder;

  if (JSCValue* bytes = property(value, "bytes")) {
    auto data = bytes_of(bytes);
    g_object_unref(bytes);
    if (!data) {
      responder->reject(INVALID_MESSAGE_TEXT);
      return;
    }
    invoke.payload = std::move(*data);
  } else {
    Json args = Json::object();
    if (JSCValue* a = property(value, "args")) {
      std::optional<Json> read;
      if (!jsc_value_is_undefined(a) && !jsc_value_is_null(a)) {
        read = args_of(a);
        if (!read) {
          g_object_unref(a);
          responder->reject(
              fill("invalid args for command `{}`: the arguments are not valid JSON", *command));
          return;
        }
      }
      g_object_unref(a);
      args = read ? std::move(*read) : Json(nullptr);
    }
    invoke.payload = std::move(args);
  }

  const std::string& uri = window.committed_uri();
  invoke.origin.url = uri;
  invoke.origin.local = uri.compare(0, LOCAL_PREFIX.size(), LOCAL_PREFIX) == 0;

  // The admission check comes before anything else looks at the call.
  if (app.config().admission) {
    AdmissionRequest request{invoke.command, invoke.window_label, invoke.window_label,
                             invoke.origin};
    bool admitted = false;
    try {
      admitted = app.config().admission(request);
    } catch (const std::exception& e) {
      log_line("admission check of " + invoke.command + " failed: " + e.what());
    }
    if (!admitted) {
      responder->reject(fill(NOT_ALLOWED_TEXT, invoke.command));
      return;
    }
  }
  route(window, std::move(invoke));
}

void App::Impl::route(WindowImpl& window, Invoke invoke) {
  (void)window;
  auto responder = invoke.responder;
  std::string command = invoke.command;
  if (command.compare(0, PLUGIN_PREFIX.size(), PLUGIN_PREFIX) == 0) {
    try {
      run_core_plugin(std::move(invoke));
    } catch (const std::exception& e) {
      log_line("command " + command + " failed: " + e.what());
      if (!responder->answered()) responder->reject(e.what());
    }
    return;
  }
  bool matched = false;
  if (app.config().router) {
    try {
      matched = app.config().router(app, std::move(invoke));
    } catch (const std::exception& e) {
      log_line("command " + command + " failed: " + e.what());
      if (!responder->answered()) responder->reject(e.what());
      return;
    } catch (...) {
      log_line("command " + command + " failed");
      if (!responder->answered()) responder->reject("command " + command + " failed");
      return;
    }
  }
  if (!matched && !responder->answered()) responder->reject(fill(NOT_FOUND_TEXT, command));
}

// The core plugins. Only "event" is built; every other plugin command says
// it is not available here.
void App::Impl::run_core_plugin(Invoke invoke) {
  std::string command = invoke.command;
  CommandContext ctx(app, std::move(invoke));
  auto window = std::static_pointer_cast<WindowImpl>(ctx.window());
  auto event_name = [&]() -> Result<std::string> {
    auto name = ctx.string("event");
    if (!name) return name;
    if (!valid_event_name(*name)) {
      return err(
          fill("invalid args `event` for command `{}`: event names may hold only alphanumeric "
               "characters, "
               "`-`, `/`, `:` and `_`",
               command));
    }
    return name;
  };
  auto payload = [&]() -> Json {
    const auto& p = ctx.payload();
    if (const Json* j = std::get_if<Json>(&p); j && j->is_object()) {
      auto it = j->find("payload");
      if (it != j->end()) return *it;
    }
    return nullptr;
  };

  if (command == "plugin:event|listen") {
    auto name = event_name();
    if (!name) return ctx.reject(name.error());
    auto id = ctx.u64("handler");
    if (!id) return ctx.reject(id.error());
    if (!window) return ctx.reject("window closed");
    window->listeners[*name].insert(*id);
    return ctx.resolve(*id);
  }
  if (command == "plugin:event|unlisten") {
    auto name = event_name();
    if (!name) return ctx.reject(name.error());
    auto id = ctx.u64("id");
    if (!id) return ctx.reject(id.error());
    if (window) {
      auto it = window->listeners.find(*name);
      if (it != window->listeners.end()) {
        it->second.erase(*id);
        if (it->second.empty()) window->listeners.erase(it);
      }
    }
    return ctx.resolve(nullptr);
  }
  if (command == "plugin:event|emit") {
    auto name = event_name();
    if (!name) return ctx.reject(name.error());
    app.emit(*name, payload());
    return ctx.resolve(nullptr);
  }
  if (command == "plugin:event|emit_to") {
    auto target = ctx.string("target");
    if (!target) return ctx.reject(target.error());
    auto name = event_name();
    if (!name) return ctx.reject(name.error());
    app.emit_to(*target, *name, payload());
    return ctx.resolve(nullptr);
  }
  ctx.reject(fill(NOT_AVAILABLE_TEXT, command));
}

void App::Impl::deliver_event(const std::string* label, const std::string& name,
                              const std::string& payload_json) {
  std::string script;
  for (auto& w : window_list()) {
    if (label && w->label() != *label) continue;
    auto it = w->listeners.find(name);
    if (it == w->listeners.end() || it->second.empty()) continue;
    if (script.empty()) {
      script = "window.__TOVRA_INTERNALS__&&window.__TOVRA_INTERNALS__.dispatch_event(" +
               dump(Json(name)) + "," + payload_json + ");";
    }
    w->run_script(script);
  }
}

// App

App::App(AppConfig config)
    : config_(std::move(config)), impl_(std::make_unique<Impl>(*this, config_)) {}

// The pools are joined while impl_ is still set: a task that is running may
// still use the App (its calls then find the loop ended).
App::~App() { impl_->shutdown(); }

Result<void> App::started() const {
  if (!impl_->gtk_ok) return err("the display could not be opened");
  return {};
}

int App::run() {
  if (!impl_->gtk_ok) {
    std::fprintf(stderr, "Failed to setup app: the display could not be opened\n");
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

void App::emit(std::string_view name, const Json& payload) { emit_text(name, dump(payload)); }

void App::emit(std::string_view name, const OrderedJson& payload) {
  emit_text(name, dump(payload));
}

void App::emit_text(std::string_view name, std::string payload_json) {
  Impl* impl = impl_.get();
  (void)impl->queue->post([impl, name = std::string(name), text = std::move(payload_json)] {
    impl->deliver_event(nullptr, name, text);
  });
}

void App::emit_to(std::string_view label, std::string_view name, const Json& payload) {
  Impl* impl = impl_.get();
  (void)impl->queue->post(
      [impl, label = std::string(label), name = std::string(name), text = dump(payload)] {
        impl->deliver_event(&label, name, text);
      });
}

void App::spawn(std::function<void()> fn) { (void)impl_->workers->submit(std::move(fn)); }

void App::spawn_blocking(std::function<void()> fn) { (void)impl_->blocking->submit(std::move(fn)); }

const std::string& App::invoke_key() const { return impl_->invoke_key; }

}  // namespace tovra::webview
