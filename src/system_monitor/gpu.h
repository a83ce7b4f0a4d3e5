#pragma once
// The graphics adapters: a background sampler reads them every 2.5 seconds
// and keeps the latest reading in one process-wide cache, which
// "sysmon_gpus" answers from without ever waiting for a reading.
//
// A reading asks "nvidia-smi" for NVIDIA adapters and the processes using
// them, then the GPU performance counters and video controllers of Windows
// through one PowerShell query, which completes the NVIDIA rows and adds the
// other adapters. Where a program does not exist it contributes nothing.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "platform/process.h"
#include "system_monitor/state.h"

namespace tovra::system_monitor {

// A decimal floating-point number after trimming (optional sign, digits with
// an optional fraction, optional exponent) or inf, infinity, nan in any case.
std::optional<double> parse_f64(std::string_view text);

// The rows under key of a query result: an array's elements, a single value
// as one row, none for null, a missing key or a result that is no object.
std::vector<Json> cim_array(const Json& result, std::string_view key);

// The NVIDIA rows of the adapter query's CSV output.
Json nvidia_rows(std::string_view output);
// Folds the "pmon" output into procs: per process id, the highest value seen.
void merge_nvidia_processes(std::string_view output, Json& procs);
// Completes gpus and procs from the counter query's parsed result.
void apply_cim_result(Json& gpus, Json& procs, const Json& result, std::uint64_t total_memory);
// Runs the counter query and applies it.
void gpu_snapshot_cim(platform::Runner& runner, Json& gpus, Json& procs,
                      std::uint64_t total_memory);

// Seconds since 1970-01-01 00:00 UTC by the system clock (negative before).
using UnixClock = std::function<std::int64_t()>;
std::int64_t system_unix_now();

// One whole reading: {"gpus", "procs", "t"}, t read from unix_now once the
// readings are in (0 when negative).
Json gpu_sample(platform::Runner& runner, std::uint64_t total_memory, const UnixClock& unix_now);

// {"gpus": [], "procs": {}}: what the cache holds before its first reading.
Json initial_gpu_snapshot();

class GpuSnapshotCache {
 public:
  // A copy of the held snapshot. The first call in the cache's life runs
  // start_sampler, fills the cell with the initial value and answers that;
  // calls that arrive meanwhile wait for it.
  Json read(const std::function<void()>& start_sampler);
  // The sampler's store: replaces the whole value once the cell is filled,
  // and discards the snapshot (false) before.
  bool store(Json snapshot);

 private:
  std::once_flag once_;
  std::mutex mutex_;
  bool filled_ = false;
  Json value_;
};

// The process-wide cache.
GpuSnapshotCache& gpu_cache();

// One sampler cycle: a reading stored into cache.
void gpu_sampler_cycle(platform::Runner& runner, GpuSnapshotCache& cache,
                       std::uint64_t total_memory, const UnixClock& unix_now);
// The sampler loop on the process-wide cache: a cycle, then 2.5 seconds'
// sleep, until the process ends.
[[noreturn]] void gpu_sampler_thread(std::uint64_t total_memory);
// Starts gpu_sampler_thread on a detached thread with a 2 MiB stack; a thread
// that cannot be made ends the process.
void start_gpu_sampler(std::uint64_t total_memory);

// The command's work after its guard: the memory total read under the
// record's lock, the sampler started through start on the cache's first
// read, and a copy of the cache's snapshot.
Json read_gpus(SystemMonitorState& state, GpuSnapshotCache& cache,
               const std::function<void(std::uint64_t total_memory)>& start);

}  // namespace tovra::system_monitor
