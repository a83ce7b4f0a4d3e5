/*
 * Checks what the shell shows when a page fails to load: the number a web error is turned into,
 * and the HTML built from a title, that number and the start address. Both are plain function
 * calls, so no web view is opened.
 */
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include "shell/offline_page.h"

namespace tovra::shell {
namespace {

// Quark numbers are handed out at run time and can differ between runs, while the name behind them
// stays the same.
std::string domain(GQuark q) { return g_quark_to_string(q); }

TEST(ShellOfflinePage, ErrorStatusMapping) {
  struct Case {
    GQuark domain;
    int code;
    int status;
  };
  // A code has a meaning only within its domain, so each case gives both. Different pairs may
  // share a status: a cancelled load is 14 from WebKit and from GIO alike.
  const Case cases[] = {
      {WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED, 14},
      {WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE, 14},
      {WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_CANNOT_SHOW_URI, 14},
      {WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_CANNOT_SHOW_MIME_TYPE, 14},
      {WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_CANNOT_USE_RESTRICTED_PORT, 14},
      {WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_UNKNOWN_PROTOCOL, 14},
      {WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_TRANSPORT, 9},
      {G_IO_ERROR, G_IO_ERROR_CANCELLED, 14},
      {G_RESOLVER_ERROR, G_RESOLVER_ERROR_NOT_FOUND, 13},
      {G_IO_ERROR, G_IO_ERROR_HOST_NOT_FOUND, 13},
      {G_IO_ERROR, G_IO_ERROR_CONNECTION_REFUSED, 12},
      {G_IO_ERROR, G_IO_ERROR_TIMED_OUT, 7},
      {G_IO_ERROR, G_IO_ERROR_CONNECTION_CLOSED, 11},
      {G_IO_ERROR, G_IO_ERROR_NETWORK_UNREACHABLE, 6},
      {G_TLS_ERROR, G_TLS_ERROR_BAD_CERTIFICATE, 5},
      {SOUP_SESSION_ERROR, SOUP_SESSION_ERROR_TOO_MANY_REDIRECTS, 15},
      {SOUP_SESSION_ERROR, SOUP_SESSION_ERROR_PARSING, 8},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<int>(web_error_status(domain(c.domain), c.code)), c.status)
        << domain(c.domain) << " " << c.code;
  }
  // An unknown domain gives 0, whatever its code.
  EXPECT_EQ(static_cast<int>(web_error_status("no-such-domain-quark", 1)), 0);
}

TEST(ShellOfflinePage, EscapesOutsideText) {
  const std::string page = offline_page_html("<b>&\"x\"", 13,
                                             "https://panel.tovra.example/a?x=1&y=\"2\"</script>");
  EXPECT_NE(page.find("<title>&lt;b&gt;&amp;&quot;x&quot;</title>"), std::string::npos);
  EXPECT_NE(page.find("<h1>&lt;b&gt;&amp;&quot;x&quot;</h1>"), std::string::npos);
  EXPECT_NE(page.find("<small>کدِ خطا · error 13</small>"), std::string::npos);
  // The start address cannot end the script element; its value is kept exactly.
  const auto script = page.substr(page.find("<script>"));
  // Equal first and last positions mean that the address has added no second closing tag.
  EXPECT_EQ(script.find("</script>"), script.rfind("</script>"));
  EXPECT_NE(script.find(
                "var start=\"https://panel.tovra.example/a?x=1\\u0026y=\\\"2\\\"\\u003C/script\\u003E\";"),
            std::string::npos);
  EXPECT_NE(page.find("setInterval(retry,10000)"), std::string::npos);
  EXPECT_NE(page.find("id=\"r\""), std::string::npos);
}

}  // namespace
}  // namespace tovra::shell
