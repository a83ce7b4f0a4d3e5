#pragma once
// Connections, firewall rules and the signature-server probe. The tool lines
// (netstat, netsh, curl) run through the process runner with exactly the
// arguments below; their output parsers are plain functions of the text.
//
// On Linux the established connections come from the kernel's socket tables
// under /proc (proc_connections): a netstat found here is the net-tools one,
// whose columns differ from the layout net_inspect_rows reads.

#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "platform/process.h"

namespace tovra::security_suite {

inline constexpr std::string_view PROBE_PATH = "/clamav";
inline constexpr std::string_view UPDATED_MESSAGE = "signatures updated";
inline constexpr std::string_view OFFLINE_MESSAGE = "offline — last signatures kept";

std::vector<std::string> netstat_argv();
std::vector<std::string> fw_rules_argv();
// "allow" when action is exactly "allow", else "block".
std::string fw_action_word(std::string_view action);
std::vector<std::string> fw_set_rule_argv(const std::string& name, const std::string& action_word);
std::vector<std::string> probe_argv(const std::string& probe_address);

// One {"local", "pid", "remote"} per line holding "ESTABLISHED": the second,
// third and fifth white-space separated fields, "" when missing.
Json net_inspect_rows(std::string_view output);
// One {"name": the trimmed line} per line holding "Rule Name".
Json fw_rule_rows(std::string_view output);
// Online when curl's output, trimmed, is exactly "200".
bool probe_online(std::string_view output);

// Runs the program and gives its standard output as text (bad UTF-8
// replaced); the empty text when it cannot be started. The exit status and
// the error output are not looked at.
std::string run_for_output(platform::Runner& runner, std::vector<std::string> argv);

// Runs a tool whose outcome matters: success when it exits 0; otherwise its
// own message (standard error, else standard output, trimmed), or what ended
// it; "program not found" or the start error when it cannot start.
Result<void> run_checked(platform::Runner& runner, std::vector<std::string> argv);

// netstat -ano through the runner, parsed by net_inspect_rows.
Json netstat_connections(platform::Runner& runner);

// The established TCP connections (IPv4, then IPv6) from proc_root/net/tcp and
// proc_root/net/tcp6, in table order: "local" and "remote" as address:port
// ("[address]:port" for IPv6), "pid" the lowest process id whose descriptors
// hold the socket, "" when none can be seen.
Json proc_connections(const std::string& proc_root);

}  // namespace tovra::security_suite
