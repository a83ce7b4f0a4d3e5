#pragma once
// The page the main window shows when the panel cannot be reached.

#include <memory>
#include <string>
#include <string_view>

#include "webview/app.h"

namespace tovra::shell {

// The error status numbers the offline page prints.
enum class WebErrorStatus : int {
  Unknown = 0,
  CertificateCommonNameIsIncorrect = 1,
  CertificateExpired = 2,
  ClientCertificateContainsErrors = 3,
  CertificateRevoked = 4,
  CertificateIsInvalid = 5,
  ServerUnreachable = 6,
  Timeout = 7,
  InvalidServerResponse = 8,
  ConnectionAborted = 9,
  ConnectionReset = 10,
  Disconnected = 11,
  CannotConnect = 12,
  HostNameNotResolved = 13,
  OperationCanceled = 14,
  RedirectFailed = 15,
  UnexpectedError = 16,
  ValidAuthenticationCredentialsRequired = 17,
  ValidProxyAuthenticationRequired = 18,
};

// Maps a failed load (GError domain and code from WebKit, libsoup or GIO) to
// its status number.
WebErrorStatus web_error_status(std::string_view domain, int code);

// The page: display name and error line HTML-escaped, the start address as a
// script literal that cannot end the script element.
std::string offline_page_html(std::string_view display_name, int error_status,
                              std::string_view start_address);

// Replaces the built-in error page of the window's failed top-level loads by
// the offline page; a cancelled load, one the engine refused by policy and an
// address of a scheme it does not handle show nothing (the page stays).
void install_offline_page(webview::Window& window, std::string display_name,
                          std::string start_address);

}  // namespace tovra::shell
