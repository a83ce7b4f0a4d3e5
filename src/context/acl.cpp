#include "context/acl.h"

#include <algorithm>
#include <set>

namespace tovra::context {

const std::vector<std::string_view>& own_commands() {
  static const std::vector<std::string_view> list = {
      // file manager
      "fm_copy", "fm_list", "fm_mkdir", "fm_move", "fm_new_file", "fm_open", "fm_preview",
      "fm_props", "fm_rename", "fm_roots", "fm_search", "fm_trash",
      // browser window (permissions only: this product routes none of them)
      "pexa_devtools", "pexa_private_window", "pexa_set_options",
      // terminal
      "pty_kill", "pty_resize", "pty_shells", "pty_spawn", "pty_write",
      // system monitor
      "sysmon_app_windows", "sysmon_gpus", "sysmon_kill", "sysmon_priority", "sysmon_processes",
      "sysmon_run", "sysmon_services", "sysmon_snapshot", "sysmon_startup",
      // shell and windows
      "tovra_app_ready", "tovra_gate_open", "tovra_gate_show", "tovra_open_app_window",
      "tovra_open_window", "tovra_window_ctl",
      // program catalogue
      "tovra_durvel_begin", "tovra_durvel_cancel", "tovra_durvel_chunk", "tovra_durvel_install",
      "tovra_durvel_installed", "tovra_durvel_launch",
      // remote desktop
      "tovra_rd_info", "tovra_rd_new_password", "tovra_rd_set_password", "tovra_rd_start",
      // sign-in
      "tovra_signin_forget", "tovra_signin_forget_here", "tovra_signin_mint", "tovra_signin_share",
      "tovra_signin_state",
      // self-update
      "tovra_update_begin", "tovra_update_chunk", "tovra_update_install",
      // speech
      "tts_available", "tts_speak", "tts_stop",
  };
  return list;
}

const std::vector<CorePlugin>& core_plugins() {
  static const std::vector<CorePlugin> plugins = {
      {"path",
       {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename",
        "is_absolute"},
       {}},
      {"event", {"listen", "unlisten", "emit", "emit_to"}, {}},
      {"window",
       {"get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size",
        "outer_size", "is_fullscreen", "is_minimized", "is_maximized", "is_focused",
        "is_decorated", "is_resizable", "is_maximizable", "is_minimizable", "is_closable",
        "is_visible", "is_enabled", "title", "current_monitor", "primary_monitor",
        "monitor_from_point", "available_monitors", "cursor_position", "theme",
        "is_always_on_top", "activity_name", "scene_identifier", "internal_toggle_maximize"},
       {"center", "close", "create", "destroy", "hide", "maximize", "minimize",
        "request_user_attention", "set_always_on_bottom", "set_always_on_top",
        "set_background_color", "set_badge_count", "set_badge_label", "set_closable",
        "set_content_protected", "set_cursor_grab", "set_cursor_icon", "set_cursor_position",
        "set_cursor_visible", "set_decorations", "set_effects", "set_enabled", "set_focus",
        "set_focusable", "set_fullscreen", "set_icon", "set_ignore_cursor_events", "set_max_size",
        "set_maximizable", "set_min_size", "set_minimizable", "set_overlay_icon", "set_position",
        "set_progress_bar", "set_resizable", "set_shadow", "set_simple_fullscreen", "set_size",
        "set_size_constraints", "set_skip_taskbar", "set_theme", "set_title",
        "set_title_bar_style", "set_visible_on_all_workspaces", "show", "start_dragging",
        "start_resize_dragging", "toggle_maximize", "unmaximize", "unminimize"}},
      {"webview",
       {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"},
       {"clear_all_browsing_data", "create_webview", "create_webview_window", "print", "reparent",
        "set_webview_auto_resize", "set_webview_background_color", "set_webview_focus",
        "set_webview_position", "set_webview_size", "set_webview_zoom", "webview_close",
        "webview_hide", "webview_show"}},
      {"app",
       {"version", "name", "framework_version", "identifier", "bundle_type", "register_listener",
        "remove_listener", "supports_multiple_windows"},
       {"app_hide", "app_show", "default_window_icon", "fetch_data_store_identifiers",
        "remove_data_store", "set_app_theme", "set_dock_visibility"}},
      {"image", {"new", "from_bytes", "from_path", "rgba", "size"}, {}},
      {"resources", {"close"}, {}},
      {"menu",
       {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup",
        "create_default", "set_as_app_menu", "set_as_window_menu", "text", "set_text",
        "is_enabled", "set_enabled", "set_accelerator", "set_as_windows_menu_for_nsapp",
        "set_as_help_menu_for_nsapp", "is_checked", "set_checked", "set_icon"},
       {}},
      {"tray",
       {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title",
        "set_visible", "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template",
        "set_show_menu_on_left_click"},
       {}},
  };
  return plugins;
}

namespace {

std::string dashed(std::string_view command) {
  std::string s(command);
  std::replace(s.begin(), s.end(), '_', '-');
  return s;
}

void add_command_permissions(PermissionManifest& m, std::string_view command) {
  Permission allow = allow_permission(command);
  Permission deny = deny_permission(command);
  m.permissions.emplace(allow.identifier, std::move(allow));
  m.permissions.emplace(deny.identifier, std::move(deny));
}

PermissionSet default_set(std::vector<std::string> members) {
  return PermissionSet{"default", "", std::move(members)};
}

std::string core_key(std::string_view plugin) {
  return std::string(CORE_MANIFEST_KEY) + ':' + std::string(plugin);
}

}  // namespace

std::string allow_identifier(std::string_view command) { return "allow-" + dashed(command); }
std::string deny_identifier(std::string_view command) { return "deny-" + dashed(command); }

Permission allow_permission(std::string_view command) {
  Permission p;
  p.identifier = allow_identifier(command);
  p.allowed_commands.emplace_back(command);
  return p;
}

Permission deny_permission(std::string_view command) {
  Permission p;
  p.identifier = deny_identifier(command);
  p.denied_commands.emplace_back(command);
  return p;
}

PermissionManifest make_app_manifest() {
  PermissionManifest m;
  for (std::string_view c : own_commands()) add_command_permissions(m, c);
  return m;
}

ManifestMap make_manifest_map() {
  ManifestMap map;
  map.emplace(std::string(APP_MANIFEST_KEY), make_app_manifest());

  std::vector<std::string> core_members;
  for (const CorePlugin& plugin : core_plugins()) {
    PermissionManifest m;
    std::vector<std::string> members;
    for (std::string_view c : plugin.default_commands) {
      add_command_permissions(m, c);
      members.push_back(allow_identifier(c));
    }
    for (std::string_view c : plugin.other_commands) add_command_permissions(m, c);
    m.default_set = default_set(std::move(members));
    core_members.push_back(core_key(plugin.name) + ":default");
    map.emplace(core_key(plugin.name), std::move(m));
  }
  PermissionManifest core;
  core.default_set = default_set(std::move(core_members));
  map.emplace(std::string(CORE_MANIFEST_KEY), std::move(core));
  return map;
}

std::string command_key(std::string_view manifest_key, std::string_view command) {
  if (manifest_key == APP_MANIFEST_KEY) return std::string(command);
  std::string_view plugin = manifest_key;
  const std::string prefix = std::string(CORE_MANIFEST_KEY) + ':';
  if (plugin.substr(0, prefix.size()) == prefix) plugin.remove_prefix(prefix.size());
  return "plugin:" + std::string(plugin) + '|' + std::string(command);
}

namespace {

struct Expander {
  const ManifestMap& manifests;
  Expansion out;
  std::set<std::string> seen_allowed;
  std::set<std::string> seen_denied;
  std::vector<std::string> open_sets;  // the sets being expanded, against cycles

  Result<void> run(std::string_view identifier, std::string_view holder) {
    std::string_view manifest_key = holder;
    std::string_view name = identifier;
    if (const std::size_t colon = identifier.rfind(':'); colon != std::string_view::npos) {
      manifest_key = identifier.substr(0, colon);
      name = identifier.substr(colon + 1);
    }
    const auto m = manifests.find(manifest_key);
    if (m == manifests.end()) {
      return err("permission " + std::string(identifier) + " names an unknown manifest");
    }
    const PermissionManifest& manifest = m->second;

    const PermissionSet* set = nullptr;
    if (name == "default" && manifest.default_set) {
      set = &*manifest.default_set;
    } else if (auto s = manifest.sets.find(std::string(name)); s != manifest.sets.end()) {
      set = &s->second;
    }
    if (set != nullptr) {
      const std::string full = std::string(manifest_key) + ':' + std::string(name);
      if (std::find(open_sets.begin(), open_sets.end(), full) != open_sets.end()) {
        return err("permission set " + full + " contains itself");
      }
      open_sets.push_back(full);
      for (const std::string& member : set->members) {
        if (Result<void> r = run(member, manifest_key); !r) return r;
      }
      open_sets.pop_back();
      return {};
    }

    const auto p = manifest.permissions.find(std::string(name));
    if (p == manifest.permissions.end()) {
      return err("permission " + std::string(identifier) + " not found in " +
                 std::string(manifest_key));
    }
    for (const std::string& c : p->second.allowed_commands) {
      std::string key = command_key(manifest_key, c);
      if (seen_allowed.insert(key).second) out.allowed.push_back(std::move(key));
    }
    for (const std::string& c : p->second.denied_commands) {
      std::string key = command_key(manifest_key, c);
      if (seen_denied.insert(key).second) out.denied.push_back(std::move(key));
    }
    return {};
  }
};

}  // namespace

Result<Expansion> expand(const ManifestMap& manifests, std::string_view identifier,
                         std::string_view holder) {
  Expander e{manifests, {}, {}, {}, {}};
  if (Result<void> r = e.run(identifier, holder); !r) return std::move(r).take_error();
  return std::move(e.out);
}

}  // namespace tovra::context
