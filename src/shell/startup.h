#pragma once
// Start-up: the entry function, the command-line switches, the start address
// and the display name.

#include <string>
#include <string_view>
#include <vector>

namespace tovra::shell {

// The first argument after the program path when it is an https address on
// the panel host (host compared after the URL parser's normalisation; port,
// path, query and fragment not compared), verbatim as typed; else PANEL_URL.
std::string choose_start_address(const std::vector<std::string>& args);

inline constexpr std::string_view PERSIAN_DISPLAY_NAME = "نقشهٔ توورا";
inline constexpr std::string_view ENGLISH_DISPLAY_NAME = "Tovra Maps";

// "نقشهٔ توورا" when the user's interface language is Persian, else "Tovra Maps".
std::string product_display_name();
std::string display_name_for_language_id(unsigned primary_language_id);

// Sets WEBKIT_DISABLE_DMABUF_RENDERER and WEBKIT_DISABLE_COMPOSITING_MODE to
// "1" when absent; a variable that is present, even empty, is left alone.
void set_webkit_environment();

// The program's entry function: the two command-line sign-in modes, or the
// window mode; returns the process's exit code.
int app_main(int argc, char** argv);

}  // namespace tovra::shell
