#pragma once
// The application context: everything the webview layer needs to know about
// this product before the first window exists. Pure data, built once at start
// by make_generated_context from the product identity and the build settings,
// and never changed afterwards.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "context/assets.h"
#include "context/capability.h"
#include "context/version.h"

namespace tovra::context {

// A window that the configuration declares. The shell declares none: it
// creates its "splash" and "main" windows itself.
struct DeclaredWindow {
  std::string label;
  std::string url;
};

// The configuration; every setting not listed keeps the layer's default.
struct ShellConfig {
  std::string product_name;                 // "Tovra-vantu"
  std::string version;                      // "1.1.0"
  std::string identifier;                   // "io.tovra.desktop.vantu"
  std::string frontend_dist;                // front-end folder the assets were made from
  std::optional<std::string> dev_url;       // none
  std::vector<DeclaredWindow> windows;      // none
  std::optional<std::string> csp;           // none
  std::optional<std::string> dev_csp;       // none
  bool global_page_script = true;           // the page API goes into every page
  std::vector<std::string> bundle_icons;    // the five icon paths, in order
  std::map<std::string, Json> plugins;      // no plug-in settings
};

struct AppPackageInfo {
  std::string name;           // the product name
  SemanticVersion version;    // 1.1.0
  std::string authors;        // the company
  std::string description;    // "Tovra desktop standalone — vantu"
  std::string internal_name;  // "tovra_vantu"
};

// Straight (not premultiplied) 8-bit RGBA pixels, rows top to bottom.
struct RgbaIcon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

// How pages reach the invoke channel: directly, without an isolating frame
// or encryption of the messages.
enum class InvokePattern { Plain };

struct AppContext {
  ShellConfig config;
  EmbeddedAssetTable assets;
  RgbaIcon default_window_icon;
  std::optional<RgbaIcon> tray_icon;
  AppPackageInfo package_info;
  InvokePattern invoke_pattern = InvokePattern::Plain;
  CommandAuthority authority;
};

// The folder of the bundle icons and the five icons in it, in order.
inline constexpr std::string_view BUNDLE_ICON_DIR = "desktop-icons";
inline constexpr std::string_view BUNDLE_ICON_FILES[] = {"32x32.png", "128x128.png",
                                                         "128x128@2x.png", "icon.png", "icon.ico"};

ShellConfig make_shell_config();
AppPackageInfo make_package_info();
// The 16 x 16 rendering of the product mark compiled into the program.
RgbaIcon default_window_icon();

// The manifest map and the resolved shell capability; a failure to resolve
// is a broken invariant and ends the process.
CommandAuthority make_command_authority();

// Builds the whole context around the given assets. Reads no file, setting or
// environment variable. A broken internal invariant (a version text that is
// not a semantic version, a pattern that does not compile) ends the process.
AppContext make_generated_context(EmbeddedAssetTable assets);

// Ends the process with a message on standard error.
[[noreturn]] void broken_invariant(std::string_view message);

}  // namespace tovra::context
