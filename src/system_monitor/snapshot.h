#pragma once
// "sysmon_snapshot": refreshes the fast-changing figures of the record and
// answers every figure the panel shows in one object.

#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "system_monitor/state.h"

namespace tovra::system_monitor {

// True when the name begins with "vEthernet" or its full Unicode lower-case
// form contains "loopback".
bool is_virtual_interface(std::string_view name);

// One interface's row; elapsed is the seconds since the previous snapshot
// (at least 0.001).
Json network_row(const std::string& name, const InterfaceEntry& entry, double elapsed);

// The snapshot as of `now`, under the record's lock: processor usage and
// memory refreshed, every known interface's counters and every known
// volume's free space re-read, the sensors, load and system facts read
// afresh. The process table is not refreshed.
Json take_snapshot(SystemMonitorState& state, Clock::time_point now);

// The command's body: the page guard, then the snapshot at this moment.
Result<Json> sysmon_snapshot_body(SystemMonitorState& state);

}  // namespace tovra::system_monitor
