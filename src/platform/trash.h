#pragma once
// The recycle bin: the freedesktop trash through GIO. Items are moved into
// the user's trash (restorable from any desktop's trash view); nothing is
// ever deleted outright.

#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace tovra::platform {

// Every failure text of the mover starts with this.
inline constexpr std::string_view TRASH_ERROR_PREFIX = "Error during a `trash` operation: ";

class Trash {
 public:
  virtual ~Trash() = default;
  // Resolves every path first (resolve_for_trash) and refuses the whole list,
  // before anything moves, when one cannot be resolved. Then moves the items
  // in order and stops at the first that cannot be trashed; the ones before it
  // stay in the trash. Errors start with TRASH_ERROR_PREFIX.
  virtual Result<void> move_to_trash(const std::vector<std::string>& paths) = 0;
};

// The full path the trash is given for one item: a relative path is taken
// against the working directory, the containing folder is resolved to its
// real path and the item's own name appended (a final link is not followed,
// so a link goes to the trash, not its target). Refuses an empty path, a path
// without a final name (the root, a path ending in ".."), a NUL byte, and a
// containing folder that cannot be resolved.
Result<std::string> resolve_for_trash(std::string_view path);

// The GIO implementation (one process-wide instance).
Trash& system_trash();

}  // namespace tovra::platform
