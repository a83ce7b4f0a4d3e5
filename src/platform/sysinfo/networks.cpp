// Network interfaces and their byte counters.

#include "platform/sysinfo.h"
#include "platform/sysinfo/readers.h"

namespace tovra::platform::sysinfo {

using namespace detail;

std::map<std::string, InterfaceCounters> read_interface_counters(const SourceConfig& config) {
  std::map<std::string, InterfaceCounters> out;
  auto text = read_text(config.path("/proc/net/dev"));
  if (!text) return out;
  for (auto line : lines(*text)) {
    const auto colon = line.find(':');
    // The two heading lines of the table have no colon and drop out here.
    if (colon == std::string_view::npos) continue;
    const auto name = trim_ascii(line.substr(0, colon));
    const auto w = words(line.substr(colon + 1));
    // Eight receive columns come before the transmit ones, so w[0] is bytes received and w[8]
    // bytes sent; nine words are the least that hold both.
    if (name.empty() || w.size() < 9) continue;
    auto rx = to_number<std::uint64_t>(w[0]);
    auto tx = to_number<std::uint64_t>(w[8]);
    if (!rx || !tx) continue;
    out[std::string(name)] = InterfaceCounters{0, *rx, *tx};
  }
  return out;
}

std::map<std::string, InterfaceCounters> read_interfaces(const SourceConfig& config) {
  auto all = read_interface_counters(config);
  std::map<std::string, InterfaceCounters> out;
  for (auto& [name, counters] : all) {
    const std::string dir = config.path("/sys/class/net/") + name;
    const auto address = read_word(dir + "/address");
    // An address made only of zeros and colons, such as the loopback's 00:00:00:00:00:00, is no
    // hardware address.
    if (!address || address->empty() || address->find_first_not_of("0:") == std::string::npos) {
      continue;
    }
    const auto state = read_word(dir + "/operstate");
    // Some drivers never report a state and stay at "unknown" while they work, so that word is
    // accepted too.
    if (!state || (*state != "up" && *state != "unknown")) continue;
    // An unreadable index leaves 0 and the interface stays in the list.
    counters.index = read_number<std::uint32_t>(dir + "/ifindex").value_or(0);
    out.emplace(name, counters);
  }
  return out;
}

}  // namespace tovra::platform::sysinfo
