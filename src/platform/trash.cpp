/*
 * Turns each path into the real path of its folder plus the item's own name, and hands the result
 * to GIO's trash call. A move runs in two passes, first resolving the whole list and then trashing
 * item by item, so a bad path is found while nothing has moved yet. Failures from both passes go
 * through one helper that puts the common prefix in front.
 */
#include "platform/trash.h"

#include <gio/gio.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "common/text.h"

namespace tovra::platform {

namespace {

Error trash_error(std::string_view what) {
  return err(std::string(TRASH_ERROR_PREFIX) + std::string(what));
}

// The last component of a '/'-separated path, ignoring empty and "."
// components, with the offset where it starts; npos when there is none.
std::size_t last_component(std::string_view path, std::string_view& name) {
  // Works from the end backwards. For "a/b/./" it skips the slash, passes over ".", then finds "b"
  // at offset 2, and the caller takes "a/" as the folder.
  std::size_t end = path.size();
  while (end > 0) {
    while (end > 0 && path[end - 1] == '/') --end;
    std::size_t start = end;
    while (start > 0 && path[start - 1] != '/') --start;
    const std::string_view part = path.substr(start, end - start);
    if (part.empty()) return std::string_view::npos;
    if (part != ".") {
      name = part;
      return start;
    }
    end = start;
  }
  return std::string_view::npos;
}

class GioTrash final : public Trash {
 public:
  Result<void> move_to_trash(const std::vector<std::string>& paths) override {
    std::vector<std::string> resolved;
    resolved.reserve(paths.size());
    for (const auto& p : paths) {
      auto r = resolve_for_trash(p);
      if (!r) return std::move(r).take_error();
      resolved.push_back(std::move(*r));
    }
    for (const auto& p : resolved) {
      std::unique_ptr<GFile, decltype(&g_object_unref)> file(g_file_new_for_path(p.c_str()),
                                                             g_object_unref);
      GError* error = nullptr;
      if (!g_file_trash(file.get(), nullptr, &error)) {
        std::string what = error != nullptr ? text::to_utf8_lossy(error->message) : "unknown error";
        if (error != nullptr) g_error_free(error);
        return trash_error(what);
      }
    }
    return {};
  }
};

}  // namespace

Result<std::string> resolve_for_trash(std::string_view path) {
  if (path.empty()) return trash_error("empty path");
  const std::string shown = text::to_utf8_lossy(path);
  // The C calls stop at a NUL, so the path they act on would be shorter than the one given.
  if (path.find('\0') != std::string_view::npos) {
    return trash_error(shown + ": " + text::os_error(EINVAL));
  }
  std::string_view name;
  const std::size_t at = last_component(path, name);
  if (at == std::string_view::npos || name == "..") {
    return trash_error(shown + " has no file name (a root cannot go to the trash)");
  }
  // "notes.txt" starts at offset 0 and leaves no folder, so the working directory stands in; "/a"
  // leaves "/".
  std::string folder(path.substr(0, at));
  if (folder.empty()) folder.push_back('.');
  // With a null buffer realpath allocates the result with malloc, hence std::free.
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(folder.c_str(), nullptr), std::free);
  if (!real) {
    return trash_error("cannot resolve the folder of " + shown + ": " + text::os_error(errno));
  }
  std::string full(real.get());
  // Only the root comes back with a final slash, so "/" and "a" give "/a", not "//a".
  if (full.empty() || full.back() != '/') full += '/';
  full.append(name);
  return full;
}

Trash& system_trash() {
  static GioTrash trash;
  return trash;
}

}  // namespace tovra::platform
