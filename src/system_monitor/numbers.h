#pragma once
// JSON numbers of the monitor's answers: a value that is not finite is
// written as null.

#include <cmath>

#include "common/json.h"

namespace tovra::system_monitor {

inline Json number(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }
// A single-precision figure, widened to double.
inline Json number(float v) { return number(static_cast<double>(v)); }

}  // namespace tovra::system_monitor
