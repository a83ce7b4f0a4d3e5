/*
 * Turns text from command-line tools and the kernel's socket tables into JSON rows, a yes or no,
 * or an error message. One path builds an argument list, passes it to the runner under a shared
 * time bound, and hands the captured text to a parser. The other reads the socket tables first,
 * then walks the process descriptors to put a pid on the sockets found. Both connection paths give
 * rows with the same three text keys, so a caller can take either. No state is kept between calls;
 * the line and field helpers return views, so the text they cut must outlive them.
 */
#include "security_suite/network.h"

#include <arpa/inet.h>
#include <unicode/uchar.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>

#include "common/text.h"
#include "security_suite/files.h"

namespace tovra::security_suite {

namespace {

// curl gives up after 5 s itself; the bound only keeps a stuck tool from
// holding the event loop for ever.
constexpr std::chrono::milliseconds TOOL_BOUND{30'000};

template <class F>
void for_each_line(std::string_view text, F&& f) {
  // A final newline ends the last line and adds no empty one, while blank lines in between do
  // reach f. "a\r\n\nb\n" gives "a", "" and "b".
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    f(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

// Fields of a UTF-8 line at runs of Unicode white space.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  std::size_t start = std::string_view::npos;
  while (i < line.size()) {
    // next_scalar moves i past the whole character, so its first byte is kept here. Ending a field
    // at i would take the white-space character into it.
    const std::size_t at = i;
    const char32_t c = text::next_scalar(line, i);
    if (u_isUWhiteSpace(static_cast<UChar32>(c))) {
      if (start != std::string_view::npos) out.push_back(line.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) out.push_back(line.substr(start));
  return out;
}

std::optional<std::uint64_t> parse_uint(std::string_view s, int base) {
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  // The whole text must be digits of the base: "12a", "" and a value over 64 bits all give
  // nullopt. socket_owners relies on this to tell pid folders from other names.
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// "0100007F:1F90" (v4) or 32 hex digits and a port (v6): each 32-bit group
// is the address bytes as the kernel holds them, printed as a native number.
std::optional<std::string> socket_address(std::string_view field, bool v6) {
  const std::size_t colon = field.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view hex = field.substr(0, colon);
  const auto port = parse_uint(field.substr(colon + 1), 16);
  // The exact length keeps the loop below inside bytes: 8 digits fill one 4-byte group, 32 fill
  // all four.
  if (!port || *port > 0xFFFF || hex.size() != (v6 ? 32u : 8u)) return std::nullopt;
  unsigned char bytes[16];
  for (std::size_t g = 0; g < hex.size() / 8; ++g) {
    const auto word = parse_uint(hex.substr(g * 8, 8), 16);
    if (!word) return std::nullopt;
    const auto w = static_cast<std::uint32_t>(*word);
    std::memcpy(bytes + g * 4, &w, 4);
  }
  char buf[INET6_ADDRSTRLEN];
  if (::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes, buf, sizeof buf) == nullptr) return std::nullopt;
  const std::string port_text = std::to_string(*port);
  return v6 ? "[" + std::string(buf) + "]:" + port_text : std::string(buf) + ":" + port_text;
}

struct Socket {
  std::string local;
  std::string remote;
  // Links a table row to a descriptor link. 0 means no owner is looked up and the row's pid stays
  // empty.
  std::uint64_t inode = 0;
};

// Rows of one socket table in state 01 (established); the header and lines
// that do not parse are passed over.
void established(const std::string& table, bool v6, std::vector<Socket>& out) {
  auto content = read_whole_file(table);
  // A table that cannot be read adds no rows, so a system without the IPv6 table still lists its
  // IPv4 connections.
  if (!content) return;
  for_each_line(*content, [&](std::string_view line) {
    const auto f = fields(line);
    // sl local remote st tx:rx tr:when retrnsmt uid timeout inode ...
    if (f.size() < 10 || f[3] != "01") return;
    auto local = socket_address(f[1], v6);
    auto remote = socket_address(f[2], v6);
    const auto inode = parse_uint(f[9], 10);
    if (!local || !remote || !inode) return;
    out.push_back(Socket{std::move(*local), std::move(*remote), *inode});
  });
}

// The lowest pid holding each wanted socket, from the "socket:[inode]" links
// in every proc_root/<pid>/fd folder that can be read.
std::map<std::uint64_t, std::uint64_t> socket_owners(const std::string& proc_root,
                                                     const std::map<std::uint64_t, bool>& wanted) {
  std::map<std::uint64_t, std::uint64_t> owners;
  auto pids = list_folder(proc_root);
  if (!pids) return owners;
  for (const auto& name : *pids) {
    const auto pid = parse_uint(name, 10);
    if (!pid) continue;
    const std::string fd_dir = join_path(join_path(proc_root, name), "fd");
    auto fds = list_folder(fd_dir);
    // Another user's descriptors usually cannot be listed without extra rights. Such a process is
    // skipped, and its sockets may end up with no pid.
    if (!fds) continue;
    for (const auto& fd : *fds) {
      char target[64];
      const std::string link = join_path(fd_dir, fd);
      const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
      // readlink cuts a long target silently and adds no closing NUL. A full buffer may therefore
      // be a cut name and is passed over.
      if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) continue;
      const std::string_view t(target, static_cast<std::size_t>(n));
      if (!t.starts_with("socket:[") || !t.ends_with("]")) continue;
      // Drops the 8 characters of "socket:[" and the closing bracket: "socket:[12345]" has 14
      // characters, which leaves 5 digits.
      const auto inode = parse_uint(t.substr(8, t.size() - 9), 10);
      if (!inode || wanted.count(*inode) == 0) continue;
      auto [it, fresh] = owners.emplace(*inode, *pid);
      // Processes can share a socket, for example after a fork, and the folder order is not relied
      // on. Keeping the smaller pid makes the answer independent of that order.
      if (!fresh && *pid < it->second) it->second = *pid;
    }
  }
  return owners;
}

}  // namespace

std::vector<std::string> netstat_argv() { return {"netstat", "-ano"}; }

std::vector<std::string> fw_rules_argv() {
  return {"netsh", "advfirewall", "firewall", "show", "rule"};
}

std::string fw_action_word(std::string_view action) {
  return action == "allow" ? "allow" : "block";
}

std::vector<std::string> fw_set_rule_argv(const std::string& name, const std::string& action_word) {
  return {"netsh", "advfirewall", "firewall", "add",     "rule",
          "name=", name,          "dir=in",   "action=", action_word};
}

std::vector<std::string> probe_argv(const std::string& probe_address) {
  // The body goes to /dev/null, so standard output carries just the status code that probe_online
  // compares. Redirects are not followed, so a 301 counts as offline.
  return {"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "5", probe_address};
}

Json net_inspect_rows(std::string_view output) {
  // Decoded before splitting because fields expects valid UTF-8. The views point into clean, so
  // their text is copied into the rows.
  const std::string clean = text::to_utf8_lossy(output);
  Json rows = Json::array();
  for_each_line(clean, [&](std::string_view line) {
    if (line.find("ESTABLISHED") == std::string_view::npos) return;
    const auto f = fields(line);
    auto at = [&](std::size_t n) { return n < f.size() ? std::string(f[n]) : std::string(); };
    // A line "TCP a:1 b:2 ESTABLISHED 77" gives local "a:1", remote "b:2" and pid "77".
    rows.push_back({{"local", at(1)}, {"pid", at(4)}, {"remote", at(2)}});
  });
  return rows;
}

Json fw_rule_rows(std::string_view output) {
  const std::string clean = text::to_utf8_lossy(output);
  Json rows = Json::array();
  for_each_line(clean, [&](std::string_view line) {
    if (line.find("Rule Name") == std::string_view::npos) return;
    rows.push_back({{"name", std::string(text::trim(line))}});
  });
  return rows;
}

bool probe_online(std::string_view output) { return text::trim(output) == "200"; }

namespace {

Result<platform::RunOutput> run_tool(platform::Runner& runner, std::vector<std::string> argv) {
  platform::RunOptions options;
  options.argv = std::move(argv);
  options.timeout = TOOL_BOUND;
  return runner.run(options);
}

}  // namespace

std::string run_for_output(platform::Runner& runner, std::vector<std::string> argv) {
  auto r = run_tool(runner, std::move(argv));
  // A tool that did not start looks the same as one that printed nothing: the row parsers then
  // give an empty array and probe_online gives false.
  if (!r) return {};
  return text::to_utf8_lossy(r->out);
}

Result<void> run_checked(platform::Runner& runner, std::vector<std::string> argv) {
  // Copied before argv is moved away, since the messages at the end still name the program.
  const std::string program = argv.empty() ? std::string() : argv.front();
  auto r = run_tool(runner, std::move(argv));
  if (!r) return std::move(r).take_error();
  if (r->success()) return {};
  // The tool's own words first (netsh writes its failures to standard output).
  for (const std::string* said : {&r->err, &r->out}) {
    const std::string clean = text::to_utf8_lossy(*said);
    // White space alone does not count as a message, so the next stream, and then the way the tool
    // ended, gets its turn. A tool that timed out after printing something is reported by its own
    // words.
    if (const auto words = text::trim(clean); !words.empty()) return err(std::string(words));
  }
  if (r->timed_out) return err(program + " did not finish");
  if (r->exit_code < 0) return err(program + " was ended by signal " + std::to_string(r->signal));
  return err(program + " exited with code " + std::to_string(r->exit_code));
}

Json netstat_connections(platform::Runner& runner) {
  return net_inspect_rows(run_for_output(runner, netstat_argv()));
}

Json proc_connections(const std::string& proc_root) {
  std::vector<Socket> sockets;
  const std::string net = join_path(proc_root, "net");
  established(join_path(net, "tcp"), false, sockets);
  established(join_path(net, "tcp6"), true, sockets);
  std::map<std::uint64_t, bool> wanted;
  for (const auto& s : sockets) {
    // Leaving out 0 means the lookup below finds no owner for such a row.
    if (s.inode != 0) wanted[s.inode] = true;
  }
  const auto owners =
      wanted.empty() ? std::map<std::uint64_t, std::uint64_t>{} : socket_owners(proc_root, wanted);
  Json rows = Json::array();
  for (const auto& s : sockets) {
    // The tables were read before the descriptors, so a socket closed in between may have no
    // owner; its row stays, with an empty pid.
    auto it = owners.find(s.inode);
    rows.push_back({{"local", s.local},
                    {"pid", it == owners.end() ? std::string() : std::to_string(it->second)},
                    {"remote", s.remote}});
  }
  return rows;
}

}  // namespace tovra::security_suite
