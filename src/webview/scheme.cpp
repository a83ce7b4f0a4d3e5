// The local page scheme: tovra://localhost/<key> serves the embedded assets.

#include <cstring>

#include "webview/internal.h"

namespace tovra::webview {

namespace {

constexpr std::string_view LOCAL_PREFIX = "tovra://localhost/";

struct MimeRow {
  std::string_view extension;
  std::string_view type;
};

constexpr MimeRow MIME_TYPES[] = {
    {".html", "text/html; charset=utf-8"},
    {".htm", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".json", "application/json"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".ico", "image/x-icon"},
    {".woff2", "font/woff2"},
    {".woff", "font/woff"},
    {".ttf", "font/ttf"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
};

bool ends_with_ci(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  return g_ascii_strncasecmp(s.data() + s.size() - suffix.size(), suffix.data(), suffix.size()) ==
         0;
}

void finish(WebKitURISchemeRequest* request, int status, std::string_view mime, std::string body) {
  auto* held = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(
      held->data(), held->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, held);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  std::string type(mime);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  // The content type alone does not become a header the page can read.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", type.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_response_set_status(response, status, status == 200 ? "OK" : "Not Found");
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void handle_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto* assets = static_cast<const AssetLookup*>(data);
  std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::optional<std::string> body;
  // Only the localhost authority serves; the key is the path, with its "/".
  if (uri.substr(0, LOCAL_PREFIX.size()) == LOCAL_PREFIX && path && *path == '/' && *assets) {
    body = (*assets)(path);
  }
  if (!body) {
    finish(request, 404, "text/plain; charset=utf-8", "Not Found");
    return;
  }
  finish(request, 200, mime_type_for(path), std::move(*body));
}

}  // namespace

std::string_view mime_type_for(std::string_view key) {
  for (const auto& row : MIME_TYPES) {
    if (ends_with_ci(key, row.extension)) return row.type;
  }
  return "application/octet-stream";
}

void register_local_scheme(WebKitWebContext* context, const AssetLookup* assets) {
  webkit_web_context_register_uri_scheme(context, "tovra", handle_request,
                                         const_cast<AssetLookup*>(assets), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Secure: no mixed-content downgrade for its pages. CORS-enabled: its own
  // pages may fetch their assets. Not registered as local: WebKit then gives
  // each of its documents a unique origin, so a page could neither fetch its
  // own assets nor reach a same-origin frame. The assets are public files of
  // the program; other origins still cannot read them (no CORS header).
  webkit_security_manager_register_uri_scheme_as_secure(security, "tovra");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "tovra");
}

}  // namespace tovra::webview
