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

// The desktop's own switches, whole arguments after the program path, in any
// position. They win over every other argument: asking for help never signs
// anything out. --help wins over --version.
inline constexpr std::string_view HELP_SWITCH = "--help";
inline constexpr std::string_view VERSION_SWITCH = "--version";
enum class InfoMode { None, Help, Version };
InfoMode cli_info_mode(const std::vector<std::string>& args);

// What --help prints: the usage of program (the name it was started by), the
// start address and its rule, the sign-in switches and the environment.
std::string usage_text(std::string_view program);
// What --version prints: "<product name> <version>".
std::string version_text(std::string_view product_name, std::string_view version);

// The program's entry function: --help and --version, the two command-line
// sign-in modes, or the window mode; returns the process's exit code.
int app_main(int argc, char** argv);

}  // namespace tovra::shell
