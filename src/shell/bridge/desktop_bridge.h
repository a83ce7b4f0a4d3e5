#pragma once
// The desktop bridge script that the main window and the secondary windows
// carry at the end of their initialisation scripts: the speech bridge, the
// launcher scope guard, the program-installer bridge and the ready signal.

#include <string_view>

namespace tovra::shell {

// The script's text (UTF-8), with this build's maker domain filled in.
std::string_view desktop_bridge_script();

}  // namespace tovra::shell
