#pragma once
// Internals of the webview layer shared by its source files. Main thread only
// unless a member says otherwise.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "webview/app.h"
#include "webview/main_queue.h"
#include "webview/pool.h"

namespace tovra::webview {

class WindowImpl;
class ReplyResponder;

// What one window's pages have asked and not yet been answered: the calls
// and the length of their messages (UTF-16 units, as the engine counts). A
// call is refused once it would take the window past either limit; a window
// with nothing in flight may always send one call, however long. Taken on
// the main thread, given back from any thread as the answers go out.
struct CallLoad {
  static constexpr std::size_t MAX_CALLS = 1024;
  static constexpr std::size_t MAX_UNITS = std::size_t{64} << 20;
  std::atomic<std::size_t> calls{0};
  std::atomic<std::size_t> units{0};

  bool take(std::size_t length) {
    const std::size_t held = units.load();
    if (calls.load() >= MAX_CALLS || (held > 0 && length > MAX_UNITS - std::min(held, MAX_UNITS))) {
      return false;
    }
    calls.fetch_add(1);
    units.fetch_add(length);
    return true;
  }
  void give_back(std::size_t length) {
    units.fetch_sub(length);
    calls.fetch_sub(1);
  }
};

struct App::Impl {
  Impl(App& app, const AppConfig& config);
  ~Impl();
  // Ends the queue (releasing every waiter) and joins both pools.
  void shutdown();

  App& app;
  std::shared_ptr<MainQueue> queue;  // any thread
  bool gtk_ok = false;
  std::string invoke_key;
  std::string page_api_script;  // with the key filled in
  WebKitWebContext* context = nullptr;
  GMainLoop* loop = nullptr;
  std::atomic<bool> running{false};
  std::atomic<bool> exit_requested{false};
  std::atomic<int> exit_code{0};
  std::unique_ptr<ThreadPool> workers;   // any thread
  std::unique_ptr<ThreadPool> blocking;  // any thread

  std::mutex windows_mu;  // guards windows; any thread may look up
  std::map<std::string, std::shared_ptr<WindowImpl>, std::less<>> windows;

  void assert_main_thread() const;
  void ensure_context();
  Result<std::shared_ptr<Window>> create_window(const WindowOptions& options);
  void window_destroyed(WindowImpl& window);
  void destroy_all_windows();
  std::vector<std::shared_ptr<WindowImpl>> window_list();

  // Transport entry point (transport.cpp): one script message from a
  // window's view, read, admitted and routed.
  void handle_message(WindowImpl& window, JSCValue* value, WebKitScriptMessageReply* reply);
  void handle_text_message(WindowImpl& window, JSCValue* value, std::string_view head,
                           WebKitScriptMessageReply* reply);
  void handle_object_message(WindowImpl& window, JSCValue* value, WebKitScriptMessageReply* reply);
  // The admission check and the window's load, both decided on the name,
  // before anything else of the message is read: on refusal the page has
  // its answer and the call ends here.
  std::shared_ptr<ReplyResponder> admit(WindowImpl& window, Invoke& invoke, std::size_t length,
                                        WebKitScriptMessageReply* reply, JSCContext* context);
  void route(WindowImpl& window, Invoke invoke);
  // The head of a message (see transport.cpp), made by a function of the
  // engine's context that the messages come in; null for an object message.
  JSCValue* message_head(JSCValue* value);
  JSCContext* head_context = nullptr;  // owned, with head_function
  JSCValue* head_function = nullptr;
  // The event plugin and event delivery (events.cpp).
  void run_core_plugin(Invoke invoke);
  // Delivers an event to the listening pages of one window (label) or all.
  // The calls wait in each window until flush_events; the event's share is
  // released once every page it went to has run it (at once when none
  // listens).
  void deliver_event(const std::string* label, const std::string& name, PacedEvent event);
  void flush_events();
  // Sends every window's waiting events, busy page or not.
  void send_events_now();
  // Windows whose batch holds events; a window whose page is busy stays
  // listed until its batch has gone.
  std::vector<std::shared_ptr<WindowImpl>> events_waiting;
};

// One line on standard error with the layer's prefix.
void log_line(const std::string& line);

// The per-run invoke key: 128 random bits as hex. The page API script with
// that key filled in; the key then lives only in the script's closure.
std::string make_invoke_key();
std::string page_api_script_with_key(std::string_view key);

// The answer channel of one page invoke: holds WebKit's reply and answers it
// on the main thread, whatever thread resolves or rejects.
class ReplyResponder final : public Responder {
 public:
  // load: the window's share that this call holds, length units of it;
  // given back with the answer.
  ReplyResponder(std::shared_ptr<MainQueue> queue, std::string command,
                 WebKitScriptMessageReply* reply, JSCContext* context,
                 std::shared_ptr<CallLoad> load, std::size_t length);
  ~ReplyResponder() override;
  // Answers a call that never had a responder (a refusal), in the same way.
  static void answer_now(MainQueue& queue, WebKitScriptMessageReply* reply, JSCContext* context,
                         bool ok, std::string_view text);
  void resolve(Json value) override;
  void resolve_json(std::string json) override;
  void reject(std::string text) override;

 private:
  struct Channel;  // the WebKit references, released on the main thread
  // True for the first answer; a later one is logged and dropped.
  bool claim_once();
  void send(std::unique_ptr<Channel> channel, bool ok, std::string text);
  std::unique_ptr<Channel> take_channel();

  std::shared_ptr<MainQueue> queue_;
  std::string command_;
  std::shared_ptr<CallLoad> load_;
  std::size_t length_;
  std::mutex mu_;
  std::unique_ptr<Channel> channel_;
};

class WindowImpl final : public Window {
 public:
  WindowImpl(App::Impl& app, const WindowOptions& options);
  ~WindowImpl() override;

  // Builds the GTK window and the view. Main thread.
  void build(const WindowOptions& options);

  const std::string& label() const override { return label_; }
  Result<void> show() override;
  Result<void> hide() override;
  Result<void> focus() override;
  Result<void> close() override;
  Result<void> set_title(const std::string& title) override;
  Result<void> set_size(double width, double height) override;
  Result<void> center() override;
  Result<void> maximize() override;
  Result<void> unmaximize() override;
  Result<void> minimize() override;
  Result<void> set_fullscreen(bool on) override;
  Result<void> set_always_on_top(bool on) override;
  Result<void> set_decorations(bool on) override;
  Result<bool> is_visible() override;
  Result<bool> is_maximized() override;
  Result<bool> is_fullscreen() override;
  Result<std::string> current_url() override;
  Result<void> navigate(const std::string& url) override;
  Result<void> load_alternate_html(const std::string& html, const std::string& content_uri,
                                   const std::string& base_uri) override;
  Result<void> clear_browsing_data() override;
  Result<void> eval(const std::string& script) override;
  Result<void> restart_page() override;
  void on_load_failed(std::function<bool(Window&, const LoadFailure&)> handler) override;
  void on_focus_in(std::function<void(Window&)> handler) override;
  void on_load_finished(std::function<void(Window&, const std::string& uri)> handler) override;
  void on_closed(std::function<void(Window&)> handler) override;
  void on_painted(std::function<void(Window&)> handler) override;

  // Main thread.
  bool closed() const { return closed_.load(); }
  WebKitWebView* view() const { return view_; }
  // The address of the document that is running now: unlike the view's uri
  // property it does not move to a new address before that load commits.
  const std::string& committed_uri() const { return committed_uri_; }
  // The calls this window's pages have in flight. Any thread.
  const std::shared_ptr<CallLoad>& load() const { return load_; }
  // Runs a script in the page, after the event calls still waiting.
  void run_script(const std::string& script);
  // Adds one event to the page's next batch, or joins it to the waiting
  // event of its stream (see PacedEvent); true when the batch was empty.
  // The share, if any, is held until the page has run the batch.
  bool queue_event(const std::string& name_json, const PacedEvent& event);
  // Sends the waiting events as one batch, unless the page is still busy
  // with earlier batches: then they go when it is done with one.
  void flush_events();
  // Sends the waiting events as one batch, busy page or not.
  void send_event_batch();
  bool has_events() const { return !event_waiting_.empty(); }
  // The event plugin's listen and unlisten. doc is the token that the page
  // API made for its document; batches carry it and the page API runs only
  // those made for its own document. A listen for another document than
  // the one events go to now starts again with it.
  void listen(const std::string& name, std::uint64_t id, const std::string& doc);
  void unlisten(const std::string& name, std::uint64_t id, const std::string* doc);
  // A new document has committed: the old one's listeners, and the events
  // waiting or in flight for it, go; their shares are given back.
  void events_for_new_document();
  // Drops the events waiting and in flight (their shares are given back);
  // callbacks of batches already sent are then ignored.
  void drop_events();
  void destroy_now();

  // Event names this page listens to, with the page-side handler ids.
  std::map<std::string, std::set<std::uint64_t>, std::less<>> listeners;

 private:
  template <class T, class F>
  Result<T> on_main(F&& body);
  void apply_size_limits();
  void move_view_to_window();
  void destroyed();
  // The address to load the view's page again from: the view's, or the one
  // it was built with when it has none yet.
  std::string address_to_load() const;

  static void on_destroy_cb(GtkWidget*, gpointer self);
  static gboolean on_window_state_cb(GtkWidget*, GdkEventWindowState* event, gpointer self);
  static gboolean on_focus_in_cb(GtkWidget*, GdkEventFocus*, gpointer self);
  static void on_load_changed_cb(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static gboolean on_load_failed_cb(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error,
                                    gpointer self);
  static void on_uri_cb(GObject*, GParamSpec*, gpointer self);
  static void on_web_process_terminated_cb(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                           gpointer self);
  static gboolean on_message_cb(WebKitUserContentManager*, JSCValue* value,
                                WebKitScriptMessageReply* reply, gpointer self);
  static void on_paint_message_cb(WebKitUserContentManager*, gpointer result, gpointer self);
  static gboolean on_view_drawn_cb(GtkWidget*, cairo_t*, gpointer self);

  App::Impl* app_;  // valid while the window is open
  std::shared_ptr<MainQueue> queue_;
  std::string label_;
  std::atomic<bool> closed_{false};
  GtkWidget* window_ = nullptr;
  GtkWidget* offscreen_ = nullptr;  // holds the view of a window not shown yet
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* manager_ = nullptr;
  double min_width_ = 0;
  double min_height_ = 0;
  bool resizable_ = true;
  // The size last asked for and not yet centred on: GTK answers the old size
  // until the window manager has applied a resize.
  std::optional<std::pair<int, int>> requested_size_;
  bool provisional_ = false;
  std::string committed_uri_;
  std::shared_ptr<CallLoad> load_ = std::make_shared<CallLoad>();
  GdkWindowState state_ = GdkWindowState(0);
  std::vector<std::function<bool(Window&, const LoadFailure&)>> load_failed_;
  std::vector<std::function<void(Window&)>> focus_in_;
  std::vector<std::function<void(Window&, const std::string&)>> load_finished_;
  std::vector<std::function<void(Window&)>> closed_handlers_;
  // Events (events.cpp). The next batch: one entry per event, in order.
  struct WaitingEvent {
    std::string call;     // <name as JSON> ',' <payload>
    std::size_t join_at;  // where a joining piece's text goes in call
    std::vector<std::shared_ptr<void>> held;
  };
  // A batch sent and not yet run by the page.
  struct BatchRun {
    std::vector<std::shared_ptr<void>> held;
    guint deadline = 0;  // the timeout source after which it counts as failed
  };
  struct BatchDone;
  static void event_batch_ran(GObject* view, GAsyncResult* result, gpointer data);
  static gboolean event_batch_late(gpointer data);
  void event_batch_done(std::uint64_t serial, bool late);
  std::vector<WaitingEvent> event_waiting_;
  std::map<std::string, std::size_t, std::less<>> event_streams_;  // name, key -> entry
  std::size_t event_waiting_bytes_ = 0;
  std::map<std::uint64_t, BatchRun> event_runs_;  // by serial
  std::uint64_t event_serial_ = 0;
  std::string event_document_;  // the page API's token of the listening document
  // Paint reports: the page's frame message has come (frame_seen_), then the
  // view's next draw makes the document painted (painted_); both start again
  // with every new document.
  bool report_paint_ = false;
  bool frame_seen_ = false;
  bool painted_ = false;
  std::string start_url_;
  std::vector<std::function<void(Window&)>> painted_handlers_;
};

// The CSS colour rgba(r,g,b,a) of straight 8-bit RGBA, alpha as a fraction
// with a '.' whatever the locale: GTK has set LC_NUMERIC from the user's
// locale by the time a window is built, and its CSS parser takes no ','.
std::string css_rgba(const std::array<std::uint8_t, 4>& colour);

// Registers the local page scheme on context, serving assets.
void register_local_scheme(WebKitWebContext* context, const AssetLookup* assets);
// MIME type for an asset key by its extension.
std::string_view mime_type_for(std::string_view key);

}  // namespace tovra::webview
