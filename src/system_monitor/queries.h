#pragma once
// Lists the system-information source does not give (services, start-up
// commands, processes that own a main window) and starting a command line
// for the user ("sysmon_run").
//
// The lists are PowerShell queries of Windows. Their program lines are kept
// and run through the runner; where no such program exists the query prints
// nothing and the command answers its empty list. A command line is split
// into words (no shell) and spawned.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "platform/process.h"

namespace tovra::system_monitor {

// Bound on one console tool: the list commands run on the event loop.
inline constexpr std::chrono::seconds CAPTURE_LIMIT{30};

inline constexpr std::string_view EMPTY_COMMAND_TEXT = "empty";

// Runs a console tool (stdin /dev/null) and gives its standard output as
// UTF-8 text (bad sequences replaced), untrimmed; "" when it cannot start.
// The exit code and the error output are not looked at.
std::string run_hidden_capture(platform::Runner& runner, std::string_view program,
                               const std::vector<std::string>& arguments);

// The trimmed output parsed as one JSON value; nullopt when it is not JSON.
// A byte-order mark is not white space and makes it fail.
std::optional<Json> parse_tool_json(std::string_view output);
// The trimmed output parsed as JSON, else an empty list.
Json json_or_empty_list(std::string_view output);
// The process ids in the window query's output: the non-negative integers of
// a list (low 32 bits), or a single one; anything else gives none.
std::vector<std::uint32_t> window_pids(std::string_view output);

// {"services": V}, {"startup": V}, {"pids": [...]}.
Json list_services(platform::Runner& runner);
Json list_startup(platform::Runner& runner);
Json list_app_windows(platform::Runner& runner);

// Splits a command line into words: blanks separate, '...' and "..." group
// (a backslash escapes '"' and '\' inside double quotes and any character
// outside quotes); no expansion of any kind.
std::vector<std::string> command_words(std::string_view text);
// Trims text ("empty" when nothing is left) and spawns its words without
// waiting; the start failure's text when it cannot start.
Result<void> run_command_line(platform::Runner& runner, std::string_view text);
// The Windows form: "cmd /c start "" <text>", not waited for.
Result<void> run_command_line_windows(platform::Runner& runner, std::string_view text);

}  // namespace tovra::system_monitor
