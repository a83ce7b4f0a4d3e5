#pragma once
// Template part of support.h: calls a handler over explicit dependencies.

#include <memory>

namespace tovra::file_manager::testing {

class Recorder final : public webview::Responder {
 public:
  void resolve(Json value) override {
    ++answers;
    if (claim()) answer = Json{{"ok", std::move(value)}};
  }
  void reject(std::string text) override {
    ++answers;
    if (claim()) answer = Json{{"err", std::move(text)}};
  }
  Json answer;
  int answers = 0;
};

// Every file-manager command answers before it returns: exactly once.
Json settle(const std::shared_ptr<Recorder>& r, const std::string& command);

template <class Deps>
Json call_with(webview::App& app, const std::string& command,
               void (*handler)(webview::CommandContext&, const Deps&), const Deps& deps,
               Json args) {
  auto recorder = std::make_shared<Recorder>();
  webview::CommandContext ctx(
      app, webview::Invoke{command, webview::Payload(std::move(args)), "main", {}, recorder});
  handler(ctx, deps);
  return settle(recorder, command);
}

}  // namespace tovra::file_manager::testing
