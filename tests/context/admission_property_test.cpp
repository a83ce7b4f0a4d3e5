// The admission check against an oracle, on a million random calls: command
// keys of every manifest and mutations of them, window labels and page
// addresses with their near misses. The oracle is written here from the
// grant rules alone: its own table of granted keys, its own label rule, and
// page addresses that the generator builds from parts whose meaning it knows
// (which host, scheme and port a variant stands for), so no code of the
// shell's own matcher or URL module decides what the answer should be.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "context/acl.h"
#include "context/app_context.h"
#include "context/capability.h"
#include "tovra/build_settings.h"

namespace tovra::context {
namespace {

// ---- The oracle ---------------------------------------------------------

// The 148 granted keys: the 56 own commands by bare name and the 92 core
// commands of the default set of "core" as "plugin:<plugin>|<command>".
std::set<std::string> granted_keys() {
  const char* own[] = {
      "fm_copy", "fm_list", "fm_mkdir", "fm_move", "fm_new_file", "fm_open", "fm_preview",
      "fm_props", "fm_rename", "fm_roots", "fm_search", "fm_trash", "pexa_devtools",
      "pexa_private_window", "pexa_set_options", "pty_kill", "pty_resize", "pty_shells",
      "pty_spawn", "pty_write", "sysmon_app_windows", "sysmon_gpus", "sysmon_kill",
      "sysmon_priority", "sysmon_processes", "sysmon_run", "sysmon_services", "sysmon_snapshot",
      "sysmon_startup", "tovra_app_ready", "tovra_gate_open", "tovra_gate_show",
      "tovra_open_app_window", "tovra_open_window", "tovra_window_ctl", "tovra_durvel_begin",
      "tovra_durvel_cancel", "tovra_durvel_chunk", "tovra_durvel_install",
      "tovra_durvel_installed", "tovra_durvel_launch", "tovra_rd_info", "tovra_rd_new_password",
      "tovra_rd_set_password", "tovra_rd_start", "tovra_signin_forget",
      "tovra_signin_forget_here", "tovra_signin_mint", "tovra_signin_share",
      "tovra_signin_state", "tovra_update_begin", "tovra_update_chunk", "tovra_update_install",
      "tts_available", "tts_speak", "tts_stop"};
  const std::pair<const char*, std::vector<const char*>> core[] = {
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
        "supports_multiple_windows", "version", "framework_version"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
       {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new",
        "popup", "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu",
        "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp",
        "set_checked", "set_enabled", "set_icon", "set_text", "text"}},
      {"path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
        "resolve_directory"}},
      {"resources", {"close"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
        "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click",
        "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
      {"webview",
       {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window",
       {"activity_name", "available_monitors", "current_monitor", "cursor_position",
        "get_all_windows", "inner_position", "inner_size", "internal_toggle_maximize",
        "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused",
        "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized",
        "is_resizable", "is_visible", "monitor_from_point", "outer_position", "outer_size",
        "primary_monitor", "scale_factor", "scene_identifier", "theme", "title"}},
  };
  std::set<std::string> keys(std::begin(own), std::end(own));
  for (const auto& [plugin, commands] : core) {
    for (const char* c : commands) keys.insert(std::string("plugin:") + plugin + "|" + c);
  }
  return keys;
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool ends_with(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// Window patterns "main", "tovra-battle-*", "private-*": exact, case-sensitive.
bool label_granted(std::string_view label) {
  return label == "main" || starts_with(label, "tovra-battle-") || starts_with(label, "private-");
}

// What a generated page address stands for once a browser has read it.
struct Meaning {
  bool valid = true;        // a URL at all
  std::string scheme;       // lower case
  std::string host;         // its canonical host; "?" for one that no grant names
  bool default_port = true; // no port, or the scheme's own
};

const std::string PANEL(settings::PANEL_HOST);
const std::string GLOBE(settings::GLOBE_HOST);
const std::string DOMAIN(settings::MAKER_DOMAIN);

// The remote grants: https on the default port, the panel host, the globe
// host, or any host ending in "." and the maker's domain (the "*" label of
// the subdomain pattern matches any run of characters, dots included).
bool remote_granted(const Meaning& m) {
  if (!m.valid || m.scheme != "https" || !m.default_port) return false;
  return m.host == PANEL || m.host == GLOBE || ends_with(m.host, "." + DOMAIN);
}

bool oracle(const std::set<std::string>& keys, std::string_view key, std::string_view label,
            bool local, const Meaning& page) {
  if (keys.count(std::string(key)) == 0) return false;
  if (!label_granted(label)) return false;
  return local || remote_granted(page);
}

// ---- The generator ------------------------------------------------------

using Rng = std::mt19937_64;

std::size_t pick(Rng& rng, std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); }
bool chance(Rng& rng, int percent) { return pick(rng, 100) < static_cast<std::size_t>(percent); }

// Keys of every manifest (both lists of every permission), the security
// suite's routed names, and words that are no key at all.
std::vector<std::string> key_pool() {
  std::set<std::string> pool;
  for (const auto& [manifest_key, manifest] : make_manifest_map()) {
    for (const auto& [id, permission] : manifest.permissions) {
      for (const std::string& c : permission.allowed_commands) pool.insert(command_key(manifest_key, c));
      for (const std::string& c : permission.denied_commands) pool.insert(command_key(manifest_key, c));
    }
  }
  for (const char* name :
       {"av_quarantine", "av_quarantine_delete", "av_quarantine_list", "av_quarantine_restore",
        "av_scan", "av_update", "download_check", "exclusion_add", "exclusion_remove",
        "exclusions", "fw_rules", "fw_set_rule", "history", "net_inspect", "rt_protect",
        "schedule", "schedule_add", "schedule_remove", "shield_add", "shield_folders",
        "shield_remove", "status", "usb_scan", "", "plugin:", "plugin:window|", "allow-fm-copy",
        "deny-fm-copy", "__app-acl__", "core:window:default"}) {
    pool.insert(name);
  }
  return {pool.begin(), pool.end()};
}

// Look-alikes of ASCII letters and signs (UTF-8), and blanks.
const std::vector<std::pair<char, const char*>> LOOKALIKES = {
    {'a', "\xD0\xB0"},      // CYRILLIC SMALL LETTER A
    {'e', "\xD0\xB5"},      // CYRILLIC SMALL LETTER IE
    {'o', "\xD0\xBE"},      // CYRILLIC SMALL LETTER O
    {'p', "\xD1\x80"},      // CYRILLIC SMALL LETTER ER
    {'i', "\xC4\xB1"},      // LATIN SMALL LETTER DOTLESS I
    {'l', "1"},
    {'o', "0"},
    {'_', "\xEF\xBC\xBF"},  // FULLWIDTH LOW LINE
    {'|', "\xEF\xBD\x9C"},  // FULLWIDTH VERTICAL LINE
    {':', "\xEF\xBC\x9A"},  // FULLWIDTH COLON
    {'m', "\xEF\xBD\x8D"},  // FULLWIDTH LATIN SMALL LETTER M
};
const std::vector<std::string> BLANKS = {" ", "\t", "\n", "\r", "\xC2\xA0", "\xE3\x80\x80",
                                         "\xE2\x80\x8B", std::string(1, '\0'), "\xEF\xBB\xBF"};

// One mutation of a key or label: case, blanks, dashes, U+0000, look-alikes,
// prefixes and longer forms, bytes that are no UTF-8.
std::string mutate(Rng& rng, std::string s) {
  switch (pick(rng, 12)) {
    case 0:  // one letter in capitals
      if (!s.empty()) {
        std::size_t i = pick(rng, s.size());
        if (s[i] >= 'a' && s[i] <= 'z') s[i] = static_cast<char>(s[i] - 'a' + 'A');
      }
      return s;
    case 1:  // all in capitals
      for (char& c : s) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      }
      return s;
    case 2:  // a blank before or after
      return chance(rng, 50) ? BLANKS[pick(rng, BLANKS.size())] + s : s + BLANKS[pick(rng, BLANKS.size())];
    case 3:  // a blank or U+0000 inside
      s.insert(pick(rng, s.size() + 1), BLANKS[pick(rng, BLANKS.size())]);
      return s;
    case 4:  // '_' and '-' swapped, once or everywhere
      for (char& c : s) {
        if (c == '_') c = '-';
        else if (c == '-') c = '_';
        if (chance(rng, 50)) break;
      }
      return s;
    case 5: {  // a look-alike for one character
      const auto& [ascii, other] = LOOKALIKES[pick(rng, LOOKALIKES.size())];
      std::size_t at = s.find(ascii);
      if (at != std::string::npos) s.replace(at, 1, other);
      return s;
    }
    case 6:  // a proper prefix
      return s.empty() ? s : s.substr(0, pick(rng, s.size()));
    case 7: {  // something more at the end
      const char* tails[] = {"_here", "s", "x", "-", "*", "|close", ":", "/", "\\", "\xC3\xA9"};
      return s + tails[pick(rng, std::size(tails))];
    }
    case 8: {  // the plugin prefix added, dropped or bent
      if (starts_with(s, "plugin:")) {
        const char* other[] = {"", "Plugin:", "plugin::", "plugin-", "plugins:", "plugin:core:"};
        return other[pick(rng, std::size(other))] + s.substr(7);
      }
      const char* prefix[] = {"plugin:", "plugin:app|", "plugin:window|", "core:"};
      return prefix[pick(rng, std::size(prefix))] + s;
    }
    case 9:  // a byte that is no UTF-8
      s.insert(pick(rng, s.size() + 1), chance(rng, 50) ? "\xFF" : "\xC3");
      return s;
    case 10:  // a combining mark after one character
      s.insert(s.empty() ? 0 : pick(rng, s.size()) + 1, "\xCC\x81");
      return s;
    default:  // the last character doubled
      return s.empty() ? s : s + s.back();
  }
}

std::string make_key(Rng& rng, const std::vector<std::string>& pool) {
  std::string key = pool[pick(rng, pool.size())];
  if (chance(rng, 45)) return key;
  key = mutate(rng, key);
  if (chance(rng, 25)) key = mutate(rng, key);
  return key;
}

std::string make_label(Rng& rng) {
  const char* labels[] = {"main",          "tovra-battle-", "tovra-battle-1", "tovra-battle-a-b",
                          "private-",      "private-x",     "splash",         "tovra-game",
                          "tovra-battle",  "private",       "",               "xmain",
                          "mainx",         "tovra_battle_1", "tovra-battle-*", "*"};
  std::string label = labels[chance(rng, 30) ? 0 : pick(rng, std::size(labels))];
  if (chance(rng, 30)) {
    // further characters after the label, also odd ones
    const std::string tails[] = {"x", "\xD0\xB0", "/", "\\", "*", " ", std::string(1, '\0'), "-"};
    label += tails[pick(rng, std::size(tails))];
  }
  if (chance(rng, 35)) label = mutate(rng, label);
  return label;
}

// Host variants: the text written in the address and what it stands for.
struct HostForm {
  std::string text;
  std::string canonical;  // "?" when the text stands for a host that no grant names
  bool valid = true;
};

// The forms of one host, each with its meaning.
std::vector<HostForm> host_forms(const std::string& host) {
  std::vector<HostForm> forms;
  forms.push_back({host, host});
  std::string upper = host;
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  forms.push_back({upper, host});                     // ASCII case does not count
  forms.push_back({host + ".", host + "."});          // a trailing dot is another host
  std::string first = host.substr(0, host.find('.'));
  std::string rest = host.substr(first.size());       // "" or ".tovra.example"
  // One letter percent-encoded is the same host.
  {
    char hex[4];
    std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(host[0]));
    forms.push_back({hex + host.substr(1), host});
  }
  // A tab inside is dropped by the reader.
  forms.push_back({host.substr(0, 1) + "\t" + host.substr(1), host});
  // A fullwidth first letter and an ideographic full stop map to ASCII.
  if (host[0] >= 'a' && host[0] <= 'z') {
    std::string wide = "\xEF\xBD";
    wide.push_back(static_cast<char>(0x81 + (host[0] - 'a')));
    forms.push_back({wide + host.substr(1), host});
  }
  if (!rest.empty()) {
    forms.push_back({first + "\xE3\x80\x82" + rest.substr(1), host});
    // A soft hyphen inside a label is ignored.
    forms.push_back({first.substr(0, 1) + "\xC2\xAD" + first.substr(1) + rest, host});
    // A Cyrillic look-alike of a letter of the first label: another first
    // label (its punycode form), the same rest.
    std::size_t a = first.find('a');
    if (a != std::string::npos) {
      std::string look = first;
      look.replace(a, 1, "\xD0\xB0");
      forms.push_back({look + rest, "?" + rest});
    }
  }
  return forms;
}

std::vector<HostForm> all_hosts() {
  std::vector<HostForm> hosts;
  const std::vector<std::string> bases = {
      PANEL, GLOBE, DOMAIN, "a." + DOMAIN, "b.a." + DOMAIN, "x-y." + DOMAIN, "evil.example",
      DOMAIN + ".evil.example", "a" + DOMAIN, PANEL + ".evil.example", "panel" + DOMAIN,
      "localhost", "127.0.0.1"};
  for (const std::string& h : bases) {
    for (HostForm& f : host_forms(h)) hosts.push_back(std::move(f));
  }
  // IDNA: a Unicode label and its punycode form are one host.
  hosts.push_back({"b\xC3\xBC" "cher." + DOMAIN, "xn--bcher-kva." + DOMAIN});
  hosts.push_back({"xn--bcher-kva." + DOMAIN, "xn--bcher-kva." + DOMAIN});
  hosts.push_back({"XN--BCHER-KVA." + DOMAIN, "xn--bcher-kva." + DOMAIN});
  hosts.push_back({"b\xC3\xBC" "cher.example", "xn--bcher-kva.example"});
  // The maker's domain with a look-alike letter is not that domain.
  {
    std::string look = DOMAIN;
    std::size_t o = look.find('o');
    if (o != std::string::npos) {
      look.replace(o, 1, "\xD0\xBE");
      hosts.push_back({"a." + look, "?"});
      hosts.push_back({look, "?"});
    }
  }
  // Not hosts at all.
  hosts.push_back({"pa nel." + DOMAIN, "", false});
  hosts.push_back({"a<b." + DOMAIN, "", false});
  hosts.push_back({"[::1", "", false});
  return hosts;
}

struct SchemeForm {
  std::string text;  // up to and including what separates it from the host
  std::string scheme;
};
const std::vector<SchemeForm> SCHEMES = {
    {"https://", "https"}, {"HTTPS://", "https"}, {"HtTpS://", "https"},
    {"https:", "https"},   {"https:/", "https"},  {"https:\\\\", "https"},
    {"https:///", "https"}, {" https://", "https"}, {"\thttps://", "https"},
    {"http://", "http"},   {"HTTP://", "http"},   {"wss://", "wss"},
    {"ws://", "ws"},       {"ftp://", "ftp"},     {"httpss://", "httpss"},
    {"tovra://", "tovra"},
};

struct PortForm {
  std::string text;
  bool https_default;  // the https default port (or none)
  bool valid;
};
const std::vector<PortForm> PORTS = {
    {"", true, true},        {":", true, true},       {":443", true, true},
    {":0443", true, true},   {":8443", false, true},  {":80", false, true},
    {":444", false, true},   {":65536", false, false}, {":4a", false, false},
};

const std::vector<std::string> USERINFO = {"", "", "", "user@", "user:pass@", "@", ":@",
                                           "panel.tovra.example@"};
const std::vector<std::string> PATHS = {
    "", "/", "/app/vantu?standalone=1&sv=1.1.0.18", "/deep/x.html?a=1#frag", "?q", "#f",
    "/x#@evil.example", "/%2e%2e/", "/\xC3\xA9", "/a b"};

struct Page {
  bool local = false;
  std::string url;
  Meaning meaning;
};

Page make_page(Rng& rng, const std::vector<HostForm>& hosts) {
  Page page;
  if (chance(rng, 8)) {
    page.local = true;
    const char* local_urls[] = {"tovra://localhost/index.html", "tovra://localhost/splash.html"};
    page.url = local_urls[pick(rng, 2)];
    return page;
  }
  if (chance(rng, 3)) {
    // Addresses that are no web page of any origin.
    const char* other[] = {"", "not a url", "about:blank", "data:text/html,hi",
                           "javascript:alert(1)", "blob:https://panel.tovra.example/1",
                           "file:///etc/passwd", "tovra://localhost/index.html"};
    page.url = other[pick(rng, std::size(other))];
    page.meaning.valid = false;  // none of them is an https page on a host
    return page;
  }
  // Half the draws take the plain form of scheme and port, so that the
  // near misses of the host are met on otherwise granted addresses.
  const SchemeForm& scheme = SCHEMES[chance(rng, 50) ? 0 : pick(rng, SCHEMES.size())];
  const HostForm& host = hosts[pick(rng, hosts.size())];
  const PortForm& port = PORTS[chance(rng, 50) ? 0 : pick(rng, PORTS.size())];
  const std::string& user = USERINFO[pick(rng, USERINFO.size())];
  const std::string& path = PATHS[pick(rng, PATHS.size())];
  page.url = scheme.text + user + host.text + port.text + path;
  page.meaning.valid = host.valid && port.valid;
  page.meaning.scheme = scheme.scheme;
  page.meaning.host = host.canonical;
  page.meaning.default_port = port.https_default;
  return page;
}

std::string shown(std::string_view s) {
  std::ostringstream out;
  out << '"';
  for (unsigned char c : s) {
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out << hex;
    } else {
      out << c;
    }
  }
  out << '"';
  return out.str();
}

TEST(AdmissionProperty, AMillionRandomCallsAgreeWithTheGrantRules) {
  const CommandAuthority authority = make_command_authority();
  const std::set<std::string> keys = granted_keys();
  ASSERT_EQ(keys.size(), 148u);
  const std::vector<std::string> pool = key_pool();
  const std::vector<HostForm> hosts = all_hosts();

  constexpr std::uint64_t SEED = 0x7e57ad1u;
  constexpr int CALLS = 1'000'000;
  Rng rng(SEED);
  int disagreements = 0;
  int admitted = 0;
  for (int i = 0; i < CALLS; ++i) {
    const std::string key = make_key(rng, pool);
    const std::string label = make_label(rng);
    // The webview label is the window's own; now and then another one,
    // which no grant names (the capability has no webview patterns).
    const std::string webview = chance(rng, 90) ? label : make_label(rng);
    const Page page = make_page(rng, hosts);
    const bool want = oracle(keys, key, label, page.local, page.meaning);
    const bool got = authority.admits(key, label, webview, page.local, page.url);
    admitted += got;
    if (got != want && ++disagreements <= 20) {
      ADD_FAILURE() << "call " << i << ": key " << shown(key) << ", window " << shown(label)
                    << ", webview " << shown(webview) << ", " << (page.local ? "local " : "")
                    << "page " << shown(page.url) << ": admitted " << got << ", oracle " << want;
    }
  }
  EXPECT_EQ(disagreements, 0) << "seed " << SEED;
  // The draw reaches both answers often enough to mean something.
  EXPECT_GT(admitted, CALLS / 50);
  EXPECT_LT(admitted, CALLS / 2);
}

}  // namespace
}  // namespace tovra::context
