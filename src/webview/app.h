#pragma once
// The webview layer: one application on the GTK main loop, windows by label
// with one WebKit view each, the local page scheme, the page API script, the
// invoke transport, managed state, events and the two thread pools. It knows
// nothing of Tovra's commands: the admission check, the router and the set-up
// step are handed in through AppConfig.
//
// Threads: every GTK and WebKit call happens on the main loop's thread. Other
// threads reach windows through Window's methods (which marshal to the main
// thread themselves) or through run_on_main / call_on_main.

#include <any>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <variant>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace tovra::webview {

class App;
class Window;

// Framework texts, in one place.
inline constexpr std::string_view NOT_FOUND_TEXT = "Command {} not found";
inline constexpr std::string_view NOT_ALLOWED_TEXT = "Command {} not allowed by ACL";
inline constexpr std::string_view NOT_AVAILABLE_TEXT = "Command {} is not available in this shell";
std::string fill(std::string_view format, std::string_view a);
std::string fill(std::string_view format, std::string_view a, std::string_view b);
std::string fill(std::string_view format, std::string_view a, std::string_view b,
                 std::string_view c);

// Where the calling page lives: Local when its current address is on the
// local page scheme (tovra://localhost/...), else Remote with that address.
struct Origin {
  bool local = false;
  std::string url;  // the page's current address (also set for Local)
};

// One admission question: command key, calling window label, page origin.
struct AdmissionRequest {
  std::string_view command;
  std::string_view window_label;
  std::string_view webview_label;
  const Origin& origin;
};

// The answer channel of one invoke. Thread-safe; the first answer wins and
// every later one is dropped (and asserted in debug builds). If a Responder is
// destroyed unanswered, the page's promise is rejected with
// "command {} was dropped without an answer" so that no promise hangs.
class Responder {
 public:
  virtual ~Responder() = default;
  virtual void resolve(Json value) = 0;
  // Resolves with the value whose JSON text (as dump() writes it) is given:
  // a large answer written directly as text. The page's channel carries the
  // text as it is; by default it is read back into a value.
  virtual void resolve_json(std::string json);
  virtual void reject(std::string text) = 0;
  bool answered() const { return answered_.load(); }

 protected:
  bool claim() { return !answered_.exchange(true); }

 private:
  std::atomic<bool> answered_{false};
};

// Payload of an invoke: a JSON value (the arguments object) or raw bytes,
// which is what the page sends when args is an ArrayBuffer or typed array.
using Payload = std::variant<Json, std::vector<std::uint8_t>>;

// One admitted invoke as the router receives it.
struct Invoke {
  std::string command;
  Payload payload;
  std::string window_label;
  Origin origin;
  std::shared_ptr<Responder> responder;
  // The arguments with their lone surrogates kept in their three-byte form
  // (common/lone_surrogates.h), set only when the page's arguments held one;
  // payload has U+FFFD in their place, as every reader but the path readers
  // takes them.
  std::shared_ptr<const Json> exact_args = nullptr;
};

// The command context: what a handler may take (arguments, managed state,
// the calling window, the application). Readers give the framework's exact
// error texts, already wrapped as "invalid args `{key}` for command `{cmd}`: ...".
class CommandContext {
 public:
  CommandContext(App& app, Invoke invoke);

  App& app() const { return *app_; }
  const std::string& command() const { return invoke_.command; }
  const Payload& payload() const { return invoke_.payload; }
  const Origin& origin() const { return invoke_.origin; }
  const std::string& window_label() const { return invoke_.window_label; }
  // The calling window; null when it has gone meanwhile.
  std::shared_ptr<Window> window() const;

  // Required readers: missing key -> "command {} missing required key {}";
  // JSON null goes on to conversion and fails there.
  Result<std::string> string(std::string_view key) const;
  // The same string without a copy: a view into the payload, valid while
  // this context lives.
  Result<std::string_view> text(std::string_view key) const;
  Result<bool> boolean(std::string_view key) const;
  Result<double> f64(std::string_view key) const;
  Result<float> f32(std::string_view key) const;
  Result<std::uint16_t> u16(std::string_view key) const;
  Result<std::uint32_t> u32(std::string_view key) const;
  Result<std::uint64_t> u64(std::string_view key) const;
  Result<std::size_t> usize(std::string_view key) const;
  Result<std::vector<std::string>> strings(std::string_view key) const;
  // Optional readers: a missing key and JSON null both give nullopt.
  Result<std::optional<std::string>> opt_string(std::string_view key) const;
  Result<std::optional<bool>> opt_boolean(std::string_view key) const;
  Result<std::optional<double>> opt_f64(std::string_view key) const;
  Result<std::optional<float>> opt_f32(std::string_view key) const;
  Result<std::optional<std::uint16_t>> opt_u16(std::string_view key) const;
  Result<std::optional<std::uint32_t>> opt_u32(std::string_view key) const;
  Result<std::optional<std::uint64_t>> opt_u64(std::string_view key) const;
  Result<std::optional<std::size_t>> opt_usize(std::string_view key) const;
  Result<std::optional<std::vector<std::string>>> opt_strings(std::string_view key) const;
  // Readers of file paths, which the page names as the answers that list
  // files wrote them: as string() and strings(), except that a lone surrogate
  // U+DC80..U+DCFF stands for the byte 0x80..0xFF of a name that is not UTF-8
  // (any other lone surrogate reads as U+FFFD).
  Result<std::string> path(std::string_view key) const;
  Result<std::vector<std::string>> paths(std::string_view key) const;

  // Managed state by type; `field` is the parameter name that goes into the
  // error text ("state" or "slot").
  template <class T>
  Result<std::shared_ptr<T>> state(std::string_view field) const;

  // Answer once. An Error result rejects with its text.
  void resolve(Json value) const { invoke_.responder->resolve(std::move(value)); }
  void reject(std::string text) const { invoke_.responder->reject(std::move(text)); }
  void answer(Result<Json> r) const;
  // The same for a value given as its JSON text.
  void answer_json(Result<std::string> r) const;
  const std::shared_ptr<Responder>& responder() const { return invoke_.responder; }

  // Runs body; an exception escaping it becomes this command's error text
  // (its what()) and one log line. The transport already does this around the
  // router; async bodies on the pools use it themselves.
  void guard(const std::function<void()>& body) const;

 private:
  Error invalid_args(std::string_view key, std::string_view inner) const;
  Result<const Json*> lookup(std::string_view key, bool exact = false) const;
  template <class T, class Convert>
  Result<T> required(std::string_view key, Convert convert, bool exact = false) const;
  template <class T, class Convert>
  Result<std::optional<T>> optional(std::string_view key, Convert convert) const;

  App* app_;
  Invoke invoke_;
};

// The router hands admitted, non-plugin invokes to the system's dispatcher.
// It returns false when no name matches; the layer then rejects the promise
// with "Command {} not found".
using Router = std::function<bool(App&, Invoke&&)>;
using Admission = std::function<bool(const AdmissionRequest&)>;
using AssetLookup = std::function<std::optional<std::string>(std::string_view key)>;
using SetupStep = std::function<Result<void>(App&)>;

struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 4 bytes, RGBA
};

struct AppConfig {
  std::string identifier;            // "io.tovra.desktop.vantu": program class and WM class
  std::string program_name;          // "Tovra-vantu"
  AssetLookup assets;                // served on tovra://localhost/<key>
  Admission admission;               // checked on every invoke before anything else
  Router router;                     // the dispatcher
  SetupStep setup;                   // run once on the main thread before the loop
  RgbaImage default_icon;            // for windows whose options name no icon
  std::size_t worker_threads = 0;    // 0: number of cores, at least 2
  std::size_t blocking_threads = 0;  // 0: 64
  // A batch of events that a page has not run this long after it was sent
  // counts as lost: its shares of a pace are given back (see EventPace).
  std::chrono::milliseconds event_batch_deadline{30000};
  // Languages the pages see as the browser's (navigator.language), best first;
  // empty keeps the engine's own choice from the locale.
  std::vector<std::string> preferred_languages;
};

// A bound on what a group of producers has handed to the pages and the
// pages have not run yet, in bytes and in events. A producer waits for room
// before it makes more, so a page that runs its events slowly holds it up
// instead of letting its output fill memory, and the page's answers (which
// never overtake an event emitted before them) wait behind no more than
// this. Thread-safe.
class EventPace {
 public:
  EventPace(std::size_t max_bytes, std::size_t max_events);
  EventPace(const EventPace&) = delete;
  EventPace& operator=(const EventPace&) = delete;

  // Waits until both counts are below their bounds, or stop (when given)
  // says true. Producers that pass together may go over by one event each.
  void wait_for_room(const std::function<bool()>& stop = {});
  // Wakes every waiting producer to ask its stop again.
  void wake_all();
  std::size_t bytes_in_flight() const;
  std::size_t events_in_flight() const;

  // One emitted piece: its bytes and one event, taken when it is made. The
  // bytes come back when the share goes: when every page the piece went to
  // has run it, or it was dropped (the page's document went away, its
  // process died, the page did not run it in time, or nothing listened).
  // Its event comes back then too, or as soon as the layer has placed the
  // piece in the windows' batches (placed()): an event it started there
  // counts on its own, and a piece that joined one counts no more.
  class Share {
   public:
    Share(std::shared_ptr<EventPace> pace, std::size_t bytes);
    ~Share();
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;
    // One more event of this pace in flight until the returned hold goes:
    // the layer takes one for every event a piece starts in a batch.
    std::shared_ptr<void> hold_event() const;
    void placed();

   private:
    std::shared_ptr<EventPace> pace_;
    std::size_t bytes_;
    std::atomic<bool> event_held_{true};
  };

 private:
  void take(std::size_t bytes, std::size_t events);
  void give(std::size_t bytes, std::size_t events);

  const std::size_t max_bytes_;
  const std::size_t max_events_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::size_t bytes_ = 0;
  std::size_t events_ = 0;
};

// One event of a producer that paces itself.
struct PacedEvent {
  std::string payload_json;  // as dump() writes it
  // The pieces of one stream (a terminal's output): a piece whose stream has
  // an event of the same name still waiting for a window's next batch joins
  // that event instead of starting one. The text payload_json[text_begin,
  // text_end) is the piece's part of a JSON string (its inside, without the
  // quotes); joining appends it to the waiting event's text, whose payload
  // keeps everything else. So the event's string is the pieces' strings in
  // order, and a page gets at most one event per stream and batch. The
  // pieces of a key share the rest of their payload, and a stream keeps to
  // one event name: a piece that joins moves ahead of the events queued
  // after the one it joins. An empty key never joins.
  std::string merge_key;
  std::size_t text_begin = 0;
  std::size_t text_end = 0;
  std::shared_ptr<EventPace::Share> share;  // may be null: not paced
};

// Window settings; sizes are logical pixels.
struct WindowOptions {
  std::string label;
  std::string url;  // an external address, or "tovra://localhost/<key>"
  std::string title;
  double width = 800;
  double height = 600;
  std::optional<double> min_width;
  std::optional<double> min_height;
  bool resizable = true;
  bool decorations = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool center = false;
  bool maximized = false;
  bool visible = true;
  bool focused = true;
  // The framework's own file-drop handling: files dragged in from other
  // programs stop at the window. WebKit's drag and drop (HTML5 events for
  // in-page drags and for drops from outside) stays either way.
  bool drag_drop = true;
  std::optional<std::array<std::uint8_t, 4>> background;  // window and webview, RGBA
  std::string init_script;              // runs at document start, before the page's scripts
  bool init_script_all_frames = false;  // false: top frame only
  // The window tells its on_painted handlers when each document it shows has
  // painted (see Window::on_painted).
  bool report_paint = false;
};

// Why a top-level load of a window failed, as WebKit reports it.
struct LoadFailure {
  std::string failing_uri;
  std::string domain;  // GError domain as a string ("WebKitNetworkError", "g-io-error-quark", ...)
  int code = 0;
  std::string message;
};

// A window holding exactly one WebKit view. Methods may be called from any
// thread: off the main thread they wait for the main loop to run them. After
// the window has closed they answer Error{"window closed"}.
class Window : public std::enable_shared_from_this<Window> {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;

  virtual Result<void> show() = 0;
  virtual Result<void> hide() = 0;
  virtual Result<void> focus() = 0;
  virtual Result<void> close() = 0;
  virtual Result<void> set_title(const std::string& title) = 0;
  virtual Result<void> set_size(double width, double height) = 0;  // logical inner size
  virtual Result<void> center() = 0;
  virtual Result<void> maximize() = 0;
  virtual Result<void> unmaximize() = 0;
  virtual Result<void> minimize() = 0;
  virtual Result<void> set_fullscreen(bool on) = 0;
  virtual Result<void> set_always_on_top(bool on) = 0;
  virtual Result<void> set_decorations(bool on) = 0;
  virtual Result<bool> is_visible() = 0;
  virtual Result<bool> is_maximized() = 0;
  virtual Result<bool> is_fullscreen() = 0;

  // The address of the page the view currently shows.
  virtual Result<std::string> current_url() = 0;
  virtual Result<void> navigate(const std::string& url) = 0;
  // Shows html as if loaded from content_uri (for the offline page: about:blank).
  virtual Result<void> load_alternate_html(const std::string& html, const std::string& content_uri,
                                           const std::string& base_uri) = 0;
  // Removes cookies, storage and caches of the view's data manager; waits for it.
  virtual Result<void> clear_browsing_data() = 0;
  // Runs script in the page's top frame (tests and diagnostics).
  virtual Result<void> eval(const std::string& script) = 0;
  // Ends the view's page process, whatever state it is in (stopped, hung,
  // never started), and loads the view's address again in a new one.
  virtual Result<void> restart_page() = 0;

  // Called on the main thread for every failed top-level navigation. The
  // handler returns true when it has dealt with the failure (for example by
  // loading its own page): WebKit's built-in error page is then suppressed.
  // Handlers add up; the failure counts as handled when any returns true.
  virtual void on_load_failed(std::function<bool(Window&, const LoadFailure&)> handler) = 0;
  // Called on the main thread whenever the window gains the keyboard focus.
  virtual void on_focus_in(std::function<void(Window&)> handler) = 0;
  // Called on the main thread when a top-level load finishes.
  virtual void on_load_finished(std::function<void(Window&, const std::string& uri)> handler) = 0;
  // Windows built with report_paint: called on the main thread once per
  // document, when it has painted: the page process has rendered the frame
  // after the document's load event and drawn the next one (its second
  // animation frame after the load), and the view has been drawn on the
  // screen after that.
  virtual void on_painted(std::function<void(Window&)> handler) = 0;
  // Called on the main thread once, when the window has been destroyed.
  virtual void on_closed(std::function<void(Window&)> handler) = 0;
};

class App {
 public:
  explicit App(AppConfig config);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Whether the window system started: the display's error text otherwise.
  Result<void> started() const;
  // Runs set-up, then the main loop until the last window closes or exit()
  // is called. Returns the exit code. Call once, on the process's first thread.
  int run();
  // Asks the loop to end with code; safe from any thread. Once the loop has
  // ended, the code still becomes run()'s answer if run() has not returned
  // yet; it never ends the process itself.
  void exit(int code);

  // Queue fn on the main loop (fire and forget); safe from any thread; does
  // nothing once the loop has ended. From the main thread fn still runs later.
  void run_on_main(std::function<void()> fn);
  // Runs fn on the main loop and waits for it (directly when already there).
  // Returns false when the loop has ended and fn did not run.
  bool call_on_main(const std::function<void()>& fn);
  bool on_main_thread() const;

  // Windows by label; create on the main thread or through call_on_main.
  Result<std::shared_ptr<Window>> create_window(const WindowOptions& options);
  std::shared_ptr<Window> window(std::string_view label);
  std::vector<std::string> window_labels();

  // Sends an event to every page listening to `name` through
  // __TOVRA__.event.listen. Thread-safe; keeps each emitter's order.
  void emit(std::string_view name, const Json& payload);
  // The same with a payload that keeps its declared field order.
  void emit(std::string_view name, const OrderedJson& payload);
  // The same for a producer that paces itself by the pages (see EventPace
  // and PacedEvent): its share is held until every page the event went to
  // has run its listeners, or the event was dropped.
  void emit_paced(std::string_view name, PacedEvent event);
  // Sends an event to the pages of one window only.
  void emit_to(std::string_view label, std::string_view name, const Json& payload);

  // Async runtime: a fixed worker pool for command bodies and a separate
  // blocking pool for work that waits (network, vault, child processes).
  void spawn(std::function<void()> fn);
  void spawn_blocking(std::function<void()> fn);

  // Managed state: one record per type, registered during set-up.
  template <class T>
  void manage(std::shared_ptr<T> record) {
    std::lock_guard lock(state_mu_);
    state_.emplace(std::type_index(typeid(T)), std::move(record));
  }
  template <class T>
  std::shared_ptr<T> try_state() const {
    std::lock_guard lock(state_mu_);
    auto it = state_.find(std::type_index(typeid(T)));
    if (it == state_.end()) return nullptr;
    return std::any_cast<std::shared_ptr<T>>(it->second);
  }

  const AppConfig& config() const { return config_; }
  // The per-run invoke key (32 hex digits) known only to the page API script.
  const std::string& invoke_key() const;

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  void emit_text(std::string_view name, PacedEvent event);

  AppConfig config_;
  mutable std::mutex state_mu_;
  std::unordered_map<std::type_index, std::any> state_;
  std::unique_ptr<Impl> impl_;
};

template <class T>
Result<std::shared_ptr<T>> CommandContext::state(std::string_view field) const {
  if (auto s = app_->template try_state<T>()) return s;
  return err(fill(
      "state not managed for field `{}` on command `{}`. You must call `.manage()` before using "
      "this command",
      field, invoke_.command));
}

// Fatal stop for a broken internal invariant.
[[noreturn]] void fatal(std::string_view message);

}  // namespace tovra::webview
