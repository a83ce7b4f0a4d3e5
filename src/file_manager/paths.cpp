/*
 * Takes path text apart and rebuilds it without touching the file system. components() is the
 * shared scanner: the functions that need a last component or compare two paths call it, and cut
 * the original text at the offsets it records, so earlier separators stay as written. Parts come
 * back as views into the caller's text and are valid only while that text lives. Lower-casing is
 * separate and uses ICU only for text that is not pure ASCII.
 */
#include "file_manager/paths.h"

#include <algorithm>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "common/text.h"

namespace tovra::file_manager {

std::vector<Component> components(std::string_view path) {
  std::vector<Component> out;
  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    const std::size_t start = i;
    while (i < path.size() && path[i] != '/') ++i;
    const std::string_view part = path.substr(start, i - start);
    // A trailing '/' yields one last empty part, dropped here: "a//b/" gives "a" at 0 and "b" at
    // 3.
    if (!part.empty() && part != ".") out.push_back({part, start});
  }
  return out;
}

std::optional<std::string_view> final_component(std::string_view path) {
  const auto parts = components(path);
  if (parts.empty() || parts.back().text == "..") return std::nullopt;
  return parts.back().text;
}

std::optional<std::string> parent_path(std::string_view path) {
  const auto parts = components(path);
  // "." (or "./") is the current folder, whose parent is the empty text.
  if (parts.empty()) {
    if (path.empty() || path.front() == '/') return std::nullopt;
    return std::string();
  }
  std::string_view head = path.substr(0, parts.back().offset);
  // Noted before the separators are stripped: "/home" and "docs" both end with an empty head, and
  // only this flag tells parent "/" from parent "".
  const bool rooted = !head.empty() && head.front() == '/';
  while (!head.empty() && head.back() == '/') head.remove_suffix(1);
  if (head.empty() && rooted) return std::string("/");
  return std::string(head);
}

std::string join_path(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (!out.empty() && out.back() != '/') out += '/';
  out.append(name);
  return out;
}

std::string with_final_component(std::string_view path, std::string_view name) {
  const auto parts = components(path);
  if (parts.empty() || parts.back().text == "..") return join_path(path, name);
  // The text before the old component is kept byte for byte and what follows it is dropped:
  // "a//b/" with name "c" gives "a//c".
  std::string out(path.substr(0, parts.back().offset));
  out.append(name);
  return out;
}

NameParts split_name(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  // ".." needs its own test, as its last '.' is at index 1 and would give stem "." with an empty
  // extension.
  if (name == ".." || dot == std::string_view::npos || dot == 0) return {name, {}, false};
  return {name.substr(0, dot), name.substr(dot + 1), true};
}

bool lies_within(std::string_view inner, std::string_view outer) {
  const bool inner_rooted = !inner.empty() && inner.front() == '/';
  const bool outer_rooted = !outer.empty() && outer.front() == '/';
  if (inner_rooted != outer_rooted) return false;
  const auto in = components(inner);
  const auto out = components(outer);
  // Keeps in[i] below in range. Whole components are compared, so "/home/ann2" does not lie within
  // "/home/ann".
  if (out.size() > in.size()) return false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (in[i].text != out[i].text) return false;
  }
  return true;
}

void append_unicode_lower(std::string& out, std::string_view text) {
  // ASCII text lower-cases letter by letter under the full mapping too.
  if (std::all_of(text.begin(), text.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    // out may already hold text, so only the part appended from here on is changed.
    const std::size_t at = out.size();
    out.append(text);
    for (std::size_t i = at; i < out.size(); ++i) {
      if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] - 'A' + 'a');
    }
    return;
  }
  const std::string valid = text::to_utf8_lossy(text);
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(valid);
  s.toLower(icu::Locale::getRoot());
  s.toUTF8String(out);
}

std::string unicode_lower(std::string_view text) {
  std::string out;
  append_unicode_lower(out, text);
  return out;
}

}  // namespace tovra::file_manager
