#pragma once
// The process view: the process list ("sysmon_processes"), ending a process
// or a process tree ("sysmon_kill") and changing a process's priority
// ("sysmon_priority").
//
// On Linux a process is ended through a pidfd after its start time was
// checked against pid reuse, and a priority is the nice value of every
// thread. The Windows forms (taskkill.exe, the PowerShell priority script)
// are kept as ender and setter that run through a Runner.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "platform/process.h"
#include "platform/sysinfo.h"
#include "system_monitor/state.h"

namespace tovra::system_monitor {

inline constexpr std::string_view CANNOT_END_TEXT = "this process cannot be ended";
inline constexpr std::string_view NOT_ALLOWED_TEXT = "not allowed";
inline constexpr std::string_view MORE_RIGHTS_TEXT =
    "could not change the priority (more rights needed)";

// "running", "sleeping" (idle too), "stopped", "zombie", "dead" or "other".
std::string_view state_word(platform::sysinfo::ProcessState state);

// One row of the process list; cores is the number of logical cores (at
// least 1).
Json process_row(const platform::sysinfo::Process& process,
                 const std::vector<platform::sysinfo::User>& users, float cores);

// {"processes": rows in table order, "self": own_pid}, after a process
// refresh under the record's lock.
Json list_processes(SystemMonitorState& state, std::uint32_t own_pid);

// Ends one process of the refreshed table; true when that succeeded.
using ProcessEnder = std::function<bool(const platform::sysinfo::Process&)>;
// SIGKILL through a pidfd, refused when the id now belongs to a process with
// another start time.
bool end_process_linux(const platform::sysinfo::Process& process);
// The Windows form: "taskkill.exe /PID <id> /F", success when it exits 0.
bool end_process_taskkill(platform::Runner& runner, const platform::sysinfo::Process& process);

// Under the record's lock: refreshes the table, refuses ids 0-4, own_pid and
// own_pid's parent, lists pid and (with tree) its descendants breadth first
// without own_pid, and ends the listed processes still in the table from the
// last listed to the first. {"asked": listed, "ended": successes}.
Result<Json> end_processes(SystemMonitorState& state, std::uint32_t pid, bool tree,
                           std::uint32_t own_pid, const ProcessEnder& end);

enum class PriorityClass { Idle, BelowNormal, Normal, AboveNormal, High };
// "low" and "efficiency" Idle, "below", "above", "high"; anything else Normal.
PriorityClass priority_class(std::string_view level);
std::string_view priority_class_name(PriorityClass cls);
// The nice value that stands for a class on Linux.
int nice_value(PriorityClass cls);

// Sets the class of one process: null or the error text to answer.
using PrioritySetter = std::function<Result<void>(std::uint32_t pid, PriorityClass cls)>;
// The nice value on every thread; any refusal answers MORE_RIGHTS_TEXT.
Result<void> set_priority_linux(std::uint32_t pid, PriorityClass cls);
// The Windows form: the PowerShell script, "ok" in its output means done; a
// PowerShell that cannot start answers the start failure's text.
std::string priority_script(std::uint32_t pid, PriorityClass cls);
Result<void> set_priority_powershell(platform::Runner& runner, std::uint32_t pid,
                                     PriorityClass cls);

// Refuses ids 0-4 and own_pid with NOT_ALLOWED_TEXT, then sets the class
// that level names.
Result<void> change_priority(std::uint32_t pid, std::string_view level, std::uint32_t own_pid,
                             const PrioritySetter& set);

}  // namespace tovra::system_monitor
