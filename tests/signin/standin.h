/*
 * Runs a Python server as a child process and talks to it through files in one temporary folder.
 * The constructor returns once the port file can be read, so origin() is complete from then on.
 * Routes go out by replacing routes.json, and requests come back by reading requests.jsonl, so
 * both can be used at any time while the server runs.
 */
#pragma once
// The stand-in sign-in server (standin.py) as a test fixture: started on a
// free loopback port with its own CA, answering what the test routes, and
// recording every request.

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "platform/process.h"
#include "test_util.h"

#ifndef TOVRA_STANDIN_SCRIPT
#error "TOVRA_STANDIN_SCRIPT must name standin.py"
#endif

namespace tovra::signin::testing {

class StandIn {
 public:
  StandIn() {
    platform::RunOptions o;
    o.argv = {"python3", TOVRA_STANDIN_SCRIPT, dir_.path().string()};
    auto pid = platform::system_runner().spawn(o);
    if (!pid.ok()) throw std::runtime_error("stand-in: " + pid.error());
    pid_ = pid.value();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
      if (auto port = read_file(dir_ / "port")) {
        port_ = *port;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    throw std::runtime_error("stand-in: no port after 60 s");
  }
  // The signal is sent before the members go, so the folder still exists at that moment.
  ~StandIn() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
  }
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  std::string origin() const { return "https://127.0.0.1:" + port_; }
  std::string ca_file() const { return (dir_ / "ca.pem").string(); }

  // Sets how `path` is answered (see standin.py); replaces earlier routes of
  // that path and keeps the others.
  void route(const std::string& path, Json answer) {
    routes_[path] = std::move(answer);
    const auto tmp = dir_ / "routes.json.tmp";
    write_file(tmp, dump(routes_));
    // The rename swaps the whole file in one step, so the server reads either the old routes or
    // the new ones, not a half-written file.
    std::filesystem::rename(tmp, dir_ / "routes.json");
  }
  void reply(const std::string& path, int status, const Json& body) {
    // The body is dumped to text first and travels as a JSON string inside the route, so
    // {"ticket": "T"} becomes "{\"ticket\":\"T\"}"; reply_text() skips that step for bodies that
    // need not be JSON.
    route(path, Json{{"status", status}, {"body", dump(body)}});
  }
  void reply_text(const std::string& path, int status, const std::string& body) {
    route(path, Json{{"status", status}, {"body", body}});
  }

  std::vector<Json> requests() const {
    std::vector<Json> out;
    auto text = read_file(dir_ / "requests.jsonl");
    if (!text) return out;
    std::size_t at = 0;
    while (at < text->size()) {
      auto end = text->find('\n', at);
      // A last line without its newline may still be in the middle of being written, so it is left
      // for a later call instead of being parsed.
      if (end == std::string::npos) break;
      out.push_back(Json::parse(text->substr(at, end - at)));
      at = end + 1;
    }
    return out;
  }
  std::vector<Json> requests_to(const std::string& path) const {
    std::vector<Json> out;
    for (auto& r : requests()) {
      if (r["path"] == path) out.push_back(r);
    }
    return out;
  }

 private:
  TempDir dir_;
  int pid_ = -1;
  std::string port_;
  Json routes_ = Json::object();
};

}  // namespace tovra::signin::testing
