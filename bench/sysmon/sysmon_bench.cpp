// CPU time of the system monitor's snapshot and process list against the
// machine's own tools doing the same work the same number of times:
// "sysmon_snapshot" against `top -bn1` and "sysmon_processes" against
// `ps -eo pid,ppid,comm,rss,pcpu`, side by side in every round.
//
// Ours: the commands through a real command context in the system monitor's
// product, each answer written out as the JSON text the page receives; the
// CPU time is this process's (user + system). Theirs: the CPU time of the
// tools as their parent collects it from wait4 (user + system), several at a
// time so that top's own pause does not stretch the run.
//
// Usage: sysmon_bench [snapshots=1000] [process-lists=100] [rounds=3] [jobs=8]
// Prints one line per round and one RATIO line per measure (ours / theirs,
// CPU time, goal <= 1.0).

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "common/json.h"
#include "system_monitor/commands.h"
#include "system_monitor/state.h"
#include "webview/app.h"

extern char** environ;

namespace {

using namespace tovra;

double seconds_of(const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; }

double own_cpu() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return seconds_of(u.ru_utime) + seconds_of(u.ru_stime);
}

// Keeps the answer as the channel would send it.
class TextResponder final : public webview::Responder {
 public:
  void resolve(Json value) override {
    if (claim()) text = value.dump();
  }
  void reject(std::string error) override {
    if (claim()) {
      std::fprintf(stderr, "command failed: %s\n", error.c_str());
      std::exit(1);
    }
  }
  std::string text;
};

std::size_t call(webview::App& app, const char* command,
                 void (*handler)(webview::CommandContext&)) {
  auto responder = std::make_shared<TextResponder>();
  webview::CommandContext ctx(
      app, webview::Invoke{command, webview::Payload(Json::object()), "main", {}, responder});
  handler(ctx);
  return responder->text.size();
}

// CPU seconds of `times` runs of argv, `jobs` at a time, output to /dev/null.
double tool_cpu(const std::vector<std::string>& argv, int times, int jobs) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  double cpu = 0;
  int started = 0, running = 0;
  while (started < times || running > 0) {
    while (started < times && running < jobs) {
      pid_t pid = -1;
      if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
        std::fprintf(stderr, "cannot start %s\n", args[0]);
        std::exit(1);
      }
      ++started;
      ++running;
    }
    int status = 0;
    rusage u{};
    if (::wait4(-1, &status, 0, &u) < 0) break;
    --running;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "%s failed\n", args[0]);
      std::exit(1);
    }
    cpu += seconds_of(u.ru_utime) + seconds_of(u.ru_stime);
  }
  posix_spawn_file_actions_destroy(&actions);
  return cpu;
}

struct Spread {
  double median, min, max;
};

Spread spread(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  const double median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  return {median, v.front(), v.back()};
}

double median_of(const std::vector<double>& v) { return spread(v).median; }

}  // namespace

int main(int argc, char** argv) {
  const int snapshots = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int lists = argc > 2 ? std::atoi(argv[2]) : 100;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
  const int jobs = argc > 4 ? std::atoi(argv[4]) : 8;
  if (snapshots < 1 || lists < 1 || rounds < 1 || jobs < 1) {
    std::fprintf(stderr, "usage: sysmon_bench [snapshots] [process-lists] [rounds] [jobs]\n");
    return 2;
  }
  ::setenv("LC_ALL", "C", 1);

  webview::App app(webview::AppConfig{});
  system_monitor::register_system_monitor_record(app);
  if (app.try_state<system_monitor::SystemMonitorState>() == nullptr) {
    std::fprintf(stderr, "not the system monitor's product\n");
    return 1;
  }
  const std::vector<std::string> top = {"top", "-bn1"};
  const std::vector<std::string> ps = {"ps", "-eo", "pid,ppid,comm,rss,pcpu"};

  std::vector<double> ours_snap, top_cpu, ours_list, ps_cpu, snap_ratio, list_ratio;
  std::size_t snap_bytes = 0, list_bytes = 0;
  for (int r = 1; r <= rounds; ++r) {
    double t0 = own_cpu();
    for (int i = 0; i < snapshots; ++i)
      snap_bytes = call(app, "sysmon_snapshot", system_monitor::sysmon_snapshot);
    ours_snap.push_back(own_cpu() - t0);
    top_cpu.push_back(tool_cpu(top, snapshots, jobs));

    t0 = own_cpu();
    for (int i = 0; i < lists; ++i)
      list_bytes = call(app, "sysmon_processes", system_monitor::sysmon_processes);
    ours_list.push_back(own_cpu() - t0);
    ps_cpu.push_back(tool_cpu(ps, lists, jobs));

    snap_ratio.push_back(ours_snap.back() / top_cpu.back());
    list_ratio.push_back(ours_list.back() / ps_cpu.back());
    std::printf(
        "round %d: %d snapshots %.3f s CPU, %d x top -bn1 %.3f s (%.3fx); %d process lists "
        "%.3f s, %d x ps %.3f s (%.3fx)\n",
        r, snapshots, ours_snap.back(), snapshots, top_cpu.back(), snap_ratio.back(), lists,
        ours_list.back(), lists, ps_cpu.back(), list_ratio.back());
    std::fflush(stdout);
  }
  std::printf("answer sizes: snapshot %zu bytes, process list %zu bytes\n", snap_bytes,
              list_bytes);

  const Spread s = spread(snap_ratio), l = spread(list_ratio);
  std::printf(
      "RATIO\tsysmon/snapshot_cpu\t%.3f\t%.3f\t%.3f\t<=1.0\t%d sysmon_snapshot %.3f s CPU vs %d "
      "top -bn1 %.3f s CPU (medians of %d rounds)\n",
      s.median, s.min, s.max, snapshots, median_of(ours_snap), snapshots, median_of(top_cpu),
      rounds);
  std::printf(
      "RATIO\tsysmon/processes_cpu\t%.3f\t%.3f\t%.3f\t<=1.0\t%d sysmon_processes %.3f s CPU vs "
      "%d ps -eo pid,ppid,comm,rss,pcpu %.3f s CPU (medians of %d rounds)\n",
      l.median, l.min, l.max, lists, median_of(ours_list), lists, median_of(ps_cpu), rounds);
  return 0;
}
