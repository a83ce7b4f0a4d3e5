/*
 * Sends single HTTPS POST requests through libcurl and turns each outcome into a reply or an error
 * text. Creating a client tries its options on a throwaway handle, so settings that libcurl
 * refuses come up there. Each post then applies the same options to a handle of its own, so calls
 * share no transfer state. Once a status has arrived, post returns a reply even if the transfer
 * broke off afterwards, and body_complete tells the two cases apart.
 */
#include "platform/http.h"

#include <curl/curl.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>

#include "common/text.h"

namespace tovra::platform {
namespace {

// call_once makes threads that arrive together wait until the library is set up, so no handle is
// created before that.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Easy = std::unique_ptr<CURL, EasyFree>;
using List = std::unique_ptr<curl_slist, ListFree>;

// State of one transfer, reached by on_body through CURLOPT_WRITEDATA. It lives on the stack of
// post, which outlasts the blocking curl_easy_perform.
struct Sink {
  CURL* curl = nullptr;
  std::string body;
  std::size_t max = 0;
  bool over_limit = false;
  bool skipped = false;  // left unread because the status is not 2xx
};

// Returning a count other than n makes libcurl abort the transfer with a write error. Both
// refusals below use that, and the flags record the reason.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t n = size * count;
  long status = 0;
  curl_easy_getinfo(sink->curl, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) {
    sink->skipped = true;
    return 0;
  }
  // A chunk that would pass the limit is dropped whole: with max 100 and 90 bytes held, 10 more
  // fit, while 11 more add nothing and end the transfer.
  if (sink->body.size() + n > sink->max) {
    sink->over_limit = true;
    return 0;
  }
  sink->body.append(data, n);
  return n;
}

// Applies the options that do not depend on the request. Any refusal means
// the library cannot give the client these settings.
bool apply_options(CURL* c, const HttpOptions& o) {
  bool ok = true;
  // The setopt call is the argument, so it runs even after an earlier refusal; ok stays false from
  // the first failure on.
  auto set = [&ok](CURLcode rc) { ok = ok && rc == CURLE_OK; };
  set(curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https"));
  set(curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https"));
  set(curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L));
  set(curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L));
  set(curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L));
  set(curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(o.total_timeout.count())));
  if (o.connect_timeout) {
    set(curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout->count())));
  }
  // libcurl copies string options, so these pointers need not outlive the call.
  if (!o.user_agent.empty()) set(curl_easy_setopt(c, CURLOPT_USERAGENT, o.user_agent.c_str()));
  if (!o.ca_file.empty()) set(curl_easy_setopt(c, CURLOPT_CAINFO, o.ca_file.c_str()));
  return ok;
}

bool starts_with_https(std::string_view url) {
  constexpr std::string_view prefix = "https://";
  if (url.size() < prefix.size()) return false;
  return text::ascii_iequals(url.substr(0, prefix.size()), prefix);
}

}  // namespace

bool header_value_ok(const std::string& text) {
  // The unsigned type matters: as negative chars, UTF-8 bytes from 0x80 up would compare below
  // 0x20 and be refused.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

bool header_name_ok(const std::string& text) {
  if (text.empty()) return false;
  // Neither colon nor space is listed, so a name cannot end early in the "name: value" line that
  // post builds.
  static constexpr std::string_view marks = "!#$%&'*+-.^_`|~";
  for (unsigned char c : text) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && marks.find(static_cast<char>(c)) == std::string_view::npos) return false;
  }
  return true;
}

Result<HttpClient> HttpClient::create(HttpOptions options) {
  global_init();
  Easy probe(curl_easy_init());
  if (!probe) return err("the HTTPS client could not be created");
  if (!apply_options(probe.get(), options)) return err("the HTTPS client refused its settings");
  return HttpClient(std::move(options));
}

Result<HttpReply> HttpClient::post(const HttpRequest& request) const {
  if (!starts_with_https(request.url)) return err("only https addresses are allowed");
  // The explicit length 3 is needed because the literal starts with a NUL; without it the view
  // would be empty and match nothing.
  if (request.url.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos) {
    return err("the address holds a control character");
  }
  List headers;
  auto append = [&headers](const std::string& line) {
    // On failure the old list is untouched and still owned by headers. On success the head is
    // usually the pointer already held, so it must be released before reset, which would otherwise
    // free the list in use.
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next == nullptr) return false;
    (void)headers.release();
    headers.reset(next);
    return true;
  };
  for (const auto& h : request.headers) {
    // A value with a line break could smuggle further headers; such a
    // request is never sent. The message never carries the value itself.
    if (!header_name_ok(h.name)) return err("invalid header name");
    if (!header_value_ok(h.value)) return err("invalid value for header " + h.name);
    if (!append(h.name + ": " + h.value)) return err("out of memory");
  }
  // No "Expect: 100-continue" round trip for larger bodies.
  if (!append("Expect:")) return err("out of memory");

  global_init();
  // Declared after headers and so destroyed before it: libcurl keeps a pointer to the header list
  // and does not copy it.
  Easy curl(curl_easy_init());
  if (!curl) return err("the HTTPS client could not be created");
  CURL* c = curl.get();
  if (!apply_options(c, options_)) return err("the HTTPS client refused its settings");
  Sink sink;
  sink.curl = c;
  sink.max = options_.max_body;
  bool ok = true;
  auto set = [&ok](CURLcode rc) { ok = ok && rc == CURLE_OK; };
  set(curl_easy_setopt(c, CURLOPT_URL, request.url.c_str()));
  set(curl_easy_setopt(c, CURLOPT_POST, 1L));
  set(curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data()));
  set(curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size())));
  set(curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get()));
  set(curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body));
  set(curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink));
  if (!ok) return err("the request could not be built");

  const CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // Zero means no status line was received, so the transfer's own error is all there is to report.
  if (status == 0) {
    return err(rc == CURLE_OK ? std::string("no reply") : std::string(curl_easy_strerror(rc)));
  }
  HttpReply reply;
  reply.status = status;
  // A 404 with a body gives skipped, an empty body and false here; a 404 without one never reaches
  // on_body and can give true.
  reply.body_complete = rc == CURLE_OK && !sink.over_limit && !sink.skipped;
  // A 200 cut off by the time-out still hands over the part that was read.
  if (status >= 200 && status <= 299) {
    reply.body = std::move(sink.body);
  }
  return reply;
}

}  // namespace tovra::platform
