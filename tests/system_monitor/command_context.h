#pragma once
// Calls a command handler through a real command context on an application
// that never runs its loop (no display needed): the framework's argument
// readers and managed state are the real ones.

#include <memory>
#include <optional>
#include <string>

#include "common/json.h"
#include "common/result.h"
#include "webview/app.h"

namespace tovra::testing {

class RecordingResponder final : public webview::Responder {
 public:
  void resolve(Json value) override { settle(Result<Json>(std::move(value))); }
  void reject(std::string text) override { settle(Result<Json>(err(std::move(text)))); }
  int answers() const { return answers_; }
  const std::optional<Result<Json>>& answer() const { return answer_; }

 private:
  void settle(Result<Json> r) {
    ++answers_;
    if (claim()) answer_ = std::move(r);
  }
  int answers_ = 0;
  std::optional<Result<Json>> answer_;
};

// {"ok": value} or {"err": text}; {"unanswered": n} when the handler did not
// answer exactly once.
inline Json call(webview::App& app, const std::string& command,
                 void (*handler)(webview::CommandContext&), Json args = Json::object()) {
  auto responder = std::make_shared<RecordingResponder>();
  webview::CommandContext ctx(
      app, webview::Invoke{command, webview::Payload(std::move(args)), "main", {}, responder});
  handler(ctx);
  if (responder->answers() != 1 || !responder->answer())
    return {{"unanswered", responder->answers()}};
  const auto& r = *responder->answer();
  return r.ok() ? Json{{"ok", *r}} : Json{{"err", r.error()}};
}

}  // namespace tovra::testing
