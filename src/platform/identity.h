#pragma once
// Who the process is for the desktop (window-manager class and program name)
// and which language its user interface is in.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tovra::platform {

// Sets the program name (g_set_prgname) and the GDK program class, which the
// window manager sees as the two parts of WM_CLASS, to the application
// identifier. Call it on the main thread, before or after GTK is
// initialised: a class set earlier is applied again when GDK opens its
// display. An empty identifier changes nothing.
void set_process_identity(std::string_view identifier);

// std::getenv as an optional text.
std::optional<std::string> default_getenv(const char* name);

// User-interface language: the primary language subtag, lower case ("fa",
// "en", "fil"), of the first of LANGUAGE, LC_ALL, LC_MESSAGES and LANG that is
// set and not empty; for LANGUAGE its first non-empty ':' entry counts. That
// first value decides alone: a "C" or "POSIX" locale ("C.UTF-8" included), or
// a value whose first subtag is not two or three letters, gives "" and the
// later variables are not looked at. "" when none is set.
std::string ui_language(
    const std::function<std::optional<std::string>(const char*)>& getenv = default_getenv);

// The Windows primary language identifier of a language subtag where one is
// known (fa 0x29, en 0x09, ar 0x01, ...), else 0. Case does not matter.
unsigned primary_language_id(std::string_view language);

}  // namespace tovra::platform
