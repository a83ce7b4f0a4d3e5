#pragma once
// Test support: handlers called through a real command context on an
// application that never runs its loop, an event recorder standing in for the
// pages, and a private temporary folder.

#include <glib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "support/temp_dir.h"
#include "terminal/sessions.h"
#include "webview/app.h"

namespace tovra::terminal::testing {

constexpr auto LIMIT = std::chrono::seconds(30);

class RecordingResponder final : public webview::Responder {
 public:
  void resolve(Json value) override { settle(Json{{"ok", std::move(value)}}); }
  void reject(std::string text) override { settle(Json{{"err", std::move(text)}}); }
  std::optional<Json> answer;
  int count = 0;

 private:
  void settle(Json j) {
    ++count;
    if (claim()) answer = std::move(j);
  }
};

// The answer of a synchronous handler as {"ok": value} or {"err": text}; the
// handler must answer exactly once. The arguments travel as text, as they
// come from a page.
inline Json call(webview::App& app, const std::string& command,
                 const std::function<void(webview::CommandContext&)>& handler,
                 const Json& args = Json::object()) {
  auto responder = std::make_shared<RecordingResponder>();
  webview::CommandContext ctx(
      app,
      webview::Invoke{command, webview::Payload(Json::parse(args.dump())), "main", {}, responder});
  handler(ctx);
  if (responder->count != 1) return {{"answers", responder->count}};
  return *responder->answer;
}

// Collects events as the pages would receive them.
class Events {
 public:
  void add(std::string_view name, const Json& payload) {
    std::lock_guard lock(mu_);
    events_.push_back({std::string(name), payload});
    cv_.notify_all();
  }
  // A page that runs every event at once.
  terminal::EventSink sink() {
    return [this](std::string_view name, webview::PacedEvent event) {
      add(name, Json::parse(event.payload_json));
    };
  }
  // The "data" texts of one session's "pty-data" events, joined.
  std::string text(std::uint32_t id) {
    std::lock_guard lock(mu_);
    return text_locked(id);
  }
  bool wait_for_text(std::uint32_t id, const std::string& needle) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, LIMIT,
                        [&] { return text_locked(id).find(needle) != std::string::npos; });
  }
  bool wait_for_exit(std::uint32_t id) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, LIMIT, [&] { return exits_locked(id) > 0; });
  }
  // Every event of one session, in order: {"name", "payload"}.
  std::vector<Json> of(std::uint32_t id) {
    std::lock_guard lock(mu_);
    std::vector<Json> out;
    for (const auto& [name, payload] : events_) {
      if (payload.at("id") == id) out.push_back({{"name", name}, {"payload", payload}});
    }
    return out;
  }

 private:
  std::string text_locked(std::uint32_t id) {
    std::string out;
    for (const auto& [name, payload] : events_) {
      if (name == "pty-data" && payload.at("id") == id)
        out += payload.at("data").get<std::string>();
    }
    return out;
  }
  int exits_locked(std::uint32_t id) {
    int n = 0;
    for (const auto& [name, payload] : events_) n += name == "pty-exit" && payload.at("id") == id;
    return n;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, Json>> events_;
};

using TempDir = tovra::testing::TempDir;

inline void write_file(const std::filesystem::path& p, const std::string& content) {
  std::ofstream(p, std::ios::binary) << content;
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Waits for pred with the generous limit, looking every few milliseconds.
inline bool eventually(const std::function<bool()>& pred) {
  const auto deadline = std::chrono::steady_clock::now() + LIMIT;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    ::usleep(5000);
  }
  return true;
}

// Runs the default main context, where the input queues' watches live, until
// pred holds, within the generous limit.
inline bool pump_until(const std::function<bool()>& pred) {
  const auto deadline = std::chrono::steady_clock::now() + LIMIT;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) ::usleep(1000);
  }
  return true;
}

}  // namespace tovra::terminal::testing
