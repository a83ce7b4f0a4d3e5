#include "context/capability.h"

#include <algorithm>
#include <set>

#include "tovra/build_settings.h"

namespace tovra::context {

namespace {

std::string with_one_slash(std::string_view s) {
  std::string out(s);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

}  // namespace

Glob Glob::compile(std::string_view pattern) {
  Glob g;
  g.source_ = std::string(pattern);
  const std::string p = with_one_slash(pattern);
  std::vector<std::string> runs;
  std::size_t start = 0;
  for (std::size_t star; (star = p.find('*', start)) != std::string::npos; start = star + 1) {
    runs.push_back(p.substr(start, star - start));
  }
  runs.push_back(p.substr(start));
  g.has_star_ = runs.size() > 1;
  g.prefix_ = runs.front();
  if (g.has_star_) {
    g.suffix_ = runs.back();
    for (std::size_t i = 1; i + 1 < runs.size(); ++i) {
      if (!runs[i].empty()) g.middles_.push_back(runs[i]);
    }
  }
  return g;
}

bool Glob::matches(std::string_view label) const {
  const std::string s = with_one_slash(label);
  if (!has_star_) return s == prefix_;
  if (s.size() < prefix_.size() + suffix_.size()) return false;
  if (s.compare(0, prefix_.size(), prefix_) != 0) return false;
  if (s.compare(s.size() - suffix_.size(), suffix_.size(), suffix_) != 0) return false;
  // The middle runs in order between prefix and suffix; taking each at its
  // leftmost place leaves the most room for the rest.
  std::size_t pos = prefix_.size();
  const std::size_t end = s.size() - suffix_.size();
  for (const std::string& run : middles_) {
    const std::size_t at = s.find(run, pos);
    if (at == std::string::npos || at + run.size() > end) return false;
    pos = at + run.size();
  }
  return true;
}

Capability shell_capability() {
  Capability c;
  c.identifier = "shell-capability";
  c.local = true;
  c.remote_urls = {std::string(settings::PANEL_ORIGIN), std::string(settings::GLOBE_ORIGIN),
                   std::string(settings::SUBDOMAIN_ORIGIN_PATTERN)};
  c.windows = {"main", "tovra-battle-*", "private-*"};
  for (std::string_view command : own_commands()) c.permissions.push_back(allow_identifier(command));
  c.permissions.push_back(std::string(CORE_MANIFEST_KEY) + ":default");
  return c;
}

Result<url::UrlPattern> compile_origin_pattern(std::string_view text) {
  Result<url::UrlPatternInit> init = url::parse_constructor_string(text);
  if (!init) return err("origin pattern " + std::string(text) + ": " + init.error());
  url::UrlPatternInit& i = *init;
  if (!i.pathname || i.pathname->empty() || *i.pathname == "/") i.pathname.emplace("*");
  if (!i.search || i.search->empty()) i.search.emplace("*");
  if (!i.hash || i.hash->empty()) i.hash.emplace("*");
  Result<url::UrlPattern> pattern = url::UrlPattern::create(i);
  if (!pattern) return err("origin pattern " + std::string(text) + ": " + pattern.error());
  return pattern;
}

Result<CommandAuthority> resolve_capability(const Capability& capability, ManifestMap manifests) {
  // The grant list every collected key receives, compiled once; copies share
  // the compiled URL patterns.
  std::vector<Glob> windows;
  for (const std::string& w : capability.windows) windows.push_back(Glob::compile(w));
  std::vector<Glob> webviews;
  for (const std::string& w : capability.webviews) webviews.push_back(Glob::compile(w));
  std::vector<CommandGrant> grants;
  if (capability.local) grants.push_back({LocalOrigin{}, windows, webviews, std::nullopt});
  for (const std::string& text : capability.remote_urls) {
    Result<url::UrlPattern> pattern = compile_origin_pattern(text);
    if (!pattern) return std::move(pattern).take_error();
    grants.push_back({RemoteOrigin{text, std::move(pattern).value()}, windows, webviews, std::nullopt});
  }

  CommandAuthority authority;
  for (const std::string& identifier : capability.permissions) {
    Result<Expansion> e = expand(manifests, identifier, APP_MANIFEST_KEY);
    if (!e) return std::move(e).take_error();
    for (const std::string& key : e->allowed) authority.allowed.try_emplace(key, grants);
    for (const std::string& key : e->denied) authority.denied.try_emplace(key, grants);
  }
  authority.has_app_manifest = manifests.count(APP_MANIFEST_KEY) != 0;
  authority.manifests = std::move(manifests);
  return authority;
}

bool CommandAuthority::admits(std::string_view key, std::string_view window_label,
                              std::string_view webview_label, bool local,
                              std::string_view page_url) const {
  if (denied.find(key) != denied.end()) return false;
  const auto it = allowed.find(key);
  if (it == allowed.end()) return false;
  for (const CommandGrant& grant : it->second) {
    const bool origin_matches = std::visit(
        [&](const auto& origin) {
          using T = std::decay_t<decltype(origin)>;
          if constexpr (std::is_same_v<T, LocalOrigin>) {
            return local;
          } else {
            return !local && origin_memo->test(origin, page_url);
          }
        },
        grant.origin);
    if (!origin_matches) continue;
    const auto label_matches = [](const std::vector<Glob>& globs, std::string_view label) {
      return std::any_of(globs.begin(), globs.end(), [&](const Glob& g) { return g.matches(label); });
    };
    if (label_matches(grant.webviews, webview_label) || label_matches(grant.windows, window_label)) {
      return true;
    }
  }
  return false;
}

bool OriginMemo::test(const RemoteOrigin& origin, std::string_view page_url) {
  if (page_url.size() > MAX_ADDRESS_BYTES) return origin.pattern.test(page_url);
  std::lock_guard lock(mu_);
  auto it = seen_.find(page_url);
  if (it == seen_.end()) {
    if (seen_.size() >= MAX_ADDRESSES) seen_.clear();
    it = seen_.emplace(std::string(page_url), std::vector<std::pair<std::string, bool>>{}).first;
  }
  for (const auto& [source, result] : it->second) {
    if (source == origin.source) return result;
  }
  const bool result = origin.pattern.test(page_url);
  it->second.emplace_back(origin.source, result);
  return result;
}

std::string not_allowed_text(std::string_view key) {
  return "Command " + std::string(key) + " not allowed by ACL";
}

}  // namespace tovra::context
