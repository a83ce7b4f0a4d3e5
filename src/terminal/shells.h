#pragma once
// The shells the terminal page may offer: rows of {"id", "name", "path"}.
//
// Linux: the login shells of /etc/shells that exist and are executable, one
// row per program name (the first listed path wins, so /bin/bash and
// /usr/bin/bash give one "bash" row). The id is the program name; the name is
// the page's label word: "shell-ps" for powershell, "shell-ps7" for pwsh,
// "shell-" and the id for the others.
// Windows: the fixed rows of the system folder and the usual install places.

#include <functional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace tovra::terminal {

using PathTest = std::function<bool(const std::string& path)>;

// The row, keys in byte order ("id", "name", "path").
Json shell_entry(std::string_view id, std::string_view name, std::string_view path);

// Rows from the text of an /etc/shells file: absolute paths, one a line;
// blank lines and lines starting with '#' are skipped.
Json listed_shells(std::string_view etc_shells, const PathTest& executable);

// The Windows rows: powershell, pwsh (7 before 6), cmd (always), wsl and git
// bash under system_root ("C:\Windows" when the variable is unset).
Json windows_shells(std::string_view system_root, const PathTest& exists);

// True for an existing regular file (links followed) that we may execute.
bool is_executable_file(const std::string& path);

// {"shells": rows} for this system: listed_shells of the given file.
Json shells_answer(const std::string& etc_shells_path);

}  // namespace tovra::terminal
