#include "shell/offline_page.h"

#include <gio/gio.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include "shell/quoted.h"

namespace tovra::shell {

WebErrorStatus web_error_status(std::string_view domain_name, int code) {
  using S = WebErrorStatus;
  const GQuark domain = g_quark_try_string(std::string(domain_name).c_str());
  if (domain == 0) return S::Unknown;
  if (domain == WEBKIT_NETWORK_ERROR) {
    switch (code) {
      case WEBKIT_NETWORK_ERROR_CANCELLED: return S::OperationCanceled;
      case WEBKIT_NETWORK_ERROR_TRANSPORT: return S::ConnectionAborted;
      case WEBKIT_NETWORK_ERROR_UNKNOWN_PROTOCOL: return S::UnexpectedError;
      case WEBKIT_NETWORK_ERROR_FILE_DOES_NOT_EXIST: return S::ServerUnreachable;
      default: return S::Unknown;
    }
  }
  if (domain == WEBKIT_POLICY_ERROR) {
    // A load the view itself gave up (a download, a new navigation) is no failure to reach
    // the server.
    if (code == WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) {
      return S::OperationCanceled;
    }
    return S::UnexpectedError;
  }
  if (domain == G_RESOLVER_ERROR) return S::HostNameNotResolved;
  if (domain == G_TLS_ERROR) {
    switch (code) {
      case G_TLS_ERROR_BAD_CERTIFICATE: return S::CertificateIsInvalid;
      case G_TLS_ERROR_CERTIFICATE_REQUIRED: return S::ClientCertificateContainsErrors;
      case G_TLS_ERROR_EOF: return S::ConnectionReset;
      case G_TLS_ERROR_NOT_TLS: return S::InvalidServerResponse;
      default: return S::CertificateIsInvalid;
    }
  }
  if (domain == SOUP_SESSION_ERROR) {
    switch (code) {
      case SOUP_SESSION_ERROR_TOO_MANY_REDIRECTS:
      case SOUP_SESSION_ERROR_TOO_MANY_RESTARTS:
      case SOUP_SESSION_ERROR_REDIRECT_NO_LOCATION:
      case SOUP_SESSION_ERROR_REDIRECT_BAD_URI: return S::RedirectFailed;
      default: return S::InvalidServerResponse;
    }
  }
  if (domain == G_IO_ERROR) {
    switch (code) {
      case G_IO_ERROR_CANCELLED: return S::OperationCanceled;
      case G_IO_ERROR_TIMED_OUT: return S::Timeout;
      case G_IO_ERROR_HOST_NOT_FOUND: return S::HostNameNotResolved;
      case G_IO_ERROR_CONNECTION_REFUSED: return S::CannotConnect;
      case G_IO_ERROR_HOST_UNREACHABLE:
      case G_IO_ERROR_NETWORK_UNREACHABLE: return S::ServerUnreachable;
      case G_IO_ERROR_CONNECTION_CLOSED: return S::Disconnected;
      case G_IO_ERROR_NOT_CONNECTED: return S::Disconnected;
      case G_IO_ERROR_PARTIAL_INPUT: return S::ConnectionReset;
      case G_IO_ERROR_PROXY_AUTH_FAILED:
      case G_IO_ERROR_PROXY_NEED_AUTH: return S::ValidProxyAuthenticationRequired;
      case G_IO_ERROR_PROXY_FAILED:
      case G_IO_ERROR_PROXY_NOT_ALLOWED: return S::CannotConnect;
      default: return S::UnexpectedError;
    }
  }
  return S::Unknown;
}

std::string offline_page_html(std::string_view display_name, int error_status,
                              std::string_view start_address) {
  const std::string name = html_escape(display_name);
  const std::string error_line =
      html_escape("کدِ خطا · error " + std::to_string(error_status));
  std::string h;
  h += "<!doctype html>\n<html lang=\"fa\" dir=\"rtl\"><head><meta charset=\"utf-8\">";
  h += "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">";
  h += "<title>" + name + "</title>";
  h += "<style>"
       "html,body{margin:0;height:100%;background:#0b1220;color:#e6edf6;"
       "font-family:Vazirmatn,\"Segoe UI\",Tahoma,sans-serif}"
       "main{min-height:100%;display:flex;flex-direction:column;align-items:center;"
       "justify-content:center;gap:14px;padding:24px;box-sizing:border-box;text-align:center}"
       "h1{font-size:22px;margin:0}"
       "p{margin:0;color:#9fb0c8;line-height:1.9;max-width:520px}"
       "p.en{direction:ltr;font-size:13px;color:#7f8ea6}"
       "button{margin-top:8px;padding:10px 26px;border-radius:12px;border:0;"
       "background:#2f8f5b;color:#fff;font-size:15px;cursor:pointer}"
       "small{color:#56657d;direction:ltr}"
       "</style></head><body><main>";
  h += "<div style=\"font-size:44px\">\U0001F4E1</div>";
  h += "<h1>" + name + "</h1>";
  h += "<p>به کارسازِ توورا دسترسی نیست. پیوندِ اینترنت را بررسی کنید؛ هر ده ثانیه خودمان دوباره "
       "میکوشیم.</p>";
  h += "<p class=\"en\">The Tovra server cannot be reached. Check the internet connection \u2014 "
       "we retry every 10 seconds.</p>";
  h += "<button id=\"r\">دوباره بکوش · Retry</button>";
  h += "<small>" + error_line + "</small>";
  h += "</main><script>";
  h += "var start=" + script_element_literal(start_address) + ";";
  h += "function retry(){location.replace(start)}";
  h += "document.getElementById(\"r\").onclick=retry;setInterval(retry,10000);";
  h += "</script></body></html>";
  return h;
}

void install_offline_page(webview::Window& window, std::string display_name,
                          std::string start_address) {
  window.on_load_failed([display_name = std::move(display_name),
                         start_address = std::move(start_address)](
                            webview::Window& w, const webview::LoadFailure& failure) {
    const auto status = web_error_status(failure.domain, failure.code);
    if (status == WebErrorStatus::OperationCanceled) return false;
    const std::string page =
        offline_page_html(display_name, static_cast<int>(status), start_address);
    (void)w.load_alternate_html(page, "about:blank", "about:blank");
    return true;
  });
}

}  // namespace tovra::shell
