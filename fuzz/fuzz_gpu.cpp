// One GPU reading from fuzzed tool output: the adapter query's CSV and the
// process monitor's table of nvidia-smi, then the PowerShell counter query's
// JSON. The snapshot must keep its shape: a list of adapter rows, a map of
// process ids to finite numbers or null, and a text that parses back.

#include <cmath>
#include <string>
#include <string_view>

#include "tool_output.h"
#include "system_monitor/gpu.h"

using namespace tovra;
using fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return 0;
  std::uint64_t total_memory = 0;
  for (int i = 0; i < 8; ++i) total_memory = (total_memory << 8) | data[i];
  std::string_view rest = fuzz::as_text(data + 8, size - 8);
  const std::string_view adapters = fuzz::next_piece(rest);
  const std::string_view pmon = fuzz::next_piece(rest);
  const std::string_view cim = rest;

  platform::FakeRunner runner;
  fuzz::answer_with(runner, {"nvidia-smi", "pmon"}, pmon);
  fuzz::answer_with(runner, {"nvidia-smi"}, adapters);
  fuzz::answer_with(runner, {"powershell"}, cim);
  const Json snapshot = system_monitor::gpu_sample(
      runner, total_memory, [] { return std::int64_t{1700000000}; });

  require(snapshot.at("gpus").is_array(), "gpus is not a list");
  for (const auto& row : snapshot.at("gpus")) require(row.is_object(), "an adapter row is no object");
  require(snapshot.at("procs").is_object(), "procs is not a map");
  for (const auto& [pid, value] : snapshot.at("procs").items()) {
    require(!pid.empty() && pid.find_first_not_of("0123456789") == std::string::npos,
            "a process key is not a process id");
    // An infinite reading is written as null, as the readers' tests show.
    require(value.is_null() || (value.is_number() && std::isfinite(value.get<double>())),
            "a process value is neither a finite number nor null");
  }
  fuzz::check_answer(snapshot, "gpu snapshot");

  // The parsers on their own, as the sampler's pieces.
  fuzz::check_answer(system_monitor::nvidia_rows(adapters), "nvidia rows");
  Json procs = Json::object();
  system_monitor::merge_nvidia_processes(pmon, procs);
  system_monitor::merge_nvidia_processes(pmon, procs);  // a second fold changes nothing
  Json once = Json::object();
  system_monitor::merge_nvidia_processes(pmon, once);
  require(once == procs, "folding the same pmon output twice changes the result");
  return 0;
}
