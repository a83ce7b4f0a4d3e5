// Mounted volumes and their free space.

#include <algorithm>
#include <condition_variable>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/sysinfo.h"
#include "platform/sysinfo/readers.h"

namespace tovra::platform::sysinfo {

using namespace detail;

namespace {

// The device is a "major:minor" pair such as "8:1", whose entry in this folder is a link to the
// device's own folder. The ".." is therefore taken from the link's target, which leads from a
// partition to its disk. The result is empty when neither place has the attribute.
std::string device_attribute(const SourceConfig& config, std::string_view device,
                             std::string_view name) {
  const std::string base = config.path("/sys/dev/block/") + std::string(device);
  if (auto v = read_word(base + "/" + std::string(name))) return *v;
  // A partition: the disk holds the attribute.
  if (auto v = read_word(base + "/../" + std::string(name))) return *v;
  return {};
}

// Kernel file systems such as proc or tmpfs name no path as their source and are dropped here.
// Types in the list count without a leading slash, since an NFS source, for example, reads
// "host:/export".
bool real_file_system(std::string_view fs, std::string_view source) {
  static constexpr std::string_view NETWORK_OR_LAYERED[] = {"overlay", "zfs",  "nfs",      "nfs4",
                                                            "cifs",    "smb3", "virtiofs", "9p"};
  if (!source.empty() && source.front() == '/') return true;
  return std::find(std::begin(NETWORK_OR_LAYERED), std::end(NETWORK_OR_LAYERED), fs) !=
         std::end(NETWORK_OR_LAYERED);
}

// A config without the matching reader gives nullopt, the same as a failed read.
std::optional<Space> space_of(const SourceConfig& config, const Volume& v) {
  const auto& read = v.network ? config.network_space : config.space;
  return read ? read(v.mount) : std::nullopt;
}

}  // namespace

bool is_network_file_system(std::string_view fs) {
  static constexpr std::string_view NETWORK[] = {"nfs",   "nfs4", "cifs",     "smb3",
                                                 "smbfs", "9p",   "virtiofs", "fuse.sshfs"};
  return std::find(std::begin(NETWORK), std::end(NETWORK), fs) != std::end(NETWORK);
}

// Held through a shared_ptr by the object and by each detached thread, so a stuck read can finish
// after the BoundedSpace itself is gone.
struct BoundedSpace::State {
  struct Read {
    bool done = false;
    std::optional<Space> result;
  };
  SpaceReader read;
  std::chrono::milliseconds deadline;
  std::mutex mutex;
  std::condition_variable changed;
  // Holds only reads that overran the deadline; one that finishes in time is never entered.
  std::map<std::string, std::shared_ptr<Read>> running;  // by mount point
};

BoundedSpace::BoundedSpace(SpaceReader read, std::chrono::milliseconds deadline)
    : state_(std::make_shared<State>()) {
  state_->read = std::move(read);
  state_->deadline = deadline;
}

std::optional<Space> BoundedSpace::operator()(const std::string& mount) const {
  const auto state = state_;
  std::unique_lock lock(state->mutex);
  auto it = state->running.find(mount);
  if (it != state->running.end()) {
    // The read that overran its deadline is still stuck: do not start
    // another. One that has ended since is stale; a fresh one replaces it.
    if (!it->second->done) return std::nullopt;
    state->running.erase(it);
  }
  auto read = std::make_shared<State::Read>();
  try {
    // The caller still holds the mutex here, so the thread cannot publish its result before the
    // wait below has begun, and no wake-up is lost. The slow read itself runs without the mutex,
    // so other mounts are not held up by it.
    std::thread([state, read, mount] {
      auto result = state->read(mount);
      std::lock_guard done_lock(state->mutex);
      read->result = std::move(result);
      read->done = true;
      state->changed.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  // The wait releases the mutex, and done is checked once more at the time-out, so a result that
  // arrives just then still counts.
  if (state->changed.wait_for(lock, state->deadline, [&] { return read->done; })) {
    return read->result;
  }
  // From now on calls for this mount return at once, until the stuck read has ended.
  state->running.emplace(mount, read);
  return std::nullopt;
}

std::vector<Volume> read_volumes(const SourceConfig& config) {
  std::vector<Volume> out;
  auto text = read_text(config.path("/proc/self/mountinfo"));
  if (!text) return out;
  for (auto line : lines(*text)) {
    const auto w = words(line);
    const auto dash = std::find(w.begin(), w.end(), std::string_view("-"));
    // The number of optional fields before the "-" varies, so the type and source are found from
    // the dash. In "36 35 8:1 / /home rw shared:1 - ext4 /dev/sda1 rw", w[2] is "8:1", w[4] is
    // "/home", dash[1] is "ext4" and dash[2] is "/dev/sda1".
    if (w.size() < 5 || dash == w.end() || std::distance(dash, w.end()) < 3) continue;
    const std::string_view device = w[2];
    const std::string fs(dash[1]);
    // Unescaping comes after the split; a blank restored earlier would break one field into two.
    const std::string source = unescape_octal(dash[2]);
    if (!real_file_system(fs, source)) continue;
    Volume v;
    v.name = source;
    v.mount = unescape_octal(w[4]);
    v.fs = fs;
    v.network = is_network_file_system(fs);
    const std::string rotational = device_attribute(config, device, "queue/rotational");
    v.kind = rotational == "1"   ? DiskKind::Hdd
             : rotational == "0" ? DiskKind::Ssd
                                 : DiskKind::Unknown;
    v.removable = device_attribute(config, device, "removable") == "1";
    const auto space = space_of(config, v);
    // A volume whose space cannot be read is left out of the list.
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

std::optional<std::uint64_t> read_free_space(const SourceConfig& config, const Volume& volume) {
  auto s = space_of(config, volume);
  if (!s) return std::nullopt;
  return s->free;
}

}  // namespace tovra::platform::sysinfo
