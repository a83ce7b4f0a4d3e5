// The GPU readers on captured tool output, one whole reading through a fake
// runner, and the snapshot cache the command answers from.

#include "system_monitor/gpu.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <thread>

#include "platform/fake_runner.h"
#include "support.h"

namespace tovra::system_monitor {
namespace {

using platform::FakeRunner;

// Expected for text that spells infinity and for numbers too large for a double, such as 1e400. It
// is a plain value here, so EXPECT_EQ can compare it, unlike NaN.
constexpr double INF = std::numeric_limits<double>::infinity();
// The operand is 64 bits wide before the shift, since 16 << 30 = 17179869184 does not fit an int.
// Half of it, 8589934592, is the shared_total expected from the full reading below.
constexpr std::uint64_t GIB16 = std::uint64_t{16} << 30;

// Reads a captured output byte for byte, line ends included. A file that cannot be opened gives an
// empty string, so a wrong name shows up in the comparisons that follow and not here.
std::string tool_output(const std::string& name) {
  std::ifstream in(testing::fixture_dir("tools") / name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The whole text must be a number once the spaces around it are gone, Unicode ones included;
// leftovers such as the second half of "1 2" refuse it. Out of range is no failure: 1e400 becomes
// infinity and 1e-400 becomes 0. An empty result therefore means text that is no number, which the
// row readers turn into 0 or null.
TEST(GpuReaders, ParseF64) {
  const std::pair<std::string, std::optional<double>> cases[] = {
      {"1", 1.0},
      {" 2.5 ", 2.5},
      {"+3", 3.0},
      {"-4.5e2", -450.0},
      {".5", 0.5},
      {"5.", 5.0},
      {"1E3", 1000.0},
      {"007", 7.0},
      {"inf", INF},
      {"-Infinity", -INF},
      {"1e400", INF},
      {"-1e400", -INF},
      {"1e-400", 0.0},
      {"\u00A0 7\u2003", 7.0},
      {"", std::nullopt},
      {".", std::nullopt},
      {"e5", std::nullopt},
      {"1e", std::nullopt},
      {"1e+", std::nullopt},
      {"0x10", std::nullopt},
      {"1,5", std::nullopt},
      {"++1", std::nullopt},
      {"[N/A]", std::nullopt},
      {"infinit", std::nullopt},
      {"1 2", std::nullopt},
      {"-", std::nullopt},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(parse_f64(text), value) << text;
  // NaN is unequal to itself, so these cannot stand in the table above: a value must be present,
  // and it must be NaN.
  for (const char* nan : {"nan", "NaN", "-nan", "+NAN"}) {
    auto v = parse_f64(nan);
    ASSERT_TRUE(v.has_value()) << nan;
    EXPECT_TRUE(std::isnan(*v)) << nan;
  }
}

// A query may give a list, a single object or nothing under a key. A list passes through, a lone
// value such as 5 becomes a list of one, and null or a missing key becomes an empty list, so
// callers can loop without asking which it was.
TEST(GpuReaders, CimArray) {
  const Json result = {{"a", {1, 2}}, {"o", {{"Name", "x"}}}, {"n", nullptr}, {"s", 5}};
  const std::pair<std::string, std::vector<Json>> cases[] = {
      {"a", {1, 2}}, {"o", {{{"Name", "x"}}}}, {"n", {}}, {"s", {5}}, {"missing", {}},
  };
  for (const auto& [key, rows] : cases) EXPECT_EQ(cim_array(result, key), rows) << key;
  // A root that is no object holds no keys and gives an empty list, even when it is itself an
  // array.
  EXPECT_TRUE(cim_array(Json::array({1}), "a").empty());
  EXPECT_TRUE(cim_array(Json("text"), "a").empty());
}

TEST(GpuReaders, NvidiaAdapterLines) {
  // The utilization appears twice in a row, as "util" and as the "3D" engine, so one argument
  // fills both. Driver and location are fixed because the lines below share them.
  const auto row = [](Json id, const char* name, Json util, Json enc, Json dec, Json used,
                      Json total, Json temp) {
    return Json{{"id", id},
                {"vendor", "nvidia"},
                {"name", name},
                {"util", util},
                {"engines", {{"3D", util}, {"VideoEncode", enc}, {"VideoDecode", dec}}},
                {"ded_used", used},
                {"ded_total", total},
                {"temp", temp},
                {"driver", "551.86"},
                {"location", "00000000:01:00.0"}};
  };
  // Fields are read by position and memory is given in MiB: 512 becomes 512 * 1048576 = 536870912
  // bytes. The first eight fields are required, so the line with seven gives no row; the encoder
  // and decoder at the end may be missing and then count as 0. An infinite utilization is written
  // as null.
  const std::pair<std::string, Json> cases[] = {
      {"0, Card, 7, 512, 12288, 41, 551.86, 00000000:01:00.0, 3, 0",
       Json::array({row("nv0", "Card", 7.0, 3.0, 0.0, 536870912.0, 12884901888.0, 41.0)})},
      {"1, Card, 7, 512, 12288, 41, 551.86, 00000000:01:00.0",
       Json::array({row("nv1", "Card", 7.0, 0.0, 0.0, 536870912.0, 12884901888.0, 41.0)})},
      {"2, Card, 7, 512, 12288, 41, 551.86, 00000000:01:00.0, 9",
       Json::array({row("nv2", "Card", 7.0, 9.0, 0.0, 536870912.0, 12884901888.0, 41.0)})},
      // Fields that are no numbers: 0, and null for the temperature.
      {"3, Card, [N/A], x, 1, [N/A], 551.86, 00000000:01:00.0, 3, 0",
       Json::array({row("nv3", "Card", 0.0, 3.0, 0.0, 0.0, 1048576.0, nullptr)})},
      {"4, Card, inf, 1, 1, 1, 551.86, 00000000:01:00.0, 3, 0",
       Json::array({row("nv4", "Card", nullptr, 3.0, 0.0, 1048576.0, 1048576.0, 1.0)})},
      {"5, Card, 7, 512, 12288, 41, 551.86", Json::array()},
      {"", Json::array()},
  };
  for (const auto& [line, rows] : cases) EXPECT_EQ(nvidia_rows(line), rows) << line;

  const Json both = nvidia_rows(tool_output("nvidia_query.csv"));
  ASSERT_EQ(both.size(), 2u);  // the message line is no adapter
  EXPECT_EQ(both[0]["name"], "Fixture GPU A");
  EXPECT_EQ(both[1]["location"], "00000000:02:00.0");
  EXPECT_EQ(both[1]["temp"], nullptr);
}

TEST(GpuReaders, NvidiaProcessLines) {
  Json procs = Json::object();
  merge_nvidia_processes(tool_output("nvidia_pmon.txt"), procs);
  EXPECT_EQ(procs, (Json{{"1234", 60.0}, {"77", 12.0}}));

  // Each pair of lines for a process tests a different order: 5 then inf leaves null, while inf
  // then 4 leaves 4, because the null held by then counts as 0. The line whose process id is x,
  // the one without a value and the one starting with # add no entry.
  Json more = {{"1", nullptr}};
  merge_nvidia_processes(
      "0 1 C 20\n0 1 C nan\n0 2 C 5\n0 2 C inf\n0 3 C inf\n0 3 C 4\n0 x C 9\n0 5 C\n#0 6 C 9\n",
      more);
  // A null held counts as 0; NaN is passed over; infinity is written as null.
  EXPECT_EQ(more, (Json{{"1", 20.0}, {"2", nullptr}, {"3", 4.0}}));
}

// One run of apply_cim_result, which changes the adapter rows and the process map in place. The
// rows before the run stand for what nvidia-smi has already given; the process map starts empty.
struct CimCase {
  std::string what;
  Json result;
  Json gpus_before;
  // Memory of the machine in bytes; half of it is expected as an adapter's shared_total, so 2048
  // gives 1024.
  std::uint64_t total;
  Json gpus_after;
  Json procs_after;
};

// Builds a counter name whose parts the code under test must pick out again: ("1234", "L1", "3D")
// gives pid_1234_luid_L1_phys_0_eng_0_engtype_3D. An empty pid or type leaves its marker out,
// which is how the cases without a process or an engine type are made.
Json engine(const std::string& pid, const std::string& luid, const std::string& type, Json util) {
  std::string name = (pid.empty() ? "" : "pid_" + pid) + "_luid_" + luid + "_phys_0_eng_0";
  if (!type.empty()) name += "_engtype_" + type;
  return {{"Name", name}, {"UtilizationPercentage", std::move(util)}};
}

// The row expected for an adapter that matches no row already there. Its id is the LUID, and its
// temperature is null because the counters carry none.
Json windows_row(const std::string& luid, Json name, Json util, Json engines, double ded_used,
                 double ded_total, double shared_used, double shared_total, Json driver, Json date,
                 Json location) {
  return {{"id", luid},
          {"vendor", "windows"},
          {"name", std::move(name)},
          {"util", std::move(util)},
          {"engines", std::move(engines)},
          {"ded_used", ded_used},
          {"ded_total", ded_total},
          {"shared_used", shared_used},
          {"shared_total", shared_total},
          {"temp", nullptr},
          {"driver", std::move(driver)},
          {"driver_date", std::move(date)},
          {"location", std::move(location)}};
}

TEST(GpuCounters, CasesOfTheQueryResult) {
  // Supplies the descriptive half of a row: AdapterRAM is expected as ded_total and PNPDeviceID as
  // location. An adapter left without a controller is named "GPU", with null driver, date and
  // location.
  const Json card = {{"Name", "Card"},
                     {"DriverVersion", "1.0"},
                     {"DriverDate", "2024-01-02"},
                     {"AdapterRAM", 4096},
                     {"PNPDeviceID", "PCI\\1"}};
  // Its engine value differs from those of the counters, so the merge case shows whether the row
  // was touched.
  const Json nv_same = {{"name", "Same"}, {"vendor", "nvidia"}, {"engines", {{"3D", 1.0}}}};
  // Rows of one engine type on one adapter are summed before anything is compared: process 7 has
  // 20 on L1 and 30 + 20 = 50 on L2, and takes 50, not 70. Memory is summed per LUID, 1024.5 +
  // 1000 = 2024.5, with text that is no number as 0. In the merge case the second adapter's
  // engines replace the first's, so 3D ends at 22 and not 33, and the second row of that name
  // stays as it was.
  const CimCase cases[] = {
      {"two rows of one engine add up, capped at 100",
       {{"e", {engine("1234", "L1", "3D", 30), engine("1234", "L1", "3D", 80)}}, {"v", {card}}},
       Json::array(),
       0,
       {windows_row("L1", "Card", 100.0, {{"3D", 100.0}}, 0, 4096, 0, 0, "1.0", "2024-01-02",
                    "PCI\\1")},
       {{"1234", 100.0}}},
      {"the same rows at 30 and 40",
       {{"e", {engine("1234", "L1", "3D", 30), engine("1234", "L1", "3D", 40)}}, {"v", {card}}},
       Json::array(),
       0,
       {windows_row("L1", "Card", 70.0, {{"3D", 70.0}}, 0, 4096, 0, 0, "1.0", "2024-01-02",
                    "PCI\\1")},
       {{"1234", 70.0}}},
      {"a process takes its largest engine type over all adapters",
       {{"e",
         {engine("7", "L1", "3D", 20), engine("7", "L2", "Copy", 30),
          engine("7", "L2", "Copy", 20)}}},
       Json::array(),
       2048,
       {windows_row("L1", "GPU", 20.0, {{"3D", 20.0}}, 0, 0, 0, 1024, nullptr, nullptr, nullptr),
        windows_row("L2", "GPU", 50.0, {{"Copy", 50.0}}, 0, 0, 0, 1024, nullptr, nullptr, nullptr)},
       {{"7", 50.0}}},
      {"no LUID: nothing, even for a process",
       {{"e", {{{"Name", "pid_5_phys_0_engtype_3D"}, {"UtilizationPercentage", 50}}}}},
       Json::array(),
       0,
       Json::array(),
       Json::object()},
      {"no engine type counts as Other; a text value as 0",
       {{"e", {engine("", "L1", "", 15), engine("", "L1", "3D", "40")}}},
       Json::array(),
       0,
       {windows_row("L1", "GPU", 15.0, {{"Other", 15.0}, {"3D", 0.0}}, 0, 0, 0, 0, nullptr, nullptr,
                    nullptr)},
       Json::object()},
      {"memory rows, a number written as text counts",
       {{"e", engine("", "L1", "3D", 1)},
        {"m",
         {{{"Name", "luid_L1_phys_0"}, {"DedicatedUsage", "1024.5"}, {"SharedUsage", 10}},
          {{"Name", "luid_L1_phys_1"}, {"DedicatedUsage", 1000}, {"SharedUsage", "x"}},
          {{"Name", "no-marker"}, {"DedicatedUsage", 5}}}},
        {"v", nullptr}},
       Json::array(),
       0,
       {windows_row("L1", "GPU", 1.0, {{"3D", 1.0}}, 2024.5, 0, 10, 0, nullptr, nullptr, nullptr)},
       Json::object()},
      {"Basic Render controllers are left out of the pairing",
       {{"e", {engine("", "L1", "3D", 1), engine("", "L2", "3D", 2)}},
        {"v", {{{"Name", "Fixture Basic Render Driver"}}, card}}},
       Json::array(),
       0,
       {windows_row("L1", "Card", 1.0, {{"3D", 1.0}}, 0, 4096, 0, 0, "1.0", "2024-01-02", "PCI\\1"),
        windows_row("L2", "GPU", 2.0, {{"3D", 2.0}}, 0, 0, 0, 0, nullptr, nullptr, nullptr)},
       Json::object()},
      {"two NVIDIA rows of one name: both adapters merge into the first",
       {{"e", {engine("", "L1", "3D", 11), engine("", "L2", "3D", 22)}},
        {"m", {{{"Name", "luid_L2_phys_0"}, {"SharedUsage", 5}}}},
        {"v", {{{"Name", "Same"}}, {{"Name", "Same"}}}}},
       {nv_same, nv_same},
       10,
       {{{"name", "Same"},
         {"vendor", "nvidia"},
         {"engines", {{"3D", 22.0}}},
         {"shared_used", 5.0},
         {"shared_total", 5.0}},
        nv_same},
       Json::object()},
      {"not JSON", Json::object(), {nv_same}, 0, {nv_same}, Json::object()},
  };
  // Works on copies, since the call changes both arguments and the table is const.
  for (const auto& c : cases) {
    Json gpus = c.gpus_before;
    Json procs = Json::object();
    apply_cim_result(gpus, procs, c.result, c.total);
    EXPECT_EQ(gpus, c.gpus_after) << c.what << "\n" << gpus.dump(1);
    EXPECT_EQ(procs, c.procs_after) << c.what;
  }
}

TEST(GpuSample, OneReadingFromAllSources) {
  FakeRunner fake;
  // The program name alone also fits the pmon run, so that run needs this narrower rule; process
  // 77 in the expected reading comes from its output only.
  fake.on({"nvidia-smi", "pmon"}, FakeRunner::exited(0, tool_output("nvidia_pmon.txt")));
  fake.on({"nvidia-smi"}, FakeRunner::exited(0, tool_output("nvidia_query.csv")));
  fake.on({"powershell"}, FakeRunner::exited(0, tool_output("cim.json")));
  // The reading is stamped once its three programs have run.
  const Json snap = gpu_sample(
      fake, GIB16, [&]() -> std::int64_t { return fake.argvs().size() == 3 ? 1700000123 : 1; });

  // The expected row starts from what nvidia_rows gives, so only the fields the counters change
  // are spelled out below.
  Json nv0 = nvidia_rows(tool_output("nvidia_query.csv"))[0];
  const Json nv1 = nvidia_rows(tool_output("nvidia_query.csv"))[1];
  // The counters' engines replace the whole map: VideoEncode, which nvidia_rows had put there, is
  // gone afterwards.
  nv0["engines"] = {{"3D", 100.0}, {"VideoDecode", 5.0}};
  nv0["shared_used"] = 1048576.5;
  // Half of GIB16, the memory total handed to gpu_sample.
  nv0["shared_total"] = 8589934592.0;
  // This adapter has no nvidia-smi row to merge into, so it is appended after the two. Its
  // utilization is that of its busiest engine, Copy at 12.5.
  const Json other = windows_row(
      "0x00000000_0x0000B002", "Fixture Graphics C", 12.5, {{"Copy", 12.5}, {"3D", 0.0}}, 268435456,
      2147483648, 65536, 8589934592.0, "31.0.101.4502", "2023-06-15", "PCI\\VEN_1234&DEV_0002");
  const Json expected = {{"gpus", {nv0, nv1, other}},
                         // The counters replace nvidia-smi's value for 1234.
                         {"procs", {{"1234", 100.0}, {"77", 12.0}, {"99", 12.5}}},
                         {"t", 1700000123}};
  EXPECT_EQ(snap, expected) << snap.dump(1);

  const auto argvs = fake.argvs();
  ASSERT_EQ(argvs.size(), 3u);
  // The order of the queried columns is the order nvidia_rows reads them in, so the two must
  // change together. Without nounits the figures would carry text that keeps them from being read
  // as numbers.
  EXPECT_EQ(argvs[0],
            (std::vector<std::string>{
                "nvidia-smi",
                "--query-gpu=index,name,utilization.gpu,memory.used,memory.total,temperature.gpu,"
                "driver_version,pci.bus_id,utilization.encoder,utilization.decoder",
                "--format=csv,noheader,nounits"}));
  EXPECT_EQ(argvs[1], (std::vector<std::string>{"nvidia-smi", "pmon", "-c", "1", "-s", "u"}));
  ASSERT_EQ(argvs[2].size(), 5u);
  EXPECT_EQ(argvs[2][1], "-NoProfile");
  EXPECT_EQ(argvs[2][2], "-NonInteractive");
  EXPECT_EQ(argvs[2][3], "-Command");
  // The script is pinned by its length, so adding or dropping a character means updating this
  // number too.
  EXPECT_EQ(argvs[2][4].size(), 595u);
}

// With no programs set up, the adapter query yields no rows and the pmon run is skipped, but the
// counters are still asked, as they may know other adapters. A clock before the epoch, here -5, is
// stamped as 0.
TEST(GpuSample, NoAdapterNoProcessQuery) {
  FakeRunner fake;
  const Json snap = gpu_sample(fake, GIB16, [] { return std::int64_t{-5}; });
  EXPECT_EQ(snap, (Json{{"gpus", Json::array()}, {"procs", Json::object()}, {"t", 0}}));
  const auto argvs = fake.argvs();
  ASSERT_EQ(argvs.size(), 2u);
  EXPECT_EQ(argvs[0][0], "nvidia-smi");
  EXPECT_EQ(argvs[1][0], "powershell");
}

TEST(GpuCache, TheFirstReadAnswersTheInitialValue) {
  GpuSnapshotCache cache;
  int started = 0;
  // A sampler whose first cycle ends before the cell is filled: discarded.
  const Json first = cache.read([&] {
    ++started;
    // The callback runs inside the first read, when the cell is still empty; store refuses the
    // reading and says so by returning false.
    EXPECT_FALSE(cache.store({{"gpus", {1}}, {"procs", Json::object()}, {"t", 1}}));
  });
  // The initial value has no "t", which tells it apart from a finished reading, even one without
  // adapters.
  EXPECT_EQ(first, (Json{{"gpus", Json::array()}, {"procs", Json::object()}}));
  EXPECT_FALSE(first.contains("t"));

  const Json reading = {{"gpus", Json::array()}, {"procs", {{"5", 1.0}}}, {"t", 42}};
  EXPECT_TRUE(cache.store(reading));
  EXPECT_EQ(cache.read([&] { ++started; }), reading);

  FakeRunner none;
  // A cycle that finds no adapters still stores its result, replacing the reading stamped 42
  // instead of keeping it.
  gpu_sampler_cycle(none, cache, 0, [] { return std::int64_t{77}; });
  EXPECT_EQ(cache.read([&] { ++started; }),
            (Json{{"gpus", Json::array()}, {"procs", Json::object()}, {"t", 77}}));
  // Three reads have passed a start callback, and only the first one ran it.
  EXPECT_EQ(started, 1);
}

TEST(GpuCache, ManyFirstCallersStartOneSampler) {
  GpuSnapshotCache cache;
  std::atomic<int> started{0};
  std::vector<std::thread> callers;
  // Sized before the threads start: each writes its own element, and the vector must not move
  // while they do.
  std::vector<Json> answers(16);
  for (std::size_t i = 0; i < answers.size(); ++i) {
    callers.emplace_back([&, i] {
      // The sleep keeps the first start running for a while, so that other callers can arrive in
      // the middle of it. They must neither start a second sampler nor get anything but the
      // initial value.
      answers[i] = cache.read([&] {
        ++started;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      });
    });
  }
  // The answers may be read only after the joins, which order the threads' writes before the
  // checks.
  for (auto& t : callers) t.join();
  EXPECT_EQ(started.load(), 1);
  for (const auto& a : answers) EXPECT_EQ(a, initial_gpu_snapshot());
}

TEST(GpuCache, TheSamplerGetsTheMemoryTotal) {
  testing::FixtureTree tree("machine");
  SystemMonitorState state(tree.config());
  GpuSnapshotCache cache;
  std::vector<std::uint64_t> totals;
  const auto start = [&](std::uint64_t total) { totals.push_back(total); };
  EXPECT_EQ(read_gpus(state, cache, start), initial_gpu_snapshot());
  EXPECT_EQ(read_gpus(state, cache, start), initial_gpu_snapshot());
  // The total is passed on in bytes: 16384000 KiB * 1024 = 16777216000, computed in 64 bits
  // because it exceeds an int. A single entry after two reads shows that the second did not start
  // the sampler again.
  EXPECT_EQ(totals, (std::vector<std::uint64_t>{16384000ull * 1024}));
}

}  // namespace
}  // namespace tovra::system_monitor
