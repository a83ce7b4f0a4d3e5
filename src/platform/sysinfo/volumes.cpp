// Mounted volumes and their free space.

#include <algorithm>
#include <iterator>
#include <utility>

#include "platform/sysinfo.h"
#include "platform/sysinfo/readers.h"

namespace tovra::platform::sysinfo {

using namespace detail;

namespace {

std::string device_attribute(const SourceConfig& config, std::string_view device,
                             std::string_view name) {
  const std::string base = config.path("/sys/dev/block/") + std::string(device);
  if (auto v = read_word(base + "/" + std::string(name))) return *v;
  // A partition: the disk holds the attribute.
  if (auto v = read_word(base + "/../" + std::string(name))) return *v;
  return {};
}

bool real_file_system(std::string_view fs, std::string_view source) {
  static constexpr std::string_view NETWORK_OR_LAYERED[] = {"overlay", "zfs",  "nfs",      "nfs4",
                                                            "cifs",    "smb3", "virtiofs", "9p"};
  if (!source.empty() && source.front() == '/') return true;
  return std::find(std::begin(NETWORK_OR_LAYERED), std::end(NETWORK_OR_LAYERED), fs) !=
         std::end(NETWORK_OR_LAYERED);
}

}  // namespace

std::vector<Volume> read_volumes(const SourceConfig& config) {
  std::vector<Volume> out;
  auto text = read_text(config.path("/proc/self/mountinfo"));
  if (!text) return out;
  for (auto line : lines(*text)) {
    const auto w = words(line);
    const auto dash = std::find(w.begin(), w.end(), std::string_view("-"));
    if (w.size() < 5 || dash == w.end() || std::distance(dash, w.end()) < 3) continue;
    const std::string_view device = w[2];
    const std::string fs(dash[1]);
    const std::string source = unescape_octal(dash[2]);
    if (!real_file_system(fs, source)) continue;
    Volume v;
    v.name = source;
    v.mount = unescape_octal(w[4]);
    v.fs = fs;
    const std::string rotational = device_attribute(config, device, "queue/rotational");
    v.kind = rotational == "1"   ? DiskKind::Hdd
             : rotational == "0" ? DiskKind::Ssd
                                 : DiskKind::Unknown;
    v.removable = device_attribute(config, device, "removable") == "1";
    const auto space = config.space ? config.space(v.mount) : std::nullopt;
    if (!space) continue;
    v.total = space->total;
    v.free = space->free;
    // A later mount on the same point hides the earlier one.
    auto same =
        std::find_if(out.begin(), out.end(), [&](const Volume& o) { return o.mount == v.mount; });
    if (same != out.end()) {
      *same = std::move(v);
    } else {
      out.push_back(std::move(v));
    }
  }
  return out;
}

std::optional<std::uint64_t> read_free_space(const SourceConfig& config, const std::string& mount) {
  if (!config.space) return std::nullopt;
  auto s = config.space(mount);
  if (!s) return std::nullopt;
  return s->free;
}

}  // namespace tovra::platform::sysinfo
