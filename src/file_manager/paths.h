#pragma once
// Path text helpers of the file manager. Paths from the page are used as
// given; these only take them apart: '/' separates components, repeated
// separators and "." components are ignored, ".." is kept as written (never
// resolved).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovra::file_manager {

struct Component {
  std::string_view text;
  std::size_t offset;  // where it starts in the path text
};

// The components of a path, without empty and "." parts.
std::vector<Component> components(std::string_view path);

// The final component, or nullopt when the path has none: "", "/", ".", and
// paths whose last component is "..".
std::optional<std::string_view> final_component(std::string_view path);

// The path without its last component ("/home/ann" -> "/home", "/home" -> "/",
// "docs" -> "", "." -> ""); nullopt when there is none to take off ("", "/").
std::optional<std::string> parent_path(std::string_view path);

// folder + '/' + name, without doubling a separator; an empty folder gives
// the name alone.
std::string join_path(std::string_view folder, std::string_view name);

// The path with its final component replaced by name (the same folder); a
// path without a final component gets name appended.
std::string with_final_component(std::string_view path, std::string_view name);

// A file name taken apart at its last '.': stem "archive.tar" and extension
// "gz" for archive.tar.gz. No extension (has_extension false) when the name
// has no '.', when its only '.' is the first character (.gitignore) or for
// "..". "notes." has the empty extension.
struct NameParts {
  std::string_view stem;
  std::string_view extension;
  bool has_extension = false;
};
NameParts split_name(std::string_view name);

// True when the components of `outer` are a leading part of those of
// `inner` (also when both are the same path); an absolute and a relative
// path never contain each other. Compared byte for byte.
bool lies_within(std::string_view inner, std::string_view outer);

// Full Unicode lower-casing (ICU, root locale). Ill-formed UTF-8 becomes
// U+FFFD first.
std::string unicode_lower(std::string_view text);
// The same, appended to out.
void append_unicode_lower(std::string& out, std::string_view text);

// A NUL byte would cut the path short at the system call: such paths are
// refused.
inline bool has_nul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

}  // namespace tovra::file_manager
