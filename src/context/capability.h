#pragma once
// The one capability of the shell and its resolved form: for every command
// key the grants (origin and window patterns) under which a page may invoke
// it. The webview layer asks CommandAuthority::admits before anything else
// runs for an invoke.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.h"
#include "common/url_pattern.h"
#include "context/acl.h"

namespace tovra::context {

// A label pattern: '*' matches any run of characters (also none), every
// other character only itself, case-sensitive; '/' and '\' count as the same
// character.
class Glob {
 public:
  static Glob compile(std::string_view pattern);
  bool matches(std::string_view label) const;
  const std::string& source() const { return source_; }

 private:
  std::string source_;
  bool has_star_ = false;
  std::string prefix_;                // before the first star (the whole text without one)
  std::string suffix_;                // after the last star
  std::vector<std::string> middles_;  // the non-empty runs between stars, in order
};

// A page served by the shell itself from its embedded assets.
struct LocalOrigin {};
// A page on the web, matched by a URL pattern (kept with its source text).
struct RemoteOrigin {
  std::string source;
  url::UrlPattern pattern;
};
using OriginContext = std::variant<LocalOrigin, RemoteOrigin>;

struct CommandGrant {
  OriginContext origin;
  std::vector<Glob> windows;
  std::vector<Glob> webviews;
  std::optional<std::uint64_t> scope;
};

using CommandMap = std::map<std::string, std::vector<CommandGrant>, std::less<>>;

// A capability as declared, before it is resolved.
struct Capability {
  std::string identifier;
  bool local = false;                     // granted to the shell's own pages
  std::vector<std::string> remote_urls;   // URL pattern texts, in order
  std::vector<std::string> windows;       // window-label globs, in order
  std::vector<std::string> webviews;      // webview-label globs, in order
  std::vector<std::string> permissions;   // granted identifiers; bare ones are the app's own
};

// "shell-capability": the 56 allow- permissions of the own commands and the
// default set of "core", for the windows "main", "tovra-battle-*" and
// "private-*", on local pages and the panel, globe and maker-subdomain origins.
Capability shell_capability();

// A remote origin text as a URL pattern: read as a constructor string, the
// pathname becomes "*" when it is missing, empty or "/", the search and hash
// "*" when missing or empty, so the pattern covers the whole origin.
Result<url::UrlPattern> compile_origin_pattern(std::string_view text);

// What the remote origin patterns said of the page addresses seen lately:
// the panel calls with the same address again and again, and a pattern test
// parses the address afresh each time. Keyed by the address text and the
// pattern's source text; safe for any thread. Forgets everything once it
// holds MAX_ADDRESSES addresses; an address longer than MAX_ADDRESS_BYTES is
// tested afresh every time and not kept, so the memo stays small.
class OriginMemo {
 public:
  static constexpr std::size_t MAX_ADDRESSES = 64;
  static constexpr std::size_t MAX_ADDRESS_BYTES = 2048;
  bool test(const RemoteOrigin& origin, std::string_view page_url);

 private:
  std::mutex mu_;
  std::map<std::string, std::vector<std::pair<std::string, bool>>, std::less<>> seen_;
};

// The admission data the webview layer keeps: the manifests and the resolved
// capability. Immutable once built.
struct CommandAuthority {
  ManifestMap manifests;
  CommandMap allowed;
  CommandMap denied;
  bool has_app_manifest = false;

  // Admission of one invoke. `local` tells whether the calling page is served
  // from the embedded assets; otherwise page_url is its current address. A
  // key in the denied map is refused; otherwise the key's grants are tried in
  // order, and one matches when its origin matches the call and one of its
  // webview patterns matches the webview label or one of its window patterns
  // the window label.
  bool admits(std::string_view key, std::string_view window_label, std::string_view webview_label,
              bool local, std::string_view page_url) const;

  // Shared by copies, as the compiled patterns are.
  std::shared_ptr<OriginMemo> origin_memo = std::make_shared<OriginMemo>();
};

// Resolves a capability against the manifests into a CommandAuthority that
// owns them. Errors: an identifier that names nothing, a pattern that does
// not compile.
Result<CommandAuthority> resolve_capability(const Capability& capability, ManifestMap manifests);

// The refusal text of the admission check.
std::string not_allowed_text(std::string_view key);

}  // namespace tovra::context
