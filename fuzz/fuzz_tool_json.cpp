// The JSON that PowerShell (and the remote engine's information line) print,
// as every family reads it: the system monitor's lists and window ids, the
// GPU counter query, the program catalogue's uninstall entries and the remote
// engine's information object. Every answer must keep its documented shape
// and serialise.

#include <string>
#include <string_view>

#include "durvel/catalogue.h"
#include "remote/engine.h"
#include "system_monitor/gpu.h"
#include "system_monitor/queries.h"
#include "tool_output.h"

using namespace tovra;
using fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view output = fuzz::as_text(data, size);

  // The system monitor's queries.
  const auto parsed = system_monitor::parse_tool_json(output);
  const Json list = system_monitor::json_or_empty_list(output);
  require(parsed ? list == *parsed : list == Json::array(), "json_or_empty_list");
  const auto pids = system_monitor::window_pids(output);
  if (!parsed) require(pids.empty(), "window ids from output that is not JSON");
  platform::FakeRunner runner;
  fuzz::answer_with(runner, {"powershell"}, output);
  const Json services = system_monitor::list_services(runner);
  const Json startup = system_monitor::list_startup(runner);
  const Json windows = system_monitor::list_app_windows(runner);
  require(services.contains("services") && startup.contains("startup") && windows.contains("pids"),
          "list answer keys");
  require(windows.at("pids").is_array(), "pids is not a list");
  for (const Json* answer : {&services, &startup, &windows}) fuzz::check_answer(*answer, "list");

  // The GPU counter query on its own.
  if (parsed) {
    Json gpus = Json::array();
    Json procs = Json::object();
    system_monitor::apply_cim_result(gpus, procs, *parsed, 16ull << 30);
    require(gpus.is_array() && procs.is_object(), "counter query shapes");
    fuzz::check_answer(gpus, "counter gpus");
    fuzz::check_answer(procs, "counter procs");
  }

  // The program catalogue's uninstall entries.
  const Json installed = durvel::parse_installed_output(output);
  require(installed.is_array(), "installed programs is not a list");
  for (const auto& e : installed) {
    const Json again = durvel::fill_install_location(e);
    require(again == e, "fill_install_location is not idempotent");
  }
  fuzz::check_answer(installed, "installed programs");

  // The remote engine's information line.
  const Json info = remote::parse_rd_info(output);
  require(info.is_object() && info.value("installed", false) == true, "rd info shape");
  fuzz::check_answer(info, "rd info");
  return 0;
}
