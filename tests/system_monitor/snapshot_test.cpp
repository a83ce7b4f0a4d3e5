// The snapshot over fixture trees: every block's keys and values, the rates
// between snapshots, and the network rows.

#include "system_monitor/snapshot.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>

#include "support.h"

namespace tovra::system_monitor {
namespace {

namespace si = platform::sysinfo;
using std::chrono::microseconds;
using std::chrono::seconds;
using testing::FixtureTree;

// Takes snapshots of fixture machines and compares every block with exact values. A state is built
// at a made-up time t0, which is the first reading; the test then rewrites files in the tree and
// calls take_snapshot with a later time, so rates come out exact without sleeping. Volume sizes
// come from a map or from a simulated server instead of real mounts. The last test checks single
// network rows without any tree.
constexpr const char* NET_HEADER =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop "
    "fifo colls carrier compressed\n";

// Builds one interface line: received bytes are the first of eight receive columns and sent bytes
// the first of eight transmit columns, so sent bytes must stay the ninth number.
std::string net_line(const std::string& name, std::uint64_t rx, std::uint64_t tx) {
  return name + ": " + std::to_string(rx) + " 1 0 0 0 0 0 0 " + std::to_string(tx) +
         " 1 0 0 0 0 0 0\n";
}

// A source over the tree whose volume sizes the test may change.
struct Machine {
  explicit Machine(const std::string& fixture) : tree(fixture) {}
  // The returned reader holds a pointer to this object, so the Machine must outlive every state
  // built from the config and must not be moved.
  si::SourceConfig config() {
    auto c = tree.config();
    c.space = [this](const std::string& mount) -> std::optional<si::Space> {
      auto it = spaces.find(mount);
      // A mount that is not in the map has no readable size, the same answer as a failed read.
      if (it == spaces.end()) return std::nullopt;
      return it->second;
    };
    return c;
  }
  FixtureTree tree;
  // Looked up at each read, so a change made after the state was built shows in the next snapshot
  // that reads the volume.
  std::map<std::string, si::Space> spaces;
};

TEST(Snapshot, EveryFigureOfTheMachine) {
  Machine m("machine");
  // Each pair is total, then free.
  m.spaces = {{"/", {1000, 400}},
              {"/media/usb stick", {50, 5}},
              {"/var/lib/overlay", {30, 3}},
              {"/home", {0, 7}},
              {"/data", {200, 150}}};
  const auto t0 = Clock::time_point{} + seconds(100);
  // Building the state takes the first reading, which later changes are measured from; the files
  // must not be rewritten before this line.
  SystemMonitorState state(m.config(), t0);

  // Two seconds later: processors were busy, eth0 moved, usb0's counters were
  // reset, and free space changed.
  m.tree.write("proc/stat",
               "cpu  1100 0 550 8040 510 0 0 0 0 0\n"
               "cpu0 560 0 280 4010 250 0 0 0 0 0\n"
               "cpu1 540 0 270 4030 260 0 0 0 0 0\n"
               "btime 1700000000\n");
  // Over two seconds eth0 shows 2000 and 500 bytes per second, that is 4000 received and 1000
  // sent. The 100 bytes of usb0 are below its earlier count, which gives a rate of 0 with the new
  // total. The loopback line is there to show that it gets no row.
  m.tree.write("proc/net/dev", std::string(NET_HEADER) + net_line("lo", 9000, 9000) +
                                   net_line("eth0", 1004000, 201000) +
                                   net_line("usb0", 100, 80000));
  m.spaces["/"] = {1000, 300};
  m.spaces["/home"] = {0, 9};  // a volume of size 0 is not read again

  const Json snap = take_snapshot(state, t0 + seconds(2));
  // Overall use is the mean of the two cores, (90 + 60) / 2 = 75. /home still has 7 free although
  // the map now says 9, while / follows the map to 300. The value 38.85 is written as a float
  // widened to double, because the double literal 38.85 is a different number and the comparison
  // is exact.
  const Json expected = {
      {"cpu",
       {{"usage", 75.0},
        {"brand", "Fixture CPU @ 3.00GHz"},
        {"mhz", 2999},
        {"cores", {{{"usage", 90.0}, {"mhz", 2999}}, {{"usage", 60.0}, {"mhz", 3100}}}},
        {"physical", 2},
        {"logical", 2}}},
      {"memory",
       {{"total", 16777216000ull},
        {"used", 8388608000ull},
        {"available", 8388608000ull},
        {"swap_total", 2147483648ull},
        {"swap_used", 1073741824ull}}},
      {"disks",
       {{{"name", "/dev/sda1"},
         {"mount", "/"},
         {"fs", "ext4"},
         {"kind", "HDD"},
         {"total", 1000},
         {"free", 300},
         {"removable", false}},
        {{"name", "/dev/sdb1"},
         {"mount", "/media/usb stick"},
         {"fs", "vfat"},
         {"kind", "HDD"},
         {"total", 50},
         {"free", 5},
         {"removable", true}},
        {{"name", "overlay"},
         {"mount", "/var/lib/overlay"},
         {"fs", "overlay"},
         {"kind", "Unknown(-1)"},
         {"total", 30},
         {"free", 3},
         {"removable", false}},
        {{"name", "/dev/sda1"},
         {"mount", "/home"},
         {"fs", "ext4"},
         {"kind", "HDD"},
         {"total", 0},
         {"free", 7},
         {"removable", false}},
        {{"name", "/dev/nvme0n1p1"},
         {"mount", "/data"},
         {"fs", "btrfs"},
         {"kind", "SSD"},
         {"total", 200},
         {"free", 150},
         {"removable", false}}}},
      {"networks",
       {{{"name", "eth0"},
         {"rx_per_s", 2000},
         {"tx_per_s", 500},
         {"rx_total", 1004000},
         {"tx_total", 201000},
         {"virtual", false}},
        {{"name", "usb0"},
         {"rx_per_s", 0},
         {"tx_per_s", 0},
         {"rx_total", 100},
         {"tx_total", 80000},
         {"virtual", false}}}},
      {"temps",
       {{{"label", "coretemp Package id 0"}, {"c", 45.0}, {"critical", 100.0}},
        {{"label", "coretemp temp2"}, {"c", 43.5}, {"critical", nullptr}},
        {{"label", "acpitz temp1"}, {"c", -5.0}, {"critical", nullptr}},
        {{"label", "nvme Composite"}, {"c", static_cast<double>(38.85f)}, {"critical", nullptr}}}},
      {"load", {0.5, 1.25, 2.0}},
      {"os",
       {{"name", "Debian GNU/Linux"},
        {"version", "12 (6.1.0-18-amd64)"},
        {"long", "Debian GNU/Linux 12 (bookworm)"},
        {"kernel", "6.1.0-18-amd64"},
        {"host", "fixture-host"},
        {"arch", "x86_64"},
        {"uptime", 5000},
        {"boot", 1700000000}}},
      {"processes", 7},
  };
  EXPECT_EQ(snap, expected) << snap.dump(1);
  // The snapshot stores its own time; the next one divides its counter changes by the time passed
  // since then.
  EXPECT_EQ(state.last_refresh, t0 + seconds(2));

  // Keys leave in byte order.
  std::string keys;
  for (const auto& [k, v] : snap.items()) keys += k + " ";
  EXPECT_EQ(keys, "cpu disks load memory networks os processes temps ");
}

TEST(Snapshot, RatesBetweenSnapshots) {
  Machine m("machine");
  const auto t0 = Clock::time_point{} + seconds(100);
  SystemMonitorState state(m.config(), t0);
  // Maps each interface name to its receive rate and receive total, so the checks below do not
  // depend on the order of the rows.
  const auto rates = [](const Json& snap) {
    std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> out;
    for (const auto& n : snap["networks"]) {
      out[n["name"]] = {n["rx_per_s"].get<std::uint64_t>(), n["rx_total"].get<std::uint64_t>()};
    }
    return out;
  };

  m.tree.write("proc/net/dev", std::string(NET_HEADER) + net_line("eth0", 1004000, 200000) +
                                   net_line("usb0", 70000, 80000));
  auto r = rates(take_snapshot(state, t0 + seconds(4)));
  // 4000 bytes over 4 seconds make 1000 per second.
  EXPECT_EQ(r["eth0"], std::make_pair(std::uint64_t{1000}, std::uint64_t{1004000}));

  // Less than a millisecond later: the changes count over 0.001 s. eth0 can
  // no longer be read and keeps its totals, so its last change counts again.
  m.tree.write("proc/net/dev", std::string(NET_HEADER) + net_line("usb0", 70003, 80000));
  // Only 500 microseconds have passed, so the floor of 0.001 s applies: 3 bytes give 3000 per
  // second, and the 4000 bytes of eth0 counted again give 4000000. Without a floor, snapshots in
  // quick succession would divide by almost nothing.
  r = rates(take_snapshot(state, t0 + seconds(4) + microseconds(500)));
  EXPECT_EQ(r["usb0"], std::make_pair(std::uint64_t{3000}, std::uint64_t{70003}));
  EXPECT_EQ(r["eth0"], std::make_pair(std::uint64_t{4000000}, std::uint64_t{1004000}));

  // Interfaces that appear later are not shown.
  m.tree.write("proc/net/dev", std::string(NET_HEADER) + net_line("eth9", 1, 1));
  // The two rows are eth0 and usb0, which stay although neither is in the file any more; eth9 is
  // left out.
  EXPECT_EQ(take_snapshot(state, t0 + seconds(5))["networks"].size(), 2u);
}

TEST(Snapshot, AMachineThatShowsLittle) {
  Machine m("bare");
  const auto t0 = Clock::time_point{} + seconds(1);
  SystemMonitorState state(m.config(), t0);
  const Json snap = take_snapshot(state, t0 + seconds(1));
  // Each source that is missing has its own fallback: counts become 0, lists become empty, and
  // unknown texts are null, except for the processor brand, which is empty, and the system name
  // and version. An uptime of 0 goes with a boot time equal to the fixture's present.
  const Json expected = {
      {"cpu",
       {{"usage", 0.0},
        {"brand", ""},
        {"mhz", 0},
        {"cores", Json::array()},
        {"physical", nullptr},
        {"logical", 0}}},
      {"memory",
       {{"total", 0}, {"used", 0}, {"available", 0}, {"swap_total", 0}, {"swap_used", 0}}},
      {"disks", Json::array()},
      {"networks", Json::array()},
      {"temps", {{{"label", "acpitz"}, {"c", static_cast<double>(27.8f)}, {"critical", 105.0}}}},
      {"load", {0, 0, 0}},
      {"os",
       {{"name", "Linux"},
        {"version", "0 ()"},
        {"long", nullptr},
        {"kernel", nullptr},
        {"host", nullptr},
        {"arch", "x86_64"},
        {"uptime", 0},
        {"boot", testing::FIXTURE_NOW}}},
      {"processes", 0},
  };
  EXPECT_EQ(snap, expected) << snap.dump(1);
}

// A network volume whose server stops answering: the snapshot is not held
// up by it and shows the last free space read.
TEST(Snapshot, ADeadServerKeepsTheLastFreeSpace) {
  Machine m("bare");
  // The nfs4 type marks this as a network volume, which sends its size through network_space and
  // not space. It is written before the state is built, as the volume must be there at the first
  // reading.
  m.tree.write("proc/self/mountinfo", "40 1 0:50 / /mnt/nas rw - nfs4 nas:/export rw\n");
  // Stands in for the remote server; both flags are read and changed under the mutex because a
  // size read can run beside the test.
  struct Server {
    std::mutex mutex;
    std::condition_variable changed;
    bool answering = true;
    std::uint64_t free = 250;
  };
  // Shared and captured by value below: a read that overran its deadline may still be waiting on
  // this mutex, and a local object could be gone by then.
  auto server = std::make_shared<Server>();
  auto config = m.config();
  // The plain reader has no deadline and would hang on a dead server, so any call to it fails the
  // test.
  config.space = [](const std::string&) -> std::optional<si::Space> {
    ADD_FAILURE() << "a network volume read without a deadline";
    return std::nullopt;
  };
  config.network_space = si::BoundedSpace(
      [server](const std::string&) -> std::optional<si::Space> {
        std::unique_lock lock(server->mutex);
        // While the server is not answering, the read blocks here; the predicate also covers a
        // wake-up without cause.
        server->changed.wait(lock, [&] { return server->answering; });
        return si::Space{500, server->free};
      },
      seconds(2));
  // From here on the times passed in are made up, but the two-second deadline above runs in real
  // time.
  const auto t0 = Clock::time_point{} + seconds(1);
  SystemMonitorState state(config, t0);
  const auto free_of = [](const Json& snap) { return snap["disks"].at(0)["free"]; };
  EXPECT_EQ(free_of(take_snapshot(state, t0 + seconds(1))), 250);

  {
    std::lock_guard lock(server->mutex);
    server->answering = false;
    // Changed together with the outage, so an answer of 250 can only be the remembered value and
    // not a fresh read.
    server->free = 100;
  }
  // The read overruns its deadline once; later snapshots do not wait for it.
  EXPECT_EQ(free_of(take_snapshot(state, t0 + seconds(2))), 250);
  EXPECT_EQ(free_of(take_snapshot(state, t0 + seconds(3))), 250);
  {
    std::lock_guard lock(server->mutex);
    server->answering = true;
  }
  // Wakes the read that has been stuck since the outage began.
  server->changed.notify_all();
  // The new value arrives when the released read or a later one finishes, which is not tied to a
  // particular snapshot, so snapshots are repeated until 100 shows.
  EXPECT_TRUE(
      testing::wait_until([&] { return free_of(take_snapshot(state, t0 + seconds(4))) == 100; }));
}

TEST(Snapshot, NetworkRows) {
  constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::string name;
    InterfaceEntry entry;
    double elapsed;
    std::uint64_t rx_per_s, tx_per_s;
    bool virtual_;
  };
  // In the entries each total is followed by its earlier value: (5000 - 1000) / 2 s = 2000
  // received and (300 - 100) / 2 s = 100 sent. A rate too large for 64 bits stops at the maximum
  // and does not wrap. The "vEthernet" prefix must match in case, while "loopback" is compared in
  // lower case; a plain "lo" is not virtual.
  const Case cases[] = {
      {"eth0", {1, 5000, 1000, 300, 100}, 2.0, 2000, 100, false},
      {"eth0", {1, 5000, 1000, 300, 100}, 0.001, 4000000, 200000, false},
      // A counter that went down moves nothing.
      {"eth0", {1, 10, 5000, 300, 300}, 1.0, 0, 0, false},
      {"big", {1, MAX, 0, 0, 0}, 0.001, MAX, 0, false},
      {"vEthernet (Default Switch)", {}, 1.0, 0, 0, true},
      {"vEthernet", {}, 1.0, 0, 0, true},
      {"vEtherne", {}, 1.0, 0, 0, false},
      {"vethernet0", {}, 1.0, 0, 0, false},
      {"Loopback Pseudo-Interface 1", {}, 1.0, 0, 0, true},
      // KELVIN SIGN lower-cases to 'k'.
      {"LOOPBAC\u212A", {}, 1.0, 0, 0, true},
      {"lo", {}, 1.0, 0, 0, false},
  };
  for (const auto& c : cases) {
    const Json row = network_row(c.name, c.entry, c.elapsed);
    // The totals are taken straight from the entry; only the rates depend on the earlier values
    // and the elapsed time.
    const Json expected = {{"name", c.name},
                           {"rx_per_s", c.rx_per_s},
                           {"tx_per_s", c.tx_per_s},
                           {"rx_total", c.entry.received},
                           {"tx_total", c.entry.transmitted},
                           {"virtual", c.virtual_}};
    EXPECT_EQ(row, expected) << c.name << " " << c.elapsed;
  }
  // A name that is not UTF-8 reaches the page repaired.
  EXPECT_EQ(network_row("et\xffh", {}, 1.0)["name"], "et\uFFFDh");
}

}  // namespace
}  // namespace tovra::system_monitor
