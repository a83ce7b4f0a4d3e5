// Events: the event core plugin (listen, unlisten, emit, emit_to), the only
// core plugin built here, and the delivery of emitted events to the pages
// that listen.

#include <algorithm>
#include <exception>

#include "webview/internal.h"

namespace tovra::webview {

namespace {

bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!(g_ascii_isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_')) return false;
  }
  return true;
}

}  // namespace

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
    auto doc = ctx.string("doc");
    if (!doc) return ctx.reject(doc.error());
    if (!window) return ctx.reject("window closed");
    window->listen(*name, *id, *doc);
    return ctx.resolve(*id);
  }
  if (command == "plugin:event|unlisten") {
    auto name = event_name();
    if (!name) return ctx.reject(name.error());
    auto id = ctx.u64("id");
    if (!id) return ctx.reject(id.error());
    auto doc = ctx.opt_string("doc");
    if (!doc) return ctx.reject(doc.error());
    if (window) window->unlisten(*name, *id, *doc ? &**doc : nullptr);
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

void App::Impl::deliver_event(const std::string* label, const std::string& name, PacedEvent event) {
  std::string name_json;
  for (auto& w : window_list()) {
    if (label && w->label() != *label) continue;
    auto it = w->listeners.find(name);
    if (it == w->listeners.end() || it->second.empty()) continue;
    if (name_json.empty()) name_json = dump(Json(name));
    if (w->queue_event(name_json, event) &&
        std::find(events_waiting.begin(), events_waiting.end(), w) == events_waiting.end()) {
      events_waiting.push_back(w);
    }
  }
  // The events it started in the windows count from here on; a piece that
  // went nowhere gives its whole share back as it goes.
  if (event.share) event.share->placed();
}

void App::Impl::flush_events() {
  std::erase_if(events_waiting, [](const std::shared_ptr<WindowImpl>& w) {
    w->flush_events();
    return !w->has_events();
  });
}

void App::Impl::send_events_now() {
  if (events_waiting.empty()) return;
  auto waiting = std::move(events_waiting);
  events_waiting.clear();
  for (auto& w : waiting) w->send_event_batch();
}

// EventPace

EventPace::EventPace(std::size_t max_bytes, std::size_t max_events)
    : max_bytes_(max_bytes), max_events_(max_events) {}

void EventPace::wait_for_room(const std::function<bool()>& stop) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return (bytes_ < max_bytes_ && events_ < max_events_) || (stop && stop()); });
  // The room is there for the next waiter too, until a piece takes it.
  cv_.notify_one();
}

void EventPace::wake_all() {
  { std::lock_guard lock(mu_); }
  cv_.notify_all();
}

std::size_t EventPace::bytes_in_flight() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

std::size_t EventPace::events_in_flight() const {
  std::lock_guard lock(mu_);
  return events_;
}

void EventPace::take(std::size_t bytes, std::size_t events) {
  std::lock_guard lock(mu_);
  bytes_ += bytes;
  events_ += events;
}

void EventPace::give(std::size_t bytes, std::size_t events) {
  bool room = false;
  {
    std::lock_guard lock(mu_);
    const bool full = bytes_ >= max_bytes_ || events_ >= max_events_;
    bytes_ -= bytes;
    events_ -= events;
    room = full && bytes_ < max_bytes_ && events_ < max_events_;
  }
  // Producers wait only while it is full: one is woken when it no longer
  // is, not every one at every share given back (dozens of readers on the
  // lock at once would halve the output of a flood), and each woken one
  // wakes the next while there is room.
  if (room) cv_.notify_one();
}

EventPace::Share::Share(std::shared_ptr<EventPace> pace, std::size_t bytes)
    : pace_(std::move(pace)), bytes_(bytes) {
  pace_->take(bytes_, 1);
}

EventPace::Share::~Share() { pace_->give(bytes_, event_held_.load() ? 1 : 0); }

std::shared_ptr<void> EventPace::Share::hold_event() const {
  pace_->take(0, 1);
  return std::shared_ptr<void>(nullptr, [pace = pace_](void*) { pace->give(0, 1); });
}

void EventPace::Share::placed() {
  if (event_held_.exchange(false)) pace_->give(0, 1);
}

// Emitting

void App::emit(std::string_view name, const Json& payload) {
  emit_text(name, PacedEvent{dump(payload)});
}

void App::emit(std::string_view name, const OrderedJson& payload) {
  emit_text(name, PacedEvent{dump(payload)});
}

void App::emit_paced(std::string_view name, PacedEvent event) { emit_text(name, std::move(event)); }

void App::emit_text(std::string_view name, PacedEvent event) {
  Impl* impl = impl_.get();
  (void)impl->queue->post_event(
      [impl, name = std::string(name), event = std::move(event)]() mutable {
        impl->deliver_event(nullptr, name, std::move(event));
      });
}

void App::emit_to(std::string_view label, std::string_view name, const Json& payload) {
  Impl* impl = impl_.get();
  (void)impl->queue->post_event(
      [impl, label = std::string(label), name = std::string(name), text = dump(payload)]() mutable {
        impl->deliver_event(&label, name, PacedEvent{std::move(text)});
      });
}

// A window's events

namespace {

// A batch of events is one JSON array text, [name, payload, name, payload,
// ...], handed to the page as an argument of a function call with the token
// of the document it was made for: the page reads it with JSON.parse, so no
// event's data goes through the script parser, and the page API drops a
// batch that reaches another document (the call runs in whatever document
// the view shows by then).
constexpr std::string_view EVENT_BATCH_CALL =
    "const i=window.__TOVRA_INTERNALS__;if(i)i.dispatch_batch(d,e);";
// A batch is sent once it holds this much, even to a busy page.
constexpr std::size_t EVENT_BATCH_BYTES = std::size_t{1} << 20;
// Batches sent and not yet run by the page. While the page is busy with
// these, further events wait and go together: a page that keeps up gets each
// event at once, a flooded one fewer and larger batches.
constexpr std::size_t EVENT_BATCHES_IN_FLIGHT = 2;

}  // namespace

struct WindowImpl::BatchDone {
  std::weak_ptr<WindowImpl> window;
  std::uint64_t serial = 0;
};

bool WindowImpl::queue_event(const std::string& name_json, const PacedEvent& event) {
  if (closed_ || !view_) return false;
  const bool first = event_waiting_.empty();
  const std::string_view payload(event.payload_json);
  const bool joins = !event.merge_key.empty() && event.text_begin <= event.text_end &&
                     event.text_end <= payload.size();
  std::string stream;
  if (joins) {
    // A JSON name holds no raw line feed.
    stream = name_json + '\n' + event.merge_key;
    if (auto it = event_streams_.find(stream); it != event_streams_.end()) {
      WaitingEvent& waiting = event_waiting_[it->second];
      const std::string_view text =
          payload.substr(event.text_begin, event.text_end - event.text_begin);
      waiting.call.insert(waiting.join_at, text);
      waiting.join_at += text.size();
      if (event.share) waiting.held.push_back(event.share);
      event_waiting_bytes_ += text.size();
      if (event_waiting_bytes_ >= EVENT_BATCH_BYTES) send_event_batch();
      return first;
    }
  }
  WaitingEvent waiting;
  waiting.call.reserve(name_json.size() + 1 + payload.size());
  waiting.call += name_json;
  waiting.call += ',';
  waiting.call += payload;
  waiting.join_at = name_json.size() + 1 + (joins ? event.text_end : payload.size());
  if (event.share) {
    waiting.held.push_back(event.share);
    waiting.held.push_back(event.share->hold_event());
  }
  event_waiting_bytes_ += waiting.call.size() + 1;
  if (joins) event_streams_.emplace(std::move(stream), event_waiting_.size());
  event_waiting_.push_back(std::move(waiting));
  if (event_waiting_bytes_ >= EVENT_BATCH_BYTES) send_event_batch();
  return first;
}

void WindowImpl::flush_events() {
  if (event_runs_.size() < EVENT_BATCHES_IN_FLIGHT) send_event_batch();
}

void WindowImpl::send_event_batch() {
  if (event_waiting_.empty()) return;
  auto waiting = std::move(event_waiting_);
  event_waiting_.clear();
  event_streams_.clear();
  const std::size_t size = event_waiting_bytes_ + 1;
  event_waiting_bytes_ = 0;
  if (closed_ || !view_) return;
  BatchRun run;
  std::string batch;
  batch.reserve(size);
  for (auto& w : waiting) {
    batch += batch.empty() ? '[' : ',';
    batch += w.call;
    std::string().swap(w.call);
    for (auto& h : w.held) run.held.push_back(std::move(h));
  }
  batch += ']';
  const std::uint64_t serial = ++event_serial_;
  const auto self = std::static_pointer_cast<WindowImpl>(shared_from_this());
  // A batch the page has not run by the deadline counts as lost: its shares
  // are given back, so that a call whose answer never comes (the engine
  // could not hand it over) does not hold its producers for good. A paced
  // producer keeps far fewer events in flight than a page that is merely
  // slow could not run in that time.
  const auto deadline = app_->app.config().event_batch_deadline.count();
  run.deadline = g_timeout_add_full(G_PRIORITY_DEFAULT,
                                    static_cast<guint>(std::max<decltype(deadline)>(deadline, 1)),
                                    &WindowImpl::event_batch_late, new BatchDone{self, serial},
                                    [](gpointer d) { delete static_cast<BatchDone*>(d); });
  event_runs_.emplace(serial, std::move(run));
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&args, "{sv}", "d", g_variant_new_string(event_document_.c_str()));
  g_variant_builder_add(&args, "{sv}", "e",
                        g_variant_new_take_string(g_strndup(batch.data(), batch.size())));
  std::string().swap(batch);
  // Held here as well, so the arguments are freed whether or not the call
  // takes their floating reference.
  GVariant* arguments = g_variant_ref_sink(g_variant_builder_end(&args));
  webkit_web_view_call_async_javascript_function(
      view_, EVENT_BATCH_CALL.data(), static_cast<gssize>(EVENT_BATCH_CALL.size()), arguments,
      nullptr, nullptr, nullptr, &WindowImpl::event_batch_ran, new BatchDone{self, serial});
  g_variant_unref(arguments);
}

void WindowImpl::event_batch_ran(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<BatchDone> done(static_cast<BatchDone*>(data));
  GError* error = nullptr;
  if (JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view),
                                                                              result, &error)) {
    g_object_unref(value);
  }
  if (error) g_error_free(error);
  // The page has run the batch, or can no longer: an error counts the same.
  if (auto window = done->window.lock()) window->event_batch_done(done->serial, false);
}

gboolean WindowImpl::event_batch_late(gpointer data) {
  const auto* done = static_cast<const BatchDone*>(data);
  if (auto window = done->window.lock()) window->event_batch_done(done->serial, true);
  return G_SOURCE_REMOVE;
}

void WindowImpl::event_batch_done(std::uint64_t serial, bool late) {
  auto it = event_runs_.find(serial);
  if (it == event_runs_.end()) return;  // dropped meanwhile
  if (late) {
    log_line("window \"" + label_ + "\": a batch of events was not run in time; it counts as lost");
  } else {
    g_source_remove(it->second.deadline);
  }
  // Its holds go, and what waited for it may go now.
  const BatchRun run = std::move(it->second);
  event_runs_.erase(it);
  flush_events();
}

void WindowImpl::drop_events() {
  event_waiting_.clear();
  event_streams_.clear();
  event_waiting_bytes_ = 0;
  auto runs = std::move(event_runs_);
  event_runs_.clear();
  for (auto& entry : runs) g_source_remove(entry.second.deadline);
}

void WindowImpl::events_for_new_document() {
  drop_events();
  listeners.clear();
  event_document_.clear();
}

void WindowImpl::listen(const std::string& name, std::uint64_t id, const std::string& doc) {
  if (doc != event_document_) {
    // One document listens at a time: events go to the latest.
    drop_events();
    listeners.clear();
    event_document_ = doc;
  }
  listeners[name].insert(id);
}

void WindowImpl::unlisten(const std::string& name, std::uint64_t id, const std::string* doc) {
  if (doc && *doc != event_document_) return;
  auto it = listeners.find(name);
  if (it == listeners.end()) return;
  it->second.erase(id);
  if (it->second.empty()) listeners.erase(it);
}

}  // namespace tovra::webview
