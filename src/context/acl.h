#pragma once
// Permission manifests: the manifest of the shell's own commands
// ("__app-acl__") and the ten core manifests of the webview layer's plugins,
// with the rule that expands a granted set into command keys.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace tovra::context {

struct Permission {
  std::string identifier;
  std::vector<std::string> allowed_commands;
  std::vector<std::string> denied_commands;
  std::optional<std::string> description;
  std::optional<std::vector<Json>> scope_allow;
  std::optional<std::vector<Json>> scope_deny;
  std::optional<std::vector<std::string>> platforms;
  std::optional<std::uint64_t> version;
};

struct PermissionSet {
  std::string identifier;
  std::string description;
  // Identifiers in order. "manifest:name" (split at the last ':') names an
  // entry of another manifest; a bare name one of the manifest holding it.
  std::vector<std::string> members;
};

struct PermissionManifest {
  std::optional<PermissionSet> default_set;
  std::map<std::string, Permission> permissions;
  std::map<std::string, PermissionSet> sets;
  std::optional<Json> global_scope_schema;
};

using ManifestMap = std::map<std::string, PermissionManifest, std::less<>>;

inline constexpr std::string_view APP_MANIFEST_KEY = "__app-acl__";
inline constexpr std::string_view CORE_MANIFEST_KEY = "core";

// The 56 own commands, in the order of their identifiers.
const std::vector<std::string_view>& own_commands();

// One core plugin: its default set's commands in member order, then the
// commands that no default set names.
struct CorePlugin {
  std::string_view name;  // "window"; manifest key "core:window"
  std::vector<std::string_view> default_commands;
  std::vector<std::string_view> other_commands;
};
// The nine plugins in the member order of the default set of "core".
const std::vector<CorePlugin>& core_plugins();

// "allow-" / "deny-" followed by the command with every '_' made '-'.
std::string allow_identifier(std::string_view command);
std::string deny_identifier(std::string_view command);

// The two permissions of a command, each naming only that command.
Permission allow_permission(std::string_view command);
Permission deny_permission(std::string_view command);

PermissionManifest make_app_manifest();
// The manifest map: "__app-acl__" and the ten core manifests.
ManifestMap make_manifest_map();

// The key under which a page invokes a command of a manifest: the bare name
// for the shell's own manifest, "plugin:<plugin>|<command>" for "core:<plugin>".
std::string command_key(std::string_view manifest_key, std::string_view command);

struct Expansion {
  std::vector<std::string> allowed;  // command keys, first occurrence order
  std::vector<std::string> denied;
};

// Expands a granted identifier into command keys. A qualified identifier is
// split at its last ':' into manifest key and name, where the name "default"
// means the manifest's default set; a bare identifier refers to an entry of
// `holder`. Sets expand to their members in order; a key is listed once. An
// identifier that names nothing, or a set that contains itself, is an error.
Result<Expansion> expand(const ManifestMap& manifests, std::string_view identifier,
                         std::string_view holder);

}  // namespace tovra::context
