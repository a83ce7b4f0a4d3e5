/*
 * Answers a failed page load with a built-in page that shows an error number and keeps trying the
 * start address. install_offline_page registers the handler; on a failure, web_error_status
 * reduces the error's domain and code to one status, and offline_page_html builds the page from
 * it. A cancelled navigation stops before the page is built. If a retry fails as well, the handler
 * runs again and the page is built anew with the latest status.
 */
#include "shell/offline_page.h"

#include <gio/gio.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include "shell/quoted.h"

namespace tovra::shell {

WebErrorStatus web_error_status(std::string_view domain_name, int code) {
  using S = WebErrorStatus;
  // Looks the name up without registering it, so a domain that nothing in the process has
  // registered gives 0 and ends as Unknown. The temporary string supplies the terminating null
  // that a string_view does not promise.
  const GQuark domain = g_quark_try_string(std::string(domain_name).c_str());
  if (domain == 0) return S::Unknown;
  // Error codes have meaning only within their domain, so the domain is settled first. The domain
  // macros are function calls rather than constants, which rules out a switch over them.
  if (domain == WEBKIT_NETWORK_ERROR) {
    switch (code) {
      case WEBKIT_NETWORK_ERROR_CANCELLED: return S::OperationCanceled;
      case WEBKIT_NETWORK_ERROR_TRANSPORT: return S::ConnectionAborted;
      // An address the engine has no handler for (mailto:, tel:, ...): nothing
      // failed to reach the server, so it counts as a cancelled navigation.
      case WEBKIT_NETWORK_ERROR_UNKNOWN_PROTOCOL: return S::OperationCanceled;
      case WEBKIT_NETWORK_ERROR_FILE_DOES_NOT_EXIST: return S::ServerUnreachable;
      default: return S::Unknown;
    }
  }
  // A load the view refused or gave up (an address or type it cannot show, a
  // restricted port, a download, a new navigation) is no failure to reach the
  // server: it counts as a cancelled navigation.
  if (domain == WEBKIT_POLICY_ERROR) return S::OperationCanceled;
  if (domain == G_RESOLVER_ERROR) return S::HostNameNotResolved;
  if (domain == G_TLS_ERROR) {
    switch (code) {
      case G_TLS_ERROR_BAD_CERTIFICATE: return S::CertificateIsInvalid;
      case G_TLS_ERROR_CERTIFICATE_REQUIRED: return S::ClientCertificateContainsErrors;
      case G_TLS_ERROR_EOF: return S::ConnectionReset;
      case G_TLS_ERROR_NOT_TLS: return S::InvalidServerResponse;
      // The remaining TLS errors, a failed handshake among them, are reported as a certificate
      // problem.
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
      // An unlisted I/O error becomes UnexpectedError, which keeps it apart from the Unknown given
      // for an unrecognised domain.
      default: return S::UnexpectedError;
    }
  }
  return S::Unknown;
}

// The 44 px satellite-antenna sign (U+1F4E1) drawn as inline SVG, so that it
// shows the same on a machine without a colour emoji font.
constexpr std::string_view SATELLITE_ANTENNA_SIGN =
    "<div role=\"img\" aria-label=\"\U0001F4E1\" style=\"width:44px;height:44px\">"
    "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"44\" height=\"44\" viewBox=\"0 0 44 44\">"
    "<path d=\"M20 30 L13 42 H31 L24 30 Z\" fill=\"#8a99ad\"/>"
    "<path d=\"M6 14 A16 16 0 0 0 30 38 Z\" fill=\"#d7dee8\" stroke=\"#8a99ad\" "
    "stroke-width=\"1.5\" stroke-linejoin=\"round\"/>"
    "<path d=\"M18 26 L29 15\" stroke=\"#8a99ad\" stroke-width=\"2.5\" "
    "stroke-linecap=\"round\"/>"
    "<circle cx=\"30\" cy=\"14\" r=\"3.2\" fill=\"#e5484d\"/>"
    "<path d=\"M34 7 A9 9 0 0 1 37 17 M37 3 A14 14 0 0 1 41 19\" fill=\"none\" "
    "stroke=\"#e6edf6\" stroke-width=\"2\" stroke-linecap=\"round\"/>"
    "</svg></div>";

std::string offline_page_html(std::string_view display_name, int error_status,
                              std::string_view start_address) {
  // Escaped once here and used in both the title and the heading; the raw display name must not be
  // put into the markup.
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
  h += SATELLITE_ANTENNA_SIGN;
  h += "<h1>" + name + "</h1>";
  h += "<p>به کارسازِ توورا دسترسی نیست. پیوندِ اینترنت را بررسی کنید؛ هر ده ثانیه خودمان دوباره "
       "میکوشیم.</p>";
  // The ten seconds promised in both languages are the 10000 ms interval in the script below;
  // change them together.
  h += "<p class=\"en\">The Tovra server cannot be reached. Check the internet connection \u2014 "
       "we retry every 10 seconds.</p>";
  h += "<button id=\"r\">دوباره بکوش · Retry</button>";
  h += "<small>" + error_line + "</small>";
  h += "</main><script>";
  // HTML entities are not decoded inside a script element, so html_escape would not suit this
  // address. The helper has to return the complete literal, quotes included, since none are added
  // here.
  h += "var start=" + script_element_literal(start_address) + ";";
  // replace() takes over the current history entry, so repeated retries do not pile up entries
  // behind the back button. The target is the start address, not the address that failed.
  h += "function retry(){location.replace(start)}";
  // The button and the timer share one function, and a click does not restart the timer.
  h += "document.getElementById(\"r\").onclick=retry;setInterval(retry,10000);";
  h += "</script></body></html>";
  return h;
}

void install_offline_page(webview::Window& window, std::string display_name,
                          std::string start_address) {
  // The handler runs after this function has returned, so it owns both strings. It works on the
  // window passed to it and does not capture the outer reference.
  window.on_load_failed([display_name = std::move(display_name),
                         start_address = std::move(start_address)](
                            webview::Window& w, const webview::LoadFailure& failure) {
    const auto status = web_error_status(failure.domain, failure.code);
    // Handled with no page at all: the page that was there stays, and the
    // engine's own error page does not replace it either.
    if (status == WebErrorStatus::OperationCanceled) return true;
    // The number shown to the user is the enumerator's own value, so renumbering WebErrorStatus
    // changes what the page displays.
    const std::string page =
        offline_page_html(display_name, static_cast<int>(status), start_address);
    (void)w.load_alternate_html(page, "about:blank", "about:blank");
    return true;
  });
}

}  // namespace tovra::shell
