#pragma once
// Calls command handlers through a real command context on an application
// object that never runs its loop (no display is needed): the framework's
// argument readers, managed state and blocking pool are the real ones.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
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

  // The answer, waiting generously for an asynchronous one.
  Result<Json> wait() {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::seconds(60), [&] { return answer_.has_value(); })) {
      return err("no answer within 60 s");
    }
    return *answer_;
  }
  int answers() const { return count_; }

 private:
  void settle(Result<Json> r) {
    std::lock_guard lock(mu_);
    ++count_;
    if (!claim()) return;
    answer_ = std::move(r);
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Result<Json>> answer_;
  int count_ = 0;
};

inline Result<Json> call(webview::App& app, const std::string& command,
                         void (*handler)(webview::CommandContext&), Json args = Json::object()) {
  auto responder = std::make_shared<RecordingResponder>();
  webview::CommandContext ctx(
      app, webview::Invoke{command, webview::Payload(std::move(args)), "main", {}, responder});
  handler(ctx);
  return responder->wait();
}

// The answer as one comparable JSON value: {"ok": value} or {"err": text}.
inline Json outcome(const Result<Json>& r) {
  return r.ok() ? Json{{"ok", *r}} : Json{{"err", r.error()}};
}

}  // namespace tovra::testing
