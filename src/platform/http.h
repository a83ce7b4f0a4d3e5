#pragma once
// A small blocking HTTPS client (libcurl): POST with headers and a body,
// explicit time-outs, https only, TLS verification on, no redirects followed,
// a bounded reply body. One request per call; a client may be used from
// several threads at once (each call has its own handle).

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace tovra::platform {

struct HttpOptions {
  // Time allowed to connect (TCP and TLS); nullopt leaves the library's own.
  std::optional<std::chrono::milliseconds> connect_timeout;
  // Time allowed for the whole request: connecting, sending and reading the
  // whole reply body.
  std::chrono::milliseconds total_timeout{30000};
  std::string user_agent;  // empty: no User-Agent header
  std::size_t max_body = std::size_t{1} << 20;
  // Tests only: trust the certificates in this PEM file instead of the
  // system's trust store.
  std::string ca_file;
};

struct HttpHeader {
  std::string name;
  std::string value;
  // A sensitive value (a token) never appears in any diagnostic of ours.
  bool sensitive = false;
};

struct HttpRequest {
  std::string url;
  std::vector<HttpHeader> headers;
  std::string body;
};

struct HttpReply {
  long status = 0;
  std::string body;
  // False when the status line and headers arrived but the body could not be
  // read whole (time-out, broken connection, over max_body), and also when
  // the body was deliberately left unread because the status is not 2xx.
  bool body_complete = true;
};

class HttpClient {
 public:
  // Fails when the library cannot take these options.
  static Result<HttpClient> create(HttpOptions options);

  const HttpOptions& options() const { return options_; }

  // Sends a POST. The error side means nothing usable came back: the request
  // could not be built (an address that is not https, a header name or value
  // holding a control character), not sent, or no status arrived in time.
  // For a status outside 2xx the body is not read.
  Result<HttpReply> post(const HttpRequest& request) const;

 private:
  explicit HttpClient(HttpOptions options) : options_(std::move(options)) {}
  HttpOptions options_;
};

// True when text may be sent as a header value: no control characters (no
// line breaks, no tab, no DEL).
bool header_value_ok(const std::string& text);
// True for a header name made of the token characters of HTTP.
bool header_name_ok(const std::string& text);

}  // namespace tovra::platform
