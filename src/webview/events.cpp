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
                              const std::string& payload_json,
                              const std::shared_ptr<void>& delivered) {
  std::string call;
  for (auto& w : window_list()) {
    if (label && w->label() != *label) continue;
    auto it = w->listeners.find(name);
    if (it == w->listeners.end() || it->second.empty()) continue;
    if (call.empty()) call = dump(Json(name)) + "," + payload_json;
    if (w->queue_event(call, delivered) &&
        std::find(events_waiting.begin(), events_waiting.end(), w) == events_waiting.end()) {
      events_waiting.push_back(w);
    }
  }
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

namespace {

// Runs its function when the last holder lets go.
struct OnRelease {
  std::function<void()> fn;
  ~OnRelease() {
    try {
      if (fn) fn();
    } catch (...) {
    }
  }
};

}  // namespace

void App::emit(std::string_view name, const Json& payload) { emit_text(name, dump(payload)); }

void App::emit(std::string_view name, const OrderedJson& payload) {
  emit_text(name, dump(payload));
}

void App::emit_paced(std::string_view name, std::string payload_json,
                     std::function<void()> delivered) {
  auto hold = std::make_shared<OnRelease>();
  hold->fn = std::move(delivered);
  emit_text(name, std::move(payload_json), std::move(hold));
}

void App::emit_text(std::string_view name, std::string payload_json,
                    std::shared_ptr<void> delivered) {
  Impl* impl = impl_.get();
  (void)impl->queue->post_event([impl, name = std::string(name), text = std::move(payload_json),
                                 delivered = std::move(delivered)] {
    impl->deliver_event(nullptr, name, text, delivered);
  });
}

void App::emit_to(std::string_view label, std::string_view name, const Json& payload) {
  Impl* impl = impl_.get();
  (void)impl->queue->post_event(
      [impl, label = std::string(label), name = std::string(name), text = dump(payload)] {
        impl->deliver_event(&label, name, text, nullptr);
      });
}

}  // namespace tovra::webview
