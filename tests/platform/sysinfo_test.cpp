// System information read from the committed fixture trees (a small copy of
// /proc, /sys and /etc), and process control on real children.

#include "platform/sysinfo.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <condition_variable>
#include <memory>
#include <mutex>

#include "../system_monitor/support.h"

namespace tovra::platform::sysinfo {
namespace {

using testing::FixtureTree;

// Total and free space by mount point, handed to the fixture configuration as its answers. The
// expected volume rows repeat the totals, and the free-space check expects the 150 of /data, so
// change them together.
const std::map<std::string, Space> SPACES = {
    {"/", {100, 40}},     {"/media/usb stick", {50, 5}}, {"/var/lib/overlay", {30, 3}},
    {"/home", {100, 40}}, {"/data", {200, 150}},
};

// Builds one line in the shape of /proc/<pid>/stat. The caller sets the fields the tests look at;
// the rest are fixed fillers that keep each value at the position the kernel gives it.
std::string proc_stat(int pid, const std::string& comm, char state, int ppid, int utime, int stime,
                      long start) {
  // Positions count from 1: the parent is field 4, utime and stime are fields 14 and 15, and the
  // start time is field 22. Adding or dropping a filler shifts everything behind it, and the
  // parser would then read the wrong numbers.
  std::string s = std::to_string(pid) + " (" + comm + ") " + state + " " + std::to_string(ppid) +
                  " 1 1 0 -1 0 0 0 0 0 " + std::to_string(utime) + " " + std::to_string(stime) +
                  " 0 0 20 0 1 0 " + std::to_string(start) + " 4096000 10";
  // The text so far holds 24 fields; 28 zeros bring it to the 52 that proc(5) describes.
  for (int i = 0; i < 28; ++i) s += " 0";
  return s + "\n";
}

TEST(SysinfoStat, ParsesTheKernelShape) {
  struct Case {
    std::string text;
    // No name means that the text must be rejected; the fields below are then not compared.
    std::optional<std::string> name;
    char state = '?';
    std::uint32_t parent = 0;
    std::uint64_t cpu = 0;
    std::uint64_t start = 0;
  };
  // The expected cpu value is user plus system time: 3 + 4 gives 7 in the first row. An empty name
  // is still a valid name, unlike the last three rows, where fields, parentheses or the whole text
  // are missing.
  const Case cases[] = {
      {proc_stat(7, "bash", 'S', 1, 3, 4, 900), "bash", 'S', 1, 7, 900},
      // The name runs to the last parenthesis, whatever it holds.
      {proc_stat(8, "a) (b) c", 'R', 7, 10, 0, 5), "a) (b) c", 'R', 7, 10, 5},
      {proc_stat(9, "", 'Z', 0, 0, 0, 1), "", 'Z', 0, 0, 1},
      {"10 (short) S 1 2 3", std::nullopt},
      {"11 no parentheses S 1 " + std::string(60, '0'), std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto s = parse_process_stat(c.text);
    // Stops the test on a mismatch, so the dereferences below run only when both sides hold a
    // value.
    ASSERT_EQ(s.has_value(), c.name.has_value()) << c.text;
    if (!s) continue;
    EXPECT_EQ(s->name, *c.name);
    EXPECT_EQ(s->state, c.state);
    EXPECT_EQ(s->parent, c.parent);
    EXPECT_EQ(s->cpu_ticks, c.cpu);
    EXPECT_EQ(s->start_ticks, c.start);
  }
  // Letters are case-sensitive: 'T' is Stopped while 't' falls under Other, as does 'D'.
  const std::pair<char, ProcessState> states[] = {
      {'R', ProcessState::Running}, {'S', ProcessState::Sleeping}, {'I', ProcessState::Idle},
      {'T', ProcessState::Stopped}, {'Z', ProcessState::Zombie},   {'X', ProcessState::Dead},
      {'D', ProcessState::Other},   {'t', ProcessState::Other},
  };
  for (const auto& [code, state] : states) EXPECT_EQ(process_state(code), state) << code;
}

TEST(SysinfoCollector, FirstFullRefresh) {
  FixtureTree tree("machine");
  Collector c(tree.config());
  c.refresh_everything();

  ASSERT_EQ(c.cores().size(), 2u);
  EXPECT_EQ(c.cores()[0].brand, "Fixture CPU @ 3.00GHz");
  EXPECT_EQ(c.cores()[0].mhz, 2999u);
  EXPECT_EQ(c.cores()[1].mhz, 3100u);
  // The overall frequency equals that of the first core, not an average: with 2999 and 3100 a mean
  // would give 3049.
  EXPECT_EQ(c.frequency(), 2999u);
  // The expected sizes are written as kibibytes times 1024, because the collector reports bytes.
  EXPECT_EQ(c.memory().total, 16384000ull * 1024);
  EXPECT_EQ(c.memory().available, 8192000ull * 1024);
  EXPECT_EQ(c.memory().swap_total, 2097152ull * 1024);
  EXPECT_EQ(c.memory().swap_used, 1048576ull * 1024);

  std::vector<std::uint32_t> pids;
  for (const auto& [pid, p] : c.processes()) pids.push_back(pid);
  // The comparison depends on order, so the process table must iterate by ascending id.
  EXPECT_EQ(pids, (std::vector<std::uint32_t>{1, 200, 300, 301, 302, 303, 304}));

  const Process& p = c.processes().at(300);
  EXPECT_EQ(p.parent, 1u);
  // The kernel keeps only 15 bytes of a process name here. The full name shows up in the
  // executable path and the command line below.
  EXPECT_EQ(p.name, "fixture-long-pr");
  EXPECT_EQ(p.state, ProcessState::Running);
  EXPECT_EQ(p.exe, "/opt/app/fixture-long-process-name");
  EXPECT_EQ(p.cmd,
            (std::vector<std::string>{"fixture-long-process-name", "--flag", "value with space"}));
  EXPECT_EQ(p.owner, "1000");
  // Resident memory is counted in pages: 25000 pages of 4096 bytes make 102400000 bytes.
  EXPECT_EQ(p.memory, 25000u * 4096);
  EXPECT_EQ(p.virtual_memory, 900000000u);
  EXPECT_EQ(p.start_time, 1700000000u + 200);  // boot time + 20000 ticks at 100 per second
  EXPECT_EQ(p.run_time, 4800u);                // 5000.5 s of uptime, started at 200 s
  EXPECT_EQ(p.read_bytes, 5000u);
  EXPECT_EQ(p.written_bytes, 6000u);

  // The first process has no parent, and that is reported as an absent value rather than as id 0.
  EXPECT_EQ(c.processes().at(1).parent, std::nullopt);
  // A process with neither an executable nor arguments must still be listed, with an absent path
  // and an empty command line instead of an error.
  const Process& kernel = c.processes().at(200);
  EXPECT_EQ(kernel.exe, std::nullopt);
  EXPECT_TRUE(kernel.cmd.empty());
  EXPECT_EQ(kernel.state, ProcessState::Idle);
  EXPECT_EQ(c.processes().at(301).name, "a) (b");
  EXPECT_EQ(c.processes().at(302).state, ProcessState::Zombie);
}

// The first refresh sets the baseline. The files are then rewritten in place, so that the shares
// checked below come from the difference between two readings and not from totals since boot.
TEST(SysinfoCollector, LaterRefreshesMeasureDeltas) {
  FixtureTree tree("machine");
  Collector c(tree.config());
  c.refresh_everything();

  // 200 ticks over two cores: 150 busy in all, 90 on cpu0, 60 on cpu1.
  tree.write("proc/stat",
             "cpu  1100 0 550 8040 510 0 0 0 0 0\n"
             "cpu0 560 0 280 4010 250 0 0 0 0 0\n"
             "cpu1 540 0 270 4030 260 0 0 0 0 0\n"
             "btime 1700000000\n");
  // Process 300 spent 50 more ticks: half of one core over 100 ticks per core.
  tree.write("proc/300/stat", proc_stat(300, "fixture-long-pr", 'R', 1, 430, 120, 20000));
  // Only the read counter moves, from 5000 to 7000; the written bytes stay at their first value.
  tree.write("proc/300/io", "read_bytes: 7000\nwrite_bytes: 6000\n");
  // A process whose folder has gone must drop out of the table at the next refresh.
  tree.remove("proc/302");
  // 301's id now belongs to another process (a later start time).
  tree.write("proc/301/stat", proc_stat(301, "other", 'S', 1, 9, 9, 45000));
  // The newcomer gets an owner and a command line on disk, so their absence further down shows
  // that this refresh did not read them, not that there was nothing to read.
  tree.write("proc/305/stat", proc_stat(305, "newcomer", 'S', 1, 0, 0, 46000));
  tree.write("proc/305/status", "Uid:\t1000\t1000\t1000\t1000\n");
  // The explicit length of 13 is needed because the text holds NUL separators: 8 + 1 + 3 + 1
  // bytes. Built from the bare literal, the string would end after "newcomer".
  tree.write("proc/305/cmdline", std::string("newcomer\0--x\0", 13));

  c.refresh_cpu();
  // 150 busy ticks out of 200 give 75 percent. Each core had 100 ticks of its own, so its busy
  // ticks are its percentage.
  EXPECT_FLOAT_EQ(c.usage(), 75.0f);
  EXPECT_FLOAT_EQ(c.cores()[0].usage, 90.0f);
  EXPECT_FLOAT_EQ(c.cores()[1].usage, 60.0f);
  EXPECT_EQ(c.cores()[0].mhz, 2999u);  // read once

  c.refresh_processes();
  const auto& t = c.processes();
  EXPECT_EQ(t.count(302), 0u);
  // User and system time now add up to 550 ticks, 50 more than before. Set against the 100 ticks
  // of one core, not the 200 of both, that is 50 percent.
  EXPECT_FLOAT_EQ(t.at(300).cpu, 50.0f);
  EXPECT_EQ(t.at(300).read_bytes, 7000u);
  // The earlier counter is kept beside the new one, so the 2000 bytes read in between can be
  // worked out from the entry alone.
  EXPECT_EQ(t.at(300).previous_read_bytes, 5000u);
  EXPECT_EQ(t.at(300).owner, "1000");  // kept from the full refresh
  EXPECT_FLOAT_EQ(t.at(303).cpu, 0.0f);
  // Owners and command lines are read only by a full refresh.
  for (std::uint32_t fresh : {301u, 305u}) {
    EXPECT_EQ(t.at(fresh).owner, std::nullopt) << fresh;
    EXPECT_TRUE(t.at(fresh).cmd.empty()) << fresh;
    EXPECT_FLOAT_EQ(t.at(fresh).cpu, 0.0f) << fresh;
  }
  EXPECT_EQ(t.at(301).name, "other");
}

TEST(SysinfoSources, InterfacesVolumesSensors) {
  FixtureTree tree("machine");
  const auto config = tree.config(SPACES);

  const auto nets = read_interfaces(config);
  ASSERT_EQ(nets.size(), 2u);  // lo has no hardware address, wlan0 is down
  EXPECT_EQ(nets.at("eth0").index, 2u);
  EXPECT_EQ(nets.at("eth0").received, 1000000u);
  EXPECT_EQ(nets.at("eth0").transmitted, 200000u);
  EXPECT_EQ(nets.at("usb0").index, 7u);
  // The counters cover all four interfaces, including the two that the list above leaves out. Code
  // that joins the two results has to expect names without a match.
  EXPECT_EQ(read_interface_counters(config).size(), 4u);

  struct Row {
    std::string name, mount, fs;
    DiskKind kind;
    bool removable;
    std::uint64_t total;
  };
  // The order of the rows matters, as the loop compares by index. /dev/sda1 appears twice because
  // it is mounted in two places; only a second mount on the same mount point replaces a row.
  const Row expected[] = {
      {"/dev/sda1", "/", "ext4", DiskKind::Hdd, false, 100},
      {"/dev/sdb1", "/media/usb stick", "vfat", DiskKind::Hdd, true, 50},
      {"overlay", "/var/lib/overlay", "overlay", DiskKind::Unknown, false, 30},
      {"/dev/sda1", "/home", "ext4", DiskKind::Hdd, false, 100},
      // Mounted twice: the later mount hides the earlier one.
      {"/dev/nvme0n1p1", "/data", "btrfs", DiskKind::Ssd, false, 200},
  };
  const auto volumes = read_volumes(config);
  // Must stop the test on a mismatch, since the loop indexes the expected rows by the position of
  // the volume.
  ASSERT_EQ(volumes.size(), std::size(expected));
  for (std::size_t i = 0; i < volumes.size(); ++i) {
    EXPECT_EQ(volumes[i].name, expected[i].name) << i;
    EXPECT_EQ(volumes[i].mount, expected[i].mount) << i;
    EXPECT_EQ(volumes[i].fs, expected[i].fs) << i;
    EXPECT_EQ(volumes[i].kind, expected[i].kind) << i;
    EXPECT_EQ(volumes[i].removable, expected[i].removable) << i;
    EXPECT_EQ(volumes[i].total, expected[i].total) << i;
  }
  // The last volume is /data, whose entry in SPACES has 150 free out of 200.
  EXPECT_EQ(read_free_space(config, volumes.back()), 150u);
  // This mount point is a file and has no entry in SPACES. The answer must be absent, as a zero
  // would read as a full disk.
  Volume file;
  file.mount = "/etc/hostname";
  EXPECT_EQ(read_free_space(config, file), std::nullopt);

  const auto sensors = read_sensors(config);
  // Chips are expected by number, 0, 2, 10. Sorting the names as text would put hwmon10 before
  // hwmon2 and swap the last two chips.
  ASSERT_EQ(sensors.size(), 4u);  // hwmon0, hwmon2, hwmon10; the thermal zone is not repeated
  EXPECT_EQ(sensors[0].label, "coretemp Package id 0");
  EXPECT_FLOAT_EQ(sensors[0].celsius, 45.0f);
  EXPECT_EQ(sensors[0].critical, 100.0f);
  EXPECT_EQ(sensors[1].label, "coretemp temp2");
  EXPECT_FLOAT_EQ(sensors[1].celsius, 43.5f);
  EXPECT_EQ(sensors[1].critical, std::nullopt);
  EXPECT_EQ(sensors[2].label, "acpitz temp1");
  EXPECT_FLOAT_EQ(sensors[2].celsius, -5.0f);
  EXPECT_EQ(sensors[3].label, "nvme Composite");
  EXPECT_FLOAT_EQ(sensors[3].celsius, 38.85f);

  // This tree gives its temperature through a thermal zone, which is labelled with its bare type,
  // without the suffix seen on the chip sensors above.
  FixtureTree bare("bare");
  const auto zones = read_sensors(bare.config());
  ASSERT_EQ(zones.size(), 1u);  // the zone without a temperature is left out
  EXPECT_EQ(zones[0].label, "acpitz");
  EXPECT_FLOAT_EQ(zones[0].celsius, 27.8f);
  EXPECT_EQ(zones[0].critical, 105.0f);
}

// Network file systems go through their own reader, bounded in time: a server
// that never answers costs one waiting read per mount point.
TEST(SysinfoSources, NetworkVolumesAreReadWithADeadline) {
  FixtureTree tree("machine");
  tree.write("proc/self/mountinfo",
             "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
             "40 22 0:50 / /mnt/nas rw - nfs4 nas:/export rw\n"
             "41 22 0:51 / /mnt/share rw - cifs //srv/share rw\n"
             "42 22 0:52 / /mnt/remote rw - fuse.sshfs /home/u rw\n");
  // State shared by the test and the fake server's reader. The mutex guards both values, and asked
  // counts the queries for /mnt/nas alone.
  struct Server {
    std::mutex mutex;
    std::condition_variable changed;
    bool answering = false;
    int asked = 0;
  };
  // Shared ownership is needed: a read can still be waiting on these members after its caller has
  // given up at the deadline, so they must not live on the test's stack.
  auto server = std::make_shared<Server>();
  auto config = tree.config({{"/", {100, 40}}});
  // The copy has to be taken before config.space is replaced, because the new function forwards to
  // it.
  auto local = config.space;
  config.space = [local](const std::string& mount) {
    EXPECT_EQ(mount, "/") << "a network volume read without a deadline";
    return local(mount);
  };
  config.network_space = BoundedSpace(
      [server](const std::string& mount) -> std::optional<Space> {
        // The share answers at once and any mount other than the two named here has no answer, so
        // only /mnt/nas runs into the deadline.
        if (mount == "/mnt/share") return Space{80, 20};
        if (mount != "/mnt/nas") return std::nullopt;
        std::unique_lock lock(server->mutex);
        ++server->asked;
        // Waiting releases the mutex, which lets the test inspect the count and set the flag
        // meanwhile. The predicate keeps the read blocked through a spurious wake-up.
        server->changed.wait(lock, [&] { return server->answering; });
        return Space{500, 250};
      },
      std::chrono::seconds(2));

  // The dead server's volume cannot be read at set-up, and set-up goes on.
  const auto volumes = read_volumes(config);
  // Four mounts are listed, but /mnt/nas times out and /mnt/remote has no answer, which leaves
  // two.
  ASSERT_EQ(volumes.size(), 2u);
  EXPECT_EQ(volumes[0].mount, "/");
  EXPECT_FALSE(volumes[0].network);
  EXPECT_EQ(volumes[1].mount, "/mnt/share");
  EXPECT_TRUE(volumes[1].network);
  EXPECT_EQ(volumes[1].total, 80u);

  Volume nas;
  nas.mount = "/mnt/nas";
  nas.network = true;
  EXPECT_EQ(read_free_space(config, nas), std::nullopt);
  EXPECT_EQ(read_free_space(config, nas), std::nullopt);
  {
    std::lock_guard lock(server->mutex);
    // Three calls have wanted this mount by now, one at set-up and two just above, yet the server
    // was asked once. While a read is stuck, later calls must not start another, or waiting reads
    // would pile up.
    EXPECT_EQ(server->asked, 1);
    server->answering = true;
  }
  server->changed.notify_all();
  // Polls because the stuck read needs a moment to finish after the wake-up; 250 is the free part
  // of the answer.
  EXPECT_TRUE(testing::wait_until([&] { return read_free_space(config, nas) == 250u; }));
  {
    std::lock_guard lock(server->mutex);
    // The stuck read plus one fresh one: the mount becomes readable again without any reset.
    EXPECT_EQ(server->asked, 2);
  }

  // Without a network reader such volumes are unreadable, never read unbounded.
  config.network_space = nullptr;
  // This share answered a moment ago, so the absent value comes from the missing reader alone.
  // Falling back to config.space would also trip the check inside it.
  EXPECT_EQ(read_free_space(config, volumes[1]), std::nullopt);
  EXPECT_EQ(read_volumes(config).size(), 1u);
}

TEST(SysinfoSources, FactsLoadCoresUsers) {
  FixtureTree tree("machine");
  FixtureTree bare("bare");
  const auto config = tree.config();

  const auto facts = read_os_facts(config);
  EXPECT_EQ(facts.name, "Debian GNU/Linux");
  EXPECT_EQ(facts.version_id, "12");
  EXPECT_EQ(facts.pretty_name, "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(facts.kernel, "6.1.0-18-amd64");
  EXPECT_EQ(facts.host, "fixture-host");
  EXPECT_EQ(facts.arch, "x86_64");
  // The fixture's 5000.5 seconds become 5000: the fraction is cut off.
  EXPECT_EQ(read_uptime(config), 5000u);
  const auto none = read_os_facts(bare.config());
  EXPECT_EQ(none.name, std::nullopt);
  EXPECT_EQ(none.kernel, std::nullopt);
  EXPECT_EQ(none.host, std::nullopt);
  EXPECT_EQ(read_uptime(bare.config()), std::nullopt);
  // Numbers no count can hold are unreadable, not converted out of range.
  for (const char* odd : {"1e30 1\n", "inf 1\n", "nan 1\n", "-1 1\n"}) {
    FixtureTree t("bare");
    t.write("proc/uptime", odd);
    EXPECT_EQ(read_uptime(t.config()), std::nullopt) << odd;
  }

  EXPECT_EQ(read_load_average(config), (std::array<double, 3>{0.5, 1.25, 2.0}));
  EXPECT_EQ(read_load_average(bare.config()), std::nullopt);

  EXPECT_EQ(physical_core_count(config), 2u);
  // Without the topology folders, the processor list's core ids count: one.
  tree.remove("sys/devices");
  EXPECT_EQ(physical_core_count(config), 1u);
  EXPECT_EQ(physical_core_count(bare.config()), std::nullopt);

  const auto users = read_users(config);
  ASSERT_EQ(users.size(), 3u);
  EXPECT_EQ(users[1].id, "1000");
  EXPECT_EQ(users[1].name, "alice");

  // Several machine names fold into one family word, such as i686 into x86. A name without a known
  // word gives no value instead of being passed through.
  const std::pair<std::string, std::optional<std::string>> arches[] = {
      {"x86_64", "x86_64"}, {"i686", "x86"},           {"aarch64", "arm64"},
      {"armv7l", "arm"},    {"mips64", "mips"},        {"ppc64le", "powerpc"},
      {"ia64", "ia64"},     {"riscv64", std::nullopt}, {"s390x", std::nullopt},
  };
  for (const auto& [machine, word] : arches) EXPECT_EQ(arch_word(machine), word) << machine;
}

TEST(SysinfoControl, EndsTheProcessItWasAskedFor) {
  const pid_t child = testing::start_child({"sleep", "60"});
  ASSERT_GT(child, 0);
  const std::string stat = "/proc/" + std::to_string(child) + "/stat";
  // Field 22 is the start time in clock ticks. Together with the id it identifies one process,
  // since an id alone can be given out again.
  const std::uint64_t start = std::stoull(testing::stat_field(stat, 22));

  // Another start time means another process behind the same id: left alone.
  auto reused = end_process(static_cast<std::uint32_t>(child), start + 1);
  ASSERT_FALSE(reused.ok());
  EXPECT_EQ(reused.error(), "process id reused");
  // With WNOHANG, a result of 0 means that the child exists and has not exited, so the refused
  // call did no harm.
  EXPECT_EQ(::waitpid(child, nullptr, WNOHANG), 0);

  // Success means the process has exited by the time the call returns.
  EXPECT_TRUE(end_process(static_cast<std::uint32_t>(child), start).ok());
  int status = 0;
  // Does not wait: a child that was still exiting would give 0 here and fail. The call also reaps
  // the child, which frees the id for the next check.
  ASSERT_EQ(::waitpid(child, &status, WNOHANG), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

  // The id is gone now.
  auto gone = end_process(static_cast<std::uint32_t>(child), start);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error(), ALREADY_ENDED);
}

TEST(SysinfoControl, AZombieOrAKernelThreadIsNotEnded) {
  // A child that has exited and is not reaped yet: the signal would be
  // delivered, but nothing is ended by it.
  const pid_t child = testing::start_child({"true"});
  ASSERT_GT(child, 0);
  const std::string stat = "/proc/" + std::to_string(child) + "/stat";
  // Field 3 is the state. The child has to be seen as a zombie first, otherwise the call below
  // could reach it while it is still running.
  ASSERT_TRUE(testing::wait_until([&] { return testing::stat_field(stat, 3) == "Z"; }));
  const std::uint64_t start = std::stoull(testing::stat_field(stat, 22));
  auto zombie = end_process(static_cast<std::uint32_t>(child), start);
  ASSERT_FALSE(zombie.ok());
  EXPECT_EQ(zombie.error(), ALREADY_ENDED);
  EXPECT_EQ(testing::reap(child), 0);

  // Kernel threads ignore SIGKILL; any one this system shows us will do.
  for (const auto& entry : testing::fs::directory_iterator("/proc")) {
    const std::string id = entry.path().filename().string();
    // /proc also holds entries that are not processes; only names made of digits are ids.
    if (id.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto text = testing::read_file(entry.path() / "stat");
    const auto s = parse_process_stat(text);
    // A process may end between the listing and the read. Text that does not parse is skipped, as
    // is any process without the flag bit of a kernel thread.
    if (!s || (s->flags & 0x00200000) == 0) continue;
    auto kernel = end_process(static_cast<std::uint32_t>(std::stoul(id)), s->start_ticks);
    ASSERT_FALSE(kernel.ok());
    EXPECT_EQ(kernel.error(), "kernel thread");
    // One kernel thread is enough. Getting past the loop means that none was visible, as in a
    // container with its own process ids, and the test is then skipped.
    return;
  }
  GTEST_SKIP() << "no kernel thread visible here";
}

TEST(SysinfoControl, NiceOnEveryThread) {
  const pid_t child = testing::start_child({SYSINFO_THREADS_CHILD});
  ASSERT_GT(child, 0);
  const std::string tasks = "/proc/" + std::to_string(child) + "/task";
  // The child starts its three extra threads after it is launched, so the test waits for all four.
  // Setting the value earlier could miss a thread that does not exist yet.
  ASSERT_TRUE(testing::wait_until([&] {
    return std::distance(testing::fs::directory_iterator(tasks),
                         testing::fs::directory_iterator()) == 4;
  }));
  // On Linux the nice value belongs to each thread, so changing only the main one would leave the
  // other three as they were.
  ASSERT_TRUE(set_process_nice(static_cast<std::uint32_t>(child), 10).ok());
  int seen = 0;
  for (const auto& t : testing::fs::directory_iterator(tasks)) {
    EXPECT_EQ(testing::stat_field(t.path().string() + "/stat", 19), "10") << t.path();
    ++seen;
  }
  // Without this count, a listing that came back short would let the loop pass with threads
  // unchecked.
  EXPECT_EQ(seen, 4);
  ::kill(child, SIGKILL);
  // An unreaped child keeps its id as a zombie; it has to be collected before the next call can
  // find no such process.
  testing::reap(child);

  auto gone = set_process_nice(static_cast<std::uint32_t>(child), 10);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error(), "no such process");
}

}  // namespace
}  // namespace tovra::platform::sysinfo
