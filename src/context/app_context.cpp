#include "context/app_context.h"

#include <cstdio>
#include <cstdlib>

#include "context/identity.h"
#include "context/stored_assets.h"
#include "tovra/build_settings.h"

namespace tovra::context {

void broken_invariant(std::string_view message) {
  std::fprintf(stderr, "context: %.*s\n", static_cast<int>(message.size()), message.data());
  std::abort();
}

ShellConfig make_shell_config() {
  const product::Identity& id = product::identity();
  ShellConfig c;
  c.product_name = std::string(id.product_name);
  c.version = std::string(settings::VERSION);
  c.identifier = std::string(id.identifier);
  c.frontend_dist = "assets";
  for (std::string_view file : BUNDLE_ICON_FILES) {
    c.bundle_icons.push_back(std::string(BUNDLE_ICON_DIR) + '/' + std::string(file));
  }
  return c;
}

AppPackageInfo make_package_info() {
  const product::Identity& id = product::identity();
  Result<SemanticVersion> version = parse_semantic_version(settings::VERSION);
  if (!version) broken_invariant(version.error());
  return AppPackageInfo{std::string(id.product_name), std::move(version).value(),
                        std::string(settings::COMPANY), std::string(id.description),
                        std::string(id.internal_name)};
}

RgbaIcon default_window_icon() {
  const auto* px = generated::WINDOW_ICON_RGBA;
  return RgbaIcon{16, 16, std::vector<std::uint8_t>(px, px + sizeof generated::WINDOW_ICON_RGBA)};
}

CommandAuthority make_command_authority() {
  Result<CommandAuthority> authority = resolve_capability(shell_capability(), make_manifest_map());
  if (!authority) broken_invariant("shell-capability: " + authority.error());
  return std::move(authority).value();
}

AppContext make_generated_context(EmbeddedAssetTable assets) {
  ShellConfig config = make_shell_config();
  AppPackageInfo package = make_package_info();
  CommandAuthority authority = make_command_authority();
  return AppContext{std::move(config), std::move(assets),  default_window_icon(),
                    std::nullopt,      std::move(package), InvokePattern::Plain,
                    std::move(authority)};
}

}  // namespace tovra::context
