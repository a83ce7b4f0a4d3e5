/*
 * Pins the permission manifests and what their identifiers expand to. make_app_manifest covers the
 * shell's own commands, make_manifest_map holds that manifest and the core ones under their keys,
 * and expand turns an identifier plus the manifest holding it into lists of allowed and denied
 * command keys. The early tests fix names and counts, and the later ones follow such names through
 * expand. The counts depend on one another, so a command added to a manifest changes several
 * literals here.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "context/acl.h"

namespace tovra::context {
namespace {

TEST(ContextAcl, AppManifestHasTwoPermissionsPerOwnCommand) {
  const PermissionManifest m = make_app_manifest();
  // One more own command raises this to 57, the permission count to 114 and the boundary 56 in the
  // loop below. Both sizes are asserted before begin and rbegin are dereferenced.
  ASSERT_EQ(own_commands().size(), 56u);
  ASSERT_EQ(m.permissions.size(), 112u);
  EXPECT_FALSE(m.default_set.has_value());
  EXPECT_TRUE(m.sets.empty());
  EXPECT_FALSE(m.global_scope_schema.has_value());
  EXPECT_EQ(m.permissions.begin()->first, "allow-fm-copy");
  EXPECT_EQ(m.permissions.rbegin()->first, "deny-tts-stop");

  // Multisets, because a set would hide a command that two permissions allow. The comparison with
  // own_commands at the end then demands the same number of entries on both sides.
  std::multiset<std::string> allowed, denied;
  std::size_t index = 0;
  for (const auto& [id, p] : m.permissions) {
    EXPECT_EQ(p.identifier, id);
    // A sum of one means that a permission names a single command and either allows or denies it,
    // not both.
    EXPECT_EQ(p.allowed_commands.size() + p.denied_commands.size(), 1u) << id;
    // All 56 allow- permissions come first in map order.
    EXPECT_EQ(id.rfind(index < 56 ? "allow-" : "deny-", 0), 0u) << id;
    for (const auto& c : p.allowed_commands) allowed.insert(c);
    for (const auto& c : p.denied_commands) denied.insert(c);
    EXPECT_FALSE(p.description || p.scope_allow || p.scope_deny || p.platforms || p.version) << id;
    ++index;
  }
  const std::multiset<std::string> own(own_commands().begin(), own_commands().end());
  EXPECT_EQ(allowed, own);
  EXPECT_EQ(denied, own);
}

TEST(ContextAcl, IdentifiersFollowTheCommandNames) {
  const PermissionManifest m = make_app_manifest();
  // tovra_signin_forget is a prefix of tovra_signin_forget_here; both are listed to show that each
  // identifier carries its own command alone.
  const std::map<std::string, std::vector<std::string>> allows = {
      {"allow-fm-new-file", {"fm_new_file"}},
      {"allow-tovra-signin-forget", {"tovra_signin_forget"}},
      {"allow-tovra-signin-forget-here", {"tovra_signin_forget_here"}},
      {"allow-tovra-durvel-begin", {"tovra_durvel_begin"}},
  };
  for (const auto& [id, cmds] : allows) {
    ASSERT_TRUE(m.permissions.count(id)) << id;
    EXPECT_EQ(m.permissions.at(id).allowed_commands, cmds) << id;
    EXPECT_TRUE(m.permissions.at(id).denied_commands.empty()) << id;
  }
  const Permission& deny = m.permissions.at("deny-tovra-signin-forget-here");
  EXPECT_EQ(deny.denied_commands, std::vector<std::string>{"tovra_signin_forget_here"});
  EXPECT_TRUE(deny.allowed_commands.empty());
  // No identifier keeps an underscore, and no command name gains a dash.
  for (const auto& [id, p] : m.permissions) EXPECT_EQ(id.find('_'), std::string::npos) << id;
}

TEST(ContextAcl, ManifestMapKeys) {
  const ManifestMap map = make_manifest_map();
  std::vector<std::string> keys;
  for (const auto& [k, m] : map) keys.push_back(k);
  // The whole vector is compared, so an extra manifest fails as surely as a missing one. The order
  // is by bytes: '_' is 0x5F and sorts before 'c' at 0x63, and "core" precedes the longer keys
  // that begin with it.
  EXPECT_EQ(keys, (std::vector<std::string>{"__app-acl__", "core", "core:app", "core:event",
                                            "core:image", "core:menu", "core:path",
                                            "core:resources", "core:tray", "core:webview",
                                            "core:window"}));
}

// Expected sizes for one core manifest: its distinct commands, each with an allow and a deny
// permission, and the members of its default set.
struct CoreShape {
  const char* key;
  std::size_t commands;
  std::size_t default_members;
};

TEST(ContextAcl, CoreManifestsHaveTheirCommandsAndDefaultSets) {
  const ManifestMap map = make_manifest_map();
  // core:webview has 18 commands, hence 36 permissions, and 4 default members. The default counts
  // of all rows add up to 92, the size of the core:default expansion tested below.
  const CoreShape shapes[] = {
      {"core:app", 15, 8},  {"core:event", 4, 4},     {"core:image", 5, 5},
      {"core:menu", 22, 22}, {"core:path", 8, 8},     {"core:resources", 1, 1},
      {"core:tray", 12, 12}, {"core:webview", 18, 4}, {"core:window", 78, 28},
  };
  std::size_t commands = 0;
  for (const CoreShape& s : shapes) {
    const PermissionManifest& m = map.at(s.key);
    EXPECT_EQ(m.permissions.size(), 2 * s.commands) << s.key;
    ASSERT_TRUE(m.default_set.has_value()) << s.key;
    EXPECT_EQ(m.default_set->identifier, "default");
    EXPECT_EQ(m.default_set->description, "");
    EXPECT_EQ(m.default_set->members.size(), s.default_members) << s.key;
    EXPECT_TRUE(m.sets.empty());
    // Allow and deny of one command collapse into one name here. With 2n unique identifiers, each
    // derived from its command, and n names, every command must have both permissions.
    std::set<std::string> names;
    for (const auto& [id, p] : m.permissions) {
      EXPECT_EQ(p.allowed_commands.size() + p.denied_commands.size(), 1u) << id;
      const std::string& c = p.allowed_commands.empty() ? p.denied_commands[0] : p.allowed_commands[0];
      EXPECT_EQ(id, p.allowed_commands.empty() ? deny_identifier(c) : allow_identifier(c));
      names.insert(c);
    }
    EXPECT_EQ(names.size(), s.commands) << s.key;
    // A member must exist in the same manifest and be an allow- permission, so a default set can
    // grant but not deny.
    for (const std::string& member : m.default_set->members) {
      ASSERT_TRUE(m.permissions.count(member)) << s.key << ' ' << member;
      EXPECT_EQ(member.rfind("allow-", 0), 0u) << member;
    }
    commands += names.size();
  }
  EXPECT_EQ(commands, 163u);

  // This manifest holds no permissions of its own. Its default set points at the nine others, and
  // the order of that list decides the order of the expanded keys.
  const PermissionManifest& core = map.at("core");
  EXPECT_TRUE(core.permissions.empty());
  ASSERT_TRUE(core.default_set.has_value());
  EXPECT_EQ(core.default_set->members,
            (std::vector<std::string>{"core:path:default", "core:event:default",
                                      "core:window:default", "core:webview:default",
                                      "core:app:default", "core:image:default",
                                      "core:resources:default", "core:menu:default",
                                      "core:tray:default"}));
}

TEST(ContextAcl, CoreDefaultExpandsToTheGrantedPluginCommands) {
  const ManifestMap map = make_manifest_map();
  const Result<Expansion> e = expand(map, "core:default", "__app-acl__");
  ASSERT_TRUE(e.ok()) << e.error();
  EXPECT_TRUE(e->denied.empty());
  EXPECT_EQ(e->allowed.size(), 92u);
  EXPECT_EQ(std::set<std::string>(e->allowed.begin(), e->allowed.end()).size(), 92u);

  std::map<std::string, int> per_plugin;
  for (const std::string& key : e->allowed) {
    ASSERT_EQ(key.rfind("plugin:", 0), 0u) << key;
    const std::size_t bar = key.find('|');
    ASSERT_NE(bar, std::string::npos) << key;
    // The prefix "plugin:" is 7 characters long. In "plugin:path|resolve_directory" the bar is at
    // index 11, so substr(7, 4) yields "path".
    ++per_plugin[key.substr(7, bar - 7)];
  }
  EXPECT_EQ(per_plugin, (std::map<std::string, int>{{"app", 8}, {"event", 4}, {"image", 5},
                                                    {"menu", 22}, {"path", 8}, {"resources", 1},
                                                    {"tray", 12}, {"webview", 4}, {"window", 28}}));
  // Member order: the path plugin's default set comes first.
  EXPECT_EQ(e->allowed.front(), "plugin:path|resolve_directory");
  EXPECT_EQ(e->allowed.back(), "plugin:tray|set_show_menu_on_left_click");

  const std::set<std::string> granted(e->allowed.begin(), e->allowed.end());
  // Command names recur across plugins, so only the full key tells what is granted: set_icon is
  // granted for menu and tray here, and the next list shows it withheld for window.
  for (const char* key : {"plugin:resources|close", "plugin:menu|set_icon", "plugin:tray|set_icon",
                          "plugin:menu|set_enabled", "plugin:tray|set_title",
                          "plugin:menu|is_enabled", "plugin:window|is_enabled",
                          "plugin:image|new", "plugin:menu|new", "plugin:tray|new",
                          "plugin:window|internal_toggle_maximize",
                          "plugin:webview|internal_toggle_devtools",
                          "plugin:app|framework_version", "plugin:window|title"}) {
    EXPECT_TRUE(granted.count(key)) << key;
  }
  // The last two entries are shortened forms of the granted "plugin:window|title" and must not be
  // found.
  for (const char* key : {"plugin:window|close", "plugin:window|set_icon",
                          "plugin:window|set_enabled", "plugin:window|set_title",
                          "plugin:window|set_size", "plugin:window|minimize",
                          "plugin:window|start_dragging", "plugin:window|show",
                          "plugin:app|app_hide", "plugin:webview|print", "window|title", "title"}) {
    EXPECT_FALSE(granted.count(key)) << key;
  }
}

TEST(ContextAcl, ExpansionOfSinglePermissions) {
  const ManifestMap map = make_manifest_map();
  // holder is the key of the manifest in which a bare identifier is looked up. An identifier that
  // carries its own manifest key does not depend on it, as the __app-acl__ row held by "core"
  // shows.
  struct Case {
    const char* identifier;
    const char* holder;
    std::vector<std::string> allowed, denied;
  };
  const Case cases[] = {
      {"allow-fm-copy", "__app-acl__", {"fm_copy"}, {}},
      {"__app-acl__:allow-tts-speak", "core", {"tts_speak"}, {}},
      {"deny-pty-kill", "__app-acl__", {}, {"pty_kill"}},
      {"core:window:allow-set-size", "__app-acl__", {"plugin:window|set_size"}, {}},
      {"core:webview:deny-print", "__app-acl__", {}, {"plugin:webview|print"}},
      {"allow-get-all-windows", "core:window", {"plugin:window|get_all_windows"}, {}},
  };
  for (const Case& c : cases) {
    const Result<Expansion> e = expand(map, c.identifier, c.holder);
    ASSERT_TRUE(e.ok()) << c.identifier << ": " << e.error();
    EXPECT_EQ(e->allowed, c.allowed) << c.identifier;
    EXPECT_EQ(e->denied, c.denied) << c.identifier;
  }
}

TEST(ContextAcl, ExpansionErrors) {
  ManifestMap map = make_manifest_map();
  // A set that reaches itself through another set.
  map["loop:a"].default_set = PermissionSet{"default", "", {"loop:b:default"}};
  map["loop:b"].default_set = PermissionSet{"default", "", {"loop:a:default"}};
  // Only the failure is checked, not its message. For the loop entry the call must also return,
  // which unbounded recursion would not do.
  for (const auto& [identifier, holder] :
       std::vector<std::pair<const char*, const char*>>{
           {"allow-fm-copy", "core"},              // a bare name is looked up in its holder
           {"allow-fm-cpy", "__app-acl__"},
           {"allow-tovra-signin", "__app-acl__"},  // whole identifiers only, never a prefix
           {"nowhere:allow-x", "__app-acl__"},
           {"__app-acl__:default", "core"},        // the own manifest has no default set
           {"core:window:allow-fly", "core"},
           {"loop:a:default", "core"}}) {
    const Result<Expansion> e = expand(map, identifier, holder);
    EXPECT_FALSE(e.ok()) << identifier;
  }
}

TEST(ContextAcl, CommandKeys) {
  // Own commands keep their bare name. For a core manifest "core:" gives way to "plugin:", and a
  // bar sets off the command.
  EXPECT_EQ(command_key("__app-acl__", "fm_copy"), "fm_copy");
  EXPECT_EQ(command_key("core:window", "title"), "plugin:window|title");
  EXPECT_EQ(command_key("core:resources", "close"), "plugin:resources|close");
}

}  // namespace
}  // namespace tovra::context
