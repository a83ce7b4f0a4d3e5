#pragma once
// The desktop bridge script that the main and secondary windows carry behind
// their own initialisation globals.

#include <string_view>

namespace tovra::shell {

std::string_view bridge_script();

}  // namespace tovra::shell
