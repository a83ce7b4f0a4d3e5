// Temperature sensors: hwmon, else the thermal zones.

#include <utility>

#include "platform/sysinfo.h"
#include "platform/sysinfo/readers.h"

namespace tovra::platform::sysinfo {

using namespace detail;

// Thermal zones are read only when hwmon yields no readable temperature at all, so one result
// never mixes the two sources and a reading is not listed twice.
std::vector<Sensor> read_sensors(const SourceConfig& config) {
  std::vector<Sensor> out;
  const std::string hwmon = config.path("/sys/class/hwmon/");
  for (const auto& dev : numbered(list_dir(hwmon), "hwmon")) {
    const std::string dir = hwmon + dev + "/";
    const std::string chip = read_word(dir + "name").value_or(dev);
    for (const auto& input : numbered(list_dir(dir), "temp", "_input")) {
      // "_input" is six characters, so "temp1_input" gives the stem "temp1", from which the names
      // "temp1_label" and "temp1_crit" are built.
      const std::string stem = input.substr(0, input.size() - 6);
      auto milli = read_number<std::int64_t>(dir + input);
      // An input that cannot be read or parsed drops this sensor only; the chip's others are still
      // listed.
      if (!milli) continue;
      Sensor s;
      const auto label = read_word(dir + stem + "_label");
      s.label = label && !label->empty() ? chip + " " + *label : chip + " " + stem;
      // The kernel gives thousandths of a degree: 45500 becomes 45.5.
      s.celsius = static_cast<float>(*milli) / 1000.0f;
      if (auto crit = read_number<std::int64_t>(dir + stem + "_crit")) {
        s.critical = static_cast<float>(*crit) / 1000.0f;
      }
      out.push_back(std::move(s));
    }
  }
  if (!out.empty()) return out;
  const std::string thermal = config.path("/sys/class/thermal/");
  for (const auto& zone : numbered(list_dir(thermal), "thermal_zone")) {
    const std::string dir = thermal + zone + "/";
    auto milli = read_number<std::int64_t>(dir + "temp");
    if (!milli) continue;
    Sensor s;
    s.label = read_word(dir + "type").value_or(zone);
    s.celsius = static_cast<float>(*milli) / 1000.0f;
    const auto files = list_dir(dir);
    // "trip_point_0_type" loses five characters to become "trip_point_0", whose "_temp" file holds
    // the threshold. The lowest-numbered critical trip with a readable temperature wins.
    for (const auto& trip : numbered(files, "trip_point_", "_type")) {
      if (read_word(dir + trip) != "critical") continue;
      const std::string stem = trip.substr(0, trip.size() - 5);
      if (auto t = read_number<std::int64_t>(dir + stem + "_temp")) {
        s.critical = static_cast<float>(*t) / 1000.0f;
        break;
      }
    }
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace tovra::platform::sysinfo
