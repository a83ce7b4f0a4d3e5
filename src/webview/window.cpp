// One window: a GtkWindow holding one WebKitWebView. Options are mapped to
// GTK calls in build(); every method hops to the main thread.

#include <cmath>
#include <cstdio>
#include <tuple>
#include <utility>

#include "common/text.h"
#include "webview/internal.h"

namespace tovra::webview {

namespace {

constexpr const char* CLOSED_TEXT = "window closed";

// Paint reports of a report_paint window: the top frame posts one message to
// this handler at its second animation frame after the load event, so the
// frame after the loaded document has been rendered. The handler only marks
// the document as drawn; it takes no data and answers nothing.
constexpr const char* PAINT_HANDLER = "tovraPaint";
constexpr const char* PAINT_SCRIPT =
    "(()=>{const h=window.webkit.messageHandlers.tovraPaint;"
    "addEventListener('load',()=>requestAnimationFrame(()=>requestAnimationFrame("
    "()=>h.postMessage(''))),{once:true});})();";

GdkRGBA rgba(const std::array<std::uint8_t, 4>& c) {
  return GdkRGBA{c[0] / 255.0, c[1] / 255.0, c[2] / 255.0, c[3] / 255.0};
}

int logical(double v) { return std::max(1, static_cast<int>(std::lround(v))); }

GdkRectangle workarea_for(GtkWidget* window) {
  GdkDisplay* display = gtk_widget_get_display(window);
  GdkMonitor* monitor = nullptr;
  if (GdkWindow* gdk = gtk_widget_get_window(window))
    monitor = gdk_display_get_monitor_at_window(display, gdk);
  if (!monitor) monitor = gdk_display_get_primary_monitor(display);
  if (!monitor) monitor = gdk_display_get_monitor(display, 0);
  GdkRectangle area{0, 0, 1280, 720};
  if (monitor) gdk_monitor_get_workarea(monitor, &area);
  return area;
}

// A drag from another program that carries files (a URI list).
bool is_outside_file_drag(GdkDragContext* context) {
  if (gtk_drag_get_source_widget(context) != nullptr) return false;  // from this program
  for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next) {
    gchar* name = gdk_atom_name(GDK_POINTER_TO_ATOM(t->data));
    const bool uris = g_strcmp0(name, "text/uri-list") == 0;
    g_free(name);
    if (uris) return true;
  }
  return false;
}

gboolean on_outside_file_drag_motion_cb(GtkWidget*, GdkDragContext* context, gint, gint, guint time,
                                        gpointer) {
  if (!is_outside_file_drag(context)) return FALSE;
  gdk_drag_status(context, GdkDragAction(0), time);
  return TRUE;
}

gboolean on_outside_file_drop_cb(GtkWidget*, GdkDragContext* context, gint, gint, guint time,
                                 gpointer) {
  if (!is_outside_file_drag(context)) return FALSE;
  gtk_drag_finish(context, FALSE, FALSE, time);
  return TRUE;
}

}  // namespace

std::string css_rgba(const std::array<std::uint8_t, 4>& c) {
  std::string out = "rgba(";
  for (int i = 0; i < 3; ++i) {
    out += std::to_string(c[i]);
    out += ',';
  }
  out += text::fixed_decimal(c[3] / 255.0, 4);
  out += ')';
  return out;
}

WindowImpl::WindowImpl(App::Impl& app, const WindowOptions& options)
    : app_(&app), queue_(app.queue), label_(options.label) {}

WindowImpl::~WindowImpl() {
  // Every GTK reference is released in destroyed(), on the main thread; the
  // last shared_ptr may go away on any thread.
}

template <class T, class F>
Result<T> WindowImpl::on_main(F&& body) {
  if (queue_->on_main_thread()) {
    if (closed_) return err(CLOSED_TEXT);
    return body();
  }
  std::optional<Result<T>> out;
  bool ran = queue_->call([&] {
    if (closed_) {
      out.emplace(err(CLOSED_TEXT));
    } else {
      out.emplace(body());
    }
  });
  if (!ran || !out) return err(CLOSED_TEXT);
  return std::move(*out);
}

void WindowImpl::build(const WindowOptions& o) {
  App::Impl& app = *app_;
  min_width_ = o.min_width.value_or(0);
  min_height_ = o.min_height.value_or(0);
  resizable_ = o.resizable;

  // Scripts, in order: the page API first, then the window's own script.
  manager_ = webkit_user_content_manager_new();
  WebKitUserScript* api =
      webkit_user_script_new(app.page_api_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager_, api);
  webkit_user_script_unref(api);
  if (!o.init_script.empty()) {
    WebKitUserScript* own =
        webkit_user_script_new(o.init_script.c_str(),
                               o.init_script_all_frames ? WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES
                                                        : WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager_, own);
    webkit_user_script_unref(own);
  }
  // Who can reach this handler: every frame of this view's pages can post to
  // window.webkit.messageHandlers.tovra (WebKit registers it in the page
  // world of all frames, and the reply signal carries no frame). Only the
  // page API script knows the invoke key, and it runs in the top frame only;
  // a message without the key is refused in handle_message before routing.
  webkit_user_content_manager_register_script_message_handler_with_reply(manager_, "tovra",
                                                                         nullptr);
  g_signal_connect(manager_, "script-message-with-reply-received::tovra", G_CALLBACK(on_message_cb),
                   this);
  report_paint_ = o.report_paint;
  start_url_ = o.url.empty() ? "about:blank" : o.url;
  if (report_paint_) {
    WebKitUserScript* paint =
        webkit_user_script_new(PAINT_SCRIPT, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager_, paint);
    webkit_user_script_unref(paint);
    webkit_user_content_manager_register_script_message_handler(manager_, PAINT_HANDLER);
    g_signal_connect(manager_, "script-message-received::tovraPaint",
                     G_CALLBACK(on_paint_message_cb), this);
  }

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app.context,
                                       "user-content-manager", manager_, nullptr));
  g_object_ref_sink(view_);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed_cb), this);
  g_signal_connect(view_, "load-failed", G_CALLBACK(on_load_failed_cb), this);
  g_signal_connect(view_, "notify::uri", G_CALLBACK(on_uri_cb), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated_cb), this);
  if (report_paint_) g_signal_connect_after(view_, "draw", G_CALLBACK(on_view_drawn_cb), this);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* w = GTK_WINDOW(window_);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy_cb), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_window_state_cb), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus_in_cb), this);

  // The one place where window settings become GTK calls.
  gtk_window_set_title(w, o.title.c_str());
  gtk_window_set_default_size(w, logical(o.width), logical(o.height));
  gtk_window_set_resizable(w, o.resizable);
  if (!o.resizable) {
    // A window that cannot be resized takes its child's request as its size.
    gtk_widget_set_size_request(GTK_WIDGET(view_), logical(o.width), logical(o.height));
  }
  apply_size_limits();
  gtk_window_set_decorated(w, o.decorations);
  gtk_window_set_keep_above(w, o.always_on_top);
  gtk_window_set_skip_taskbar_hint(w, o.skip_taskbar);
  gtk_window_set_skip_pager_hint(w, o.skip_taskbar);
  if (o.center) gtk_window_set_position(w, GTK_WIN_POS_CENTER);
  if (o.maximized) gtk_window_maximize(w);
  gtk_window_set_focus_on_map(w, o.focused);
  if (o.background) {
    GdkRGBA colour = rgba(*o.background);
    webkit_web_view_set_background_color(view_, &colour);
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(
        css, ("window { background-color: " + css_rgba(*o.background) + "; }").c_str(), -1,
        nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
  }
  // WebKit's own drag and drop (in-page drags, drops from other programs as
  // HTML5 events) always stays; the framework's file-drop handling takes the
  // files that other programs drag in before the page (and WebKit, which
  // would open them) sees them.
  if (o.drag_drop) {
    g_signal_connect(view_, "drag-motion", G_CALLBACK(on_outside_file_drag_motion_cb), nullptr);
    g_signal_connect(view_, "drag-drop", G_CALLBACK(on_outside_file_drop_cb), nullptr);
  }

  if (o.visible) {
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show_all(window_);
    if (o.focused) gtk_window_present(w);
  } else {
    // A page in a window that was never mapped gets no animation frames and
    // reads visibilityState "hidden"; in an offscreen window it runs as a
    // visible page until show() moves the view into the real window.
    offscreen_ = gtk_offscreen_window_new();
    int width = logical(o.width);
    int height = logical(o.height);
    if (o.maximized) {
      GdkRectangle area = workarea_for(window_);
      width = area.width;
      height = area.height;
    }
    gtk_window_set_default_size(GTK_WINDOW(offscreen_), width, height);
    gtk_container_add(GTK_CONTAINER(offscreen_), GTK_WIDGET(view_));
    gtk_widget_show_all(offscreen_);
  }

  webkit_web_view_load_uri(view_, start_url_.c_str());
}

void WindowImpl::apply_size_limits() {
  if (min_width_ <= 0 && min_height_ <= 0) return;
  GdkGeometry hints{};
  hints.min_width = min_width_ > 0 ? logical(min_width_) : 1;
  hints.min_height = min_height_ > 0 ? logical(min_height_) : 1;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
}

void WindowImpl::move_view_to_window() {
  if (!offscreen_) return;
  // Reparent keeping the page running: hold a reference across the move.
  g_object_ref(view_);
  gtk_container_remove(GTK_CONTAINER(offscreen_), GTK_WIDGET(view_));
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_object_unref(view_);
  gtk_widget_destroy(offscreen_);
  offscreen_ = nullptr;
}

void WindowImpl::run_script(const std::string& script) {
  if (closed_ || !view_) return;
  send_event_batch();  // the events waiting go first, busy page or not
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

void WindowImpl::destroy_now() {
  if (window_) gtk_widget_destroy(window_);
}

void WindowImpl::destroyed() {
  if (closed_.exchange(true)) return;
  auto self = std::static_pointer_cast<WindowImpl>(shared_from_this());
  if (manager_) {
    g_signal_handlers_disconnect_by_data(manager_, this);
    webkit_user_content_manager_unregister_script_message_handler(manager_, "tovra");
    if (report_paint_)
      webkit_user_content_manager_unregister_script_message_handler(manager_, PAINT_HANDLER);
  }
  if (view_) g_signal_handlers_disconnect_by_data(view_, this);
  if (window_) g_signal_handlers_disconnect_by_data(window_, this);
  if (offscreen_) {
    gtk_widget_destroy(offscreen_);
    offscreen_ = nullptr;
  }
  if (view_) {
    g_object_unref(view_);
    view_ = nullptr;
  }
  if (manager_) {
    g_object_unref(manager_);
    manager_ = nullptr;
  }
  window_ = nullptr;
  listeners.clear();
  drop_events();
  auto handlers = std::move(closed_handlers_);
  load_failed_.clear();
  focus_in_.clear();
  load_finished_.clear();
  painted_handlers_.clear();
  for (auto& h : handlers) h(*this);
  App::Impl* app = app_;
  app_ = nullptr;
  app->window_destroyed(*this);
}

// Signals.

void WindowImpl::on_destroy_cb(GtkWidget*, gpointer self) {
  static_cast<WindowImpl*>(self)->destroyed();
}

gboolean WindowImpl::on_window_state_cb(GtkWidget*, GdkEventWindowState* event, gpointer self) {
  static_cast<WindowImpl*>(self)->state_ = event->new_window_state;
  return FALSE;
}

gboolean WindowImpl::on_focus_in_cb(GtkWidget*, GdkEventFocus*, gpointer self) {
  auto* w = static_cast<WindowImpl*>(self);
  auto keep = w->shared_from_this();
  auto handlers = w->focus_in_;
  for (auto& h : handlers) h(*w);
  return FALSE;
}

void WindowImpl::on_load_changed_cb(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
  auto* w = static_cast<WindowImpl*>(self);
  auto keep = w->shared_from_this();
  switch (event) {
    case WEBKIT_LOAD_STARTED:
      w->provisional_ = true;
      break;
    case WEBKIT_LOAD_REDIRECTED:
      break;
    case WEBKIT_LOAD_COMMITTED: {
      w->provisional_ = false;
      const char* uri = webkit_web_view_get_uri(view);
      w->committed_uri_ = uri ? uri : "";
      // A new document: the old page's listeners and events are gone with
      // it, and it has not painted yet.
      w->events_for_new_document();
      w->frame_seen_ = false;
      w->painted_ = false;
      break;
    }
    case WEBKIT_LOAD_FINISHED: {
      w->provisional_ = false;
      const char* uri = webkit_web_view_get_uri(view);
      std::string current = uri ? uri : "";
      auto handlers = w->load_finished_;
      for (auto& h : handlers) h(*w, current);
      break;
    }
  }
}

gboolean WindowImpl::on_load_failed_cb(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error,
                                       gpointer self) {
  auto* w = static_cast<WindowImpl*>(self);
  auto keep = w->shared_from_this();
  w->provisional_ = false;
  LoadFailure failure;
  failure.failing_uri = text::to_utf8_lossy(uri ? uri : "");
  if (error) {
    failure.domain = g_quark_to_string(error->domain);
    failure.code = error->code;
    failure.message = text::to_utf8_lossy(error->message ? error->message : "");
  }
  bool handled = false;
  auto handlers = w->load_failed_;
  for (auto& h : handlers) handled = h(*w, failure) || handled;
  return handled ? TRUE : FALSE;
}

// The page's process died under it (a crash, or the system took its memory):
// the window would stay blank, so its page is loaded again.
void WindowImpl::on_web_process_terminated_cb(WebKitWebView* view,
                                              WebKitWebProcessTerminationReason reason,
                                              gpointer self) {
  auto* w = static_cast<WindowImpl*>(self);
  // Batches sent to the ended process count no more, whether or not their
  // callbacks still come, and those waiting were made for its document.
  w->drop_events();
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  std::fprintf(stderr, "webview: the page process of window \"%s\" ended (%s); loading it again\n",
               w->label_.c_str(),
               reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "out of memory");
  // A process that died before the view's first document committed leaves
  // nothing in the history: a reload then starts a new process and loads
  // nothing in it, and the view stays blank. Load the address instead.
  if (webkit_back_forward_list_get_current_item(webkit_web_view_get_back_forward_list(view)))
    webkit_web_view_reload(view);
  else
    webkit_web_view_load_uri(view, w->address_to_load().c_str());
}

std::string WindowImpl::address_to_load() const {
  const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
  return uri && *uri ? uri : start_url_;
}

void WindowImpl::on_uri_cb(GObject*, GParamSpec*, gpointer self) {
  auto* w = static_cast<WindowImpl*>(self);
  // Same-document moves (history.pushState, fragments) change the address of
  // the running document; a provisional load does not, until it commits. A
  // load the shell starts (load_uri) moves the address before its "started"
  // event: the view is loading by then. A same-document move made while the
  // document still loads is left out; it keeps the origin anyway.
  if (w->provisional_ || !w->view_ || webkit_web_view_is_loading(w->view_)) return;
  const char* uri = webkit_web_view_get_uri(w->view_);
  w->committed_uri_ = uri ? uri : "";
}

gboolean WindowImpl::on_message_cb(WebKitUserContentManager*, JSCValue* value,
                                   WebKitScriptMessageReply* reply, gpointer self) {
  auto* w = static_cast<WindowImpl*>(self);
  auto keep = w->shared_from_this();
  if (w->closed_ || !w->app_) return FALSE;
  w->app_->handle_message(*w, value, reply);
  return TRUE;
}

void WindowImpl::on_paint_message_cb(WebKitUserContentManager*, gpointer, gpointer self) {
  auto* w = static_cast<WindowImpl*>(self);
  if (w->closed_ || w->painted_ || !w->view_) return;
  // The page process has rendered the loaded document; it is painted once
  // this process has drawn the view after that.
  w->frame_seen_ = true;
  gtk_widget_queue_draw(GTK_WIDGET(w->view_));
}

gboolean WindowImpl::on_view_drawn_cb(GtkWidget*, cairo_t*, gpointer self) {
  auto* w = static_cast<WindowImpl*>(self);
  if (!w->frame_seen_ || w->painted_) return FALSE;
  w->painted_ = true;
  auto keep = w->shared_from_this();
  auto handlers = w->painted_handlers_;
  for (auto& h : handlers) h(*w);
  return FALSE;
}

// Methods.

Result<void> WindowImpl::show() {
  return on_main<void>([this]() -> Result<void> {
    move_view_to_window();
    // Showing gives no keyboard focus (focus() does): the window manager is
    // asked not to focus the window when it maps.
    GtkWindow* w = GTK_WINDOW(window_);
    const gboolean focus_on_map = gtk_window_get_focus_on_map(w);
    gtk_window_set_focus_on_map(w, FALSE);
    gtk_widget_show_all(window_);
    gtk_window_set_focus_on_map(w, focus_on_map);
    return {};
  });
}

Result<void> WindowImpl::hide() {
  return on_main<void>([this]() -> Result<void> {
    gtk_widget_hide(window_);
    return {};
  });
}

Result<void> WindowImpl::focus() {
  return on_main<void>([this]() -> Result<void> {
    gtk_window_present(GTK_WINDOW(window_));
    return {};
  });
}

Result<void> WindowImpl::close() {
  return on_main<void>([this]() -> Result<void> {
    destroy_now();
    return {};
  });
}

Result<void> WindowImpl::set_title(const std::string& title) {
  return on_main<void>([&]() -> Result<void> {
    gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
    return {};
  });
}

Result<void> WindowImpl::set_size(double width, double height) {
  return on_main<void>([&]() -> Result<void> {
    // The minimum size still holds: GTK clamps the request to the hints.
    int w = logical(std::max(width, min_width_));
    int h = logical(std::max(height, min_height_));
    if (!resizable_) gtk_widget_set_size_request(GTK_WIDGET(view_), w, h);
    gtk_window_resize(GTK_WINDOW(window_), w, h);
    requested_size_ = std::make_pair(w, h);
    return {};
  });
}

Result<void> WindowImpl::center() {
  return on_main<void>([this]() -> Result<void> {
    GdkRectangle area = workarea_for(window_);
    int w = 0;
    int h = 0;
    if (requested_size_) {
      std::tie(w, h) = *std::exchange(requested_size_, std::nullopt);
    } else {
      gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
    }
    gtk_window_move(GTK_WINDOW(window_), area.x + std::max(0, (area.width - w) / 2),
                    area.y + std::max(0, (area.height - h) / 2));
    return {};
  });
}

Result<void> WindowImpl::maximize() {
  return on_main<void>([this]() -> Result<void> {
    gtk_window_maximize(GTK_WINDOW(window_));
    return {};
  });
}

Result<void> WindowImpl::unmaximize() {
  return on_main<void>([this]() -> Result<void> {
    gtk_window_unmaximize(GTK_WINDOW(window_));
    return {};
  });
}

Result<void> WindowImpl::minimize() {
  return on_main<void>([this]() -> Result<void> {
    gtk_window_iconify(GTK_WINDOW(window_));
    return {};
  });
}

Result<void> WindowImpl::set_fullscreen(bool on) {
  return on_main<void>([&]() -> Result<void> {
    if (on) {
      gtk_window_fullscreen(GTK_WINDOW(window_));
    } else {
      gtk_window_unfullscreen(GTK_WINDOW(window_));
    }
    return {};
  });
}

Result<void> WindowImpl::set_always_on_top(bool on) {
  return on_main<void>([&]() -> Result<void> {
    gtk_window_set_keep_above(GTK_WINDOW(window_), on);
    return {};
  });
}

Result<void> WindowImpl::set_decorations(bool on) {
  return on_main<void>([&]() -> Result<void> {
    gtk_window_set_decorated(GTK_WINDOW(window_), on);
    return {};
  });
}

Result<bool> WindowImpl::is_visible() {
  return on_main<bool>(
      [this]() -> Result<bool> { return gtk_widget_get_visible(window_) != FALSE; });
}

Result<bool> WindowImpl::is_maximized() {
  return on_main<bool>([this]() -> Result<bool> {
    return gtk_window_is_maximized(GTK_WINDOW(window_)) != FALSE ||
           (state_ & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  });
}

Result<bool> WindowImpl::is_fullscreen() {
  return on_main<bool>(
      [this]() -> Result<bool> { return (state_ & GDK_WINDOW_STATE_FULLSCREEN) != 0; });
}

Result<std::string> WindowImpl::current_url() {
  return on_main<std::string>([this]() -> Result<std::string> {
    const char* uri = webkit_web_view_get_uri(view_);
    return text::to_utf8_lossy(uri ? uri : "");
  });
}

Result<void> WindowImpl::navigate(const std::string& url) {
  return on_main<void>([&]() -> Result<void> {
    webkit_web_view_load_uri(view_, url.c_str());
    return {};
  });
}

Result<void> WindowImpl::load_alternate_html(const std::string& html,
                                             const std::string& content_uri,
                                             const std::string& base_uri) {
  return on_main<void>([&]() -> Result<void> {
    webkit_web_view_load_alternate_html(view_, html.c_str(), content_uri.c_str(),
                                        base_uri.empty() ? nullptr : base_uri.c_str());
    return {};
  });
}

namespace {
struct ClearState {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::string error;
  GMainLoop* nested = nullptr;
};

void clear_done_cb(GObject* source, GAsyncResult* result, gpointer data) {
  auto* state = static_cast<std::shared_ptr<ClearState>*>(data);
  GError* error = nullptr;
  if (!webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), result,
                                                &error)) {
    (*state)->error = text::to_utf8_lossy(error ? error->message : "clearing browsing data failed");
  }
  if (error) g_error_free(error);
  {
    std::lock_guard lock((*state)->mu);
    (*state)->done = true;
  }
  (*state)->cv.notify_all();
  if ((*state)->nested) g_main_loop_quit((*state)->nested);
  delete state;
}
}  // namespace

Result<void> WindowImpl::clear_browsing_data() {
  auto state = std::make_shared<ClearState>();
  bool main = queue_->on_main_thread();
  auto started = on_main<void>([&]() -> Result<void> {
    WebKitWebsiteDataManager* data = webkit_web_view_get_website_data_manager(view_);
    if (main) state->nested = g_main_loop_new(nullptr, FALSE);
    webkit_website_data_manager_clear(data, WEBKIT_WEBSITE_DATA_ALL, 0, nullptr, clear_done_cb,
                                      new std::shared_ptr<ClearState>(state));
    return {};
  });
  if (!started) return started;
  if (main) {
    // On the main thread the answer needs the loop: wait in a nested one.
    if (!state->done) g_main_loop_run(state->nested);
    g_main_loop_unref(state->nested);
    state->nested = nullptr;
  } else {
    std::unique_lock lock(state->mu);
    while (!state->done) {
      if (state->cv.wait_for(lock, std::chrono::milliseconds(200), [&] { return state->done; }))
        break;
      if (queue_->ended()) return err(CLOSED_TEXT);
    }
  }
  if (!state->error.empty()) return err(state->error);
  return {};
}

Result<void> WindowImpl::eval(const std::string& script) {
  return on_main<void>([&]() -> Result<void> {
    run_script(script);
    return {};
  });
}

Result<void> WindowImpl::restart_page() {
  return on_main<void>([this]() -> Result<void> {
    const std::string address = address_to_load();
    frame_seen_ = false;
    painted_ = false;
    // Ending the process by the API loads nothing by itself (the crash
    // handler leaves such an end alone); the load below starts a new one.
    webkit_web_view_terminate_web_process(view_);
    webkit_web_view_load_uri(view_, address.c_str());
    return {};
  });
}

void WindowImpl::on_painted(std::function<void(Window&)> handler) {
  (void)on_main<void>([&]() -> Result<void> {
    painted_handlers_.push_back(std::move(handler));
    return {};
  });
}

void WindowImpl::on_load_failed(std::function<bool(Window&, const LoadFailure&)> handler) {
  (void)on_main<void>([&]() -> Result<void> {
    load_failed_.push_back(std::move(handler));
    return {};
  });
}

void WindowImpl::on_focus_in(std::function<void(Window&)> handler) {
  (void)on_main<void>([&]() -> Result<void> {
    focus_in_.push_back(std::move(handler));
    return {};
  });
}

void WindowImpl::on_load_finished(std::function<void(Window&, const std::string& uri)> handler) {
  (void)on_main<void>([&]() -> Result<void> {
    load_finished_.push_back(std::move(handler));
    return {};
  });
}

void WindowImpl::on_closed(std::function<void(Window&)> handler) {
  (void)on_main<void>([&]() -> Result<void> {
    closed_handlers_.push_back(std::move(handler));
    return {};
  });
}

}  // namespace tovra::webview
