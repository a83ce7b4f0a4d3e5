#pragma once
// System information from /proc, /sys and /etc. Every reader works under a
// root path: the live system is the empty root, and tests point the root at a
// fixture tree holding proc/, sys/ and etc/. Readers never fail: what cannot
// be read is absent (nullopt, an empty list) or keeps its last value.
//
// Process control (end_process, set_process_nice) acts on the live system
// only, whatever root a collector was given.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace tovra::platform::sysinfo {

struct Space {
  std::uint64_t total = 0;
  std::uint64_t free = 0;  // every free byte, not the caller's quota
};

// Size and free bytes of the file system mounted at a mount point; nullopt
// when they cannot be read or the mount point is not a folder.
using SpaceReader = std::function<std::optional<Space>(const std::string& mount)>;

// A space reader run on a worker thread, waited for at most `deadline`: the
// reader of a network file system whose server is gone never returns. A read
// still running when the same mount point is asked again is not repeated;
// until it ends that mount point's space cannot be read. A dead server thus
// costs one blocked thread per mount point, never the caller's time.
class BoundedSpace {
 public:
  BoundedSpace(SpaceReader read, std::chrono::milliseconds deadline);
  std::optional<Space> operator()(const std::string& mount) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// nfs, nfs4, cifs, smb3, smbfs, 9p, virtiofs and fuse.sshfs: their space
// comes from a server.
bool is_network_file_system(std::string_view fs);

struct SourceConfig {
  std::string root;  // "" for the live system
  std::uint64_t clock_ticks = 100;
  std::uint64_t page_size = 4096;
  SpaceReader space;
  // The same for network file systems; it must return in bounded time (a
  // BoundedSpace). Unset: their space cannot be read.
  SpaceReader network_space;
  // The machine word of uname ("x86_64", "aarch64", ...).
  std::function<std::optional<std::string>()> machine;
  // Seconds since 1970-01-01 00:00 UTC (negative before it).
  std::function<std::int64_t()> unix_now;

  // root + an absolute path of the live system ("/proc/stat").
  std::string path(std::string_view absolute) const { return root + std::string(absolute); }
};

// The live system: empty root, statvfs (bounded to a quarter of a second for
// network file systems), uname, the system clock.
SourceConfig live_source();

// --- processors, memory, processes -----------------------------------------

struct Core {
  float usage = 0;  // percent 0..100 since the previous usage refresh
  std::uint64_t mhz = 0;
  std::string brand;
};

struct Memory {
  std::uint64_t total = 0;
  std::uint64_t available = 0;
  std::uint64_t swap_total = 0;
  std::uint64_t swap_used = 0;
};

enum class ProcessState { Running, Idle, Sleeping, Stopped, Zombie, Dead, Other };

struct Process {
  std::uint32_t pid = 0;
  std::optional<std::uint32_t> parent;  // none for parent id 0
  std::string name;                     // raw bytes (the kernel's short name)
  std::optional<std::string> exe;       // raw bytes
  std::vector<std::string> cmd;
  std::optional<std::string> owner;  // effective user id, decimal
  float cpu = 0;                     // percent of one core since the previous refresh
  std::uint64_t memory = 0;          // resident bytes
  std::uint64_t virtual_memory = 0;  // bytes
  ProcessState state = ProcessState::Other;
  std::uint64_t start_time = 0;   // seconds since 1970
  std::uint64_t run_time = 0;     // seconds
  std::uint64_t start_ticks = 0;  // clock ticks after boot: who this pid is
  std::uint64_t cpu_ticks = 0;    // user + system time at the last refresh
  std::uint64_t read_bytes = 0;
  std::uint64_t previous_read_bytes = 0;
  std::uint64_t written_bytes = 0;
  std::uint64_t previous_written_bytes = 0;
};

// The parts of /proc/<pid>/stat the collector uses; nullopt when the text
// does not have the kernel's shape.
struct ProcessStat {
  std::string name;
  char state = '?';
  std::uint32_t parent = 0;
  std::uint64_t flags = 0;  // the kernel's PF_* bits
  std::uint64_t cpu_ticks = 0;
  std::uint64_t start_ticks = 0;
  std::uint64_t virtual_memory = 0;
  std::uint64_t resident_pages = 0;
};
std::optional<ProcessStat> parse_process_stat(std::string_view text);
ProcessState process_state(char code);

class Collector {
 public:
  explicit Collector(SourceConfig config);

  // Processor usage and frequencies, memory, and the process table with every
  // detail (owners and command lines included).
  void refresh_everything();
  // Usage per core and overall since the previous call; frequencies and the
  // brand are read the first time only.
  void refresh_cpu();
  void refresh_memory();
  // Processor usage, memory and disk traffic of every process; processes that
  // ended leave, new ones enter without owner or command line; the executable
  // path is read only where the table has none.
  void refresh_processes();

  const std::vector<Core>& cores() const { return cores_; }
  float usage() const { return usage_; }
  // That of the first core once frequencies were read; 0 before.
  std::uint64_t frequency() const { return cores_.empty() ? 0 : cores_.front().mhz; }
  const Memory& memory() const { return memory_; }
  const std::map<std::uint32_t, Process>& processes() const { return processes_; }
  const SourceConfig& config() const { return config_; }

 private:
  struct Times {
    std::uint64_t total = 0;
    std::uint64_t idle = 0;
  };
  void refresh_process_table(bool details);

  SourceConfig config_;
  std::vector<Core> cores_;
  float usage_ = 0;
  bool frequencies_read_ = false;
  std::optional<Times> last_total_;
  std::vector<std::optional<Times>> last_cores_;
  std::optional<std::uint64_t> last_process_ticks_;  // aggregate ticks at the last process refresh
  Memory memory_;
  std::map<std::uint32_t, Process> processes_;
};

// --- networks, volumes, sensors, facts ---------------------------------------

struct InterfaceCounters {
  std::uint32_t index = 0;
  std::uint64_t received = 0;
  std::uint64_t transmitted = 0;
};
// The connected interfaces that have a hardware address (operstate up or
// unknown, address not all zero), by name.
std::map<std::string, InterfaceCounters> read_interfaces(const SourceConfig& config);
// The byte totals of every interface the kernel counts, by name (index 0).
std::map<std::string, InterfaceCounters> read_interface_counters(const SourceConfig& config);

enum class DiskKind { Hdd, Ssd, Unknown };
struct Volume {
  std::string name;   // the mounted device or source, raw bytes
  std::string mount;  // raw bytes
  std::string fs;
  DiskKind kind = DiskKind::Unknown;
  int unknown_kind = -1;  // the number shown for an unknown kind
  std::uint64_t total = 0;
  std::uint64_t free = 0;
  bool removable = false;
  bool network = false;  // is_network_file_system(fs)
};
// The mounted block devices (and network or overlay file systems) of the
// mount table, one per mount point, whose space can be read.
std::vector<Volume> read_volumes(const SourceConfig& config);
// The volume's free bytes now, through the space reader its kind asks for.
std::optional<std::uint64_t> read_free_space(const SourceConfig& config, const Volume& volume);

struct Sensor {
  std::string label;
  float celsius = 0;
  std::optional<float> critical;
};
// hwmon temperature inputs; the thermal zones when hwmon has none.
std::vector<Sensor> read_sensors(const SourceConfig& config);

std::optional<std::array<double, 3>> read_load_average(const SourceConfig& config);
// Distinct (package, core) pairs of the processor topology; nullopt when none
// can be read.
std::optional<std::uint32_t> physical_core_count(const SourceConfig& config);

struct OsFacts {
  std::optional<std::string> name;         // os-release NAME
  std::optional<std::string> version_id;   // os-release VERSION_ID
  std::optional<std::string> pretty_name;  // os-release PRETTY_NAME
  std::optional<std::string> kernel;       // kernel release
  std::optional<std::string> host;
  std::optional<std::string> arch;  // "x86_64", "arm64", "x86", ... (see arch_word)
};
OsFacts read_os_facts(const SourceConfig& config);
// Whole seconds since boot; nullopt when unreadable.
std::optional<std::uint64_t> read_uptime(const SourceConfig& config);
// The architecture word for a uname machine name; nullopt for an unknown one.
std::optional<std::string> arch_word(std::string_view machine);

struct User {
  std::string id;  // user id, decimal
  std::string name;
};
std::vector<User> read_users(const SourceConfig& config);

// --- process control (live system) -------------------------------------------

// The error of end_process for a process that had exited before it was
// signalled (a zombie, or one already gone).
inline constexpr std::string_view ALREADY_ENDED = "process already ended";
// Sends SIGKILL through a pidfd, after checking that the process behind pid
// still started at start_ticks (a reused pid is refused), and waits a moment
// for it to exit: success means this signal ended it. Errors: ALREADY_ENDED
// for a zombie or a pid that is gone; "process id reused" when the start
// time differs; "kernel thread" for one (it takes no signal); "process still
// running" when it has not exited within the wait; else the OS error text.
Result<void> end_process(std::uint32_t pid, std::uint64_t start_ticks);
// Sets the nice value of every thread of the process. The OS error text of
// the first thread that refused, "no such process" when it has no threads.
Result<void> set_process_nice(std::uint32_t pid, int nice);

}  // namespace tovra::platform::sysinfo
