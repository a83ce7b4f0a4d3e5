#include "shell/bridge_script.h"

namespace tovra::shell {

// The desktop bridge joins the initialisation scripts once its source is in the tree.
std::string_view bridge_script() { return {}; }

}  // namespace tovra::shell
