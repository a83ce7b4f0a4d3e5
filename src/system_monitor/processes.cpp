#include "system_monitor/processes.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <unordered_set>

#include "common/text.h"
#include "system_monitor/numbers.h"

namespace tovra::system_monitor {

namespace si = platform::sysinfo;

namespace {

std::string row_name(const si::Process& p) {
  // The kernel keeps 15 bytes of a name: the executable's file name gives the
  // rest when it begins with them.
  if (p.name.size() >= 15 && p.exe) {
    const auto slash = p.exe->rfind('/');
    const std::string file = slash == std::string::npos ? *p.exe : p.exe->substr(slash + 1);
    if (!file.empty()) {
      std::string lossy = text::to_utf8_lossy(file);
      if (lossy.size() >= p.name.size() && lossy.compare(0, p.name.size(), p.name) == 0) {
        return lossy;
      }
    }
  }
  return text::to_utf8_lossy(p.name);
}

Json user_of(const si::Process& p, const std::vector<si::User>& users) {
  if (!p.owner) return nullptr;
  for (const auto& u : users) {
    if (u.id == *p.owner) return text::to_utf8_lossy(u.name);
  }
  return nullptr;
}

std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += args[i];
  }
  return text::to_utf8_lossy(out);
}

}  // namespace

std::string_view state_word(si::ProcessState state) {
  switch (state) {
    case si::ProcessState::Running:
      return "running";
    case si::ProcessState::Idle:
    case si::ProcessState::Sleeping:
      return "sleeping";
    case si::ProcessState::Stopped:
      return "stopped";
    case si::ProcessState::Zombie:
      return "zombie";
    case si::ProcessState::Dead:
      return "dead";
    case si::ProcessState::Other:
      break;
  }
  return "other";
}

Json process_row(const si::Process& p, const std::vector<si::User>& users, float cores) {
  const float share = p.cpu / std::max(cores, 1.0f);
  // Filled in place: a row per process on every call, so no intermediate
  // key-value pairs are built.
  Json row = Json::object();
  auto& o = row.get_ref<Json::object_t&>();
  o.emplace("pid", p.pid);
  o.emplace("ppid", p.parent ? Json(*p.parent) : Json(nullptr));
  o.emplace("name", row_name(p));
  o.emplace("cpu", number(share));
  o.emplace("mem", p.memory);
  o.emplace("vmem", p.virtual_memory);
  o.emplace("status", state_word(p.state));
  o.emplace("start", p.start_time);
  o.emplace("run", p.run_time);
  o.emplace("user", user_of(p, users));
  o.emplace("exe", p.exe ? Json(text::to_utf8_lossy(*p.exe)) : Json(nullptr));
  o.emplace("cmd", joined(p.cmd));
  o.emplace("read",
            p.read_bytes >= p.previous_read_bytes ? p.read_bytes - p.previous_read_bytes : 0);
  o.emplace("written", p.written_bytes >= p.previous_written_bytes
                           ? p.written_bytes - p.previous_written_bytes
                           : 0);
  return row;
}

Json list_processes(SystemMonitorState& state, std::uint32_t own_pid) {
  std::lock_guard lock(state.mutex);
  auto& c = state.collector;
  c.refresh_processes();
  const auto users = si::read_users(c.config());
  const float cores = c.cores().empty() ? 1.0f : static_cast<float>(c.cores().size());
  Json rows = Json::array();
  rows.get_ref<Json::array_t&>().reserve(c.processes().size());
  for (const auto& [pid, p] : c.processes()) rows.push_back(process_row(p, users, cores));
  return {{"processes", std::move(rows)}, {"self", own_pid}};
}

bool end_process_linux(const si::Process& p) {
  // A zombie in the refreshed table had ended before anyone asked.
  if (p.state == si::ProcessState::Zombie || p.state == si::ProcessState::Dead) return false;
  auto r = si::end_process(p.pid, p.start_ticks);
  // Running when the table was read and ended now: by this signal, or since
  // (a parent that exits once its children are gone).
  return r.ok() || r.error() == si::ALREADY_ENDED;
}

bool end_process_taskkill(platform::Runner& runner, const si::Process& p) {
  platform::RunOptions o;
  o.argv = {"taskkill.exe", "/PID", std::to_string(p.pid), "/F"};
  auto r = runner.run(o);
  return r.ok() && r->exit_code == 0 && !r->timed_out;
}

Result<Json> end_processes(SystemMonitorState& state, std::uint32_t pid, bool tree,
                           std::uint32_t own_pid, const ProcessEnder& end) {
  std::lock_guard lock(state.mutex);
  auto& c = state.collector;
  c.refresh_processes();
  const auto& table = c.processes();
  const auto self = table.find(own_pid);
  const bool is_parent = self != table.end() && self->second.parent && *self->second.parent == pid;
  if (pid == own_pid || pid <= 4 || is_parent) return err(std::string(CANNOT_END_TEXT));

  std::vector<std::uint32_t> targets{pid};
  if (tree) {
    std::unordered_set<std::uint32_t> listed{pid};
    for (std::size_t i = 0; i < targets.size(); ++i) {
      const std::uint32_t t = targets[i];
      for (const auto& [id, p] : table) {
        if (p.parent && *p.parent == t && id != own_pid && listed.insert(id).second) {
          targets.push_back(id);
        }
      }
    }
  }
  std::uint64_t ended = 0;
  for (auto it = targets.rbegin(); it != targets.rend(); ++it) {
    auto p = table.find(*it);
    if (p == table.end()) continue;
    if (end(p->second)) ++ended;
  }
  return Json{{"asked", targets.size()}, {"ended", ended}};
}

PriorityClass priority_class(std::string_view level) {
  if (level == "low" || level == "efficiency") return PriorityClass::Idle;
  if (level == "below") return PriorityClass::BelowNormal;
  if (level == "above") return PriorityClass::AboveNormal;
  if (level == "high") return PriorityClass::High;
  return PriorityClass::Normal;
}

std::string_view priority_class_name(PriorityClass cls) {
  switch (cls) {
    case PriorityClass::Idle:
      return "Idle";
    case PriorityClass::BelowNormal:
      return "BelowNormal";
    case PriorityClass::AboveNormal:
      return "AboveNormal";
    case PriorityClass::High:
      return "High";
    case PriorityClass::Normal:
      break;
  }
  return "Normal";
}

int nice_value(PriorityClass cls) {
  switch (cls) {
    case PriorityClass::Idle:
      return 19;
    case PriorityClass::BelowNormal:
      return 10;
    case PriorityClass::AboveNormal:
      return -5;
    case PriorityClass::High:
      return -10;
    case PriorityClass::Normal:
      break;
  }
  return 0;
}

Result<void> set_priority_linux(std::uint32_t pid, PriorityClass cls) {
  if (!si::set_process_nice(pid, nice_value(cls))) return err(std::string(MORE_RIGHTS_TEXT));
  return {};
}

std::string priority_script(std::uint32_t pid, PriorityClass cls) {
  return "(Get-Process -Id " + std::to_string(pid) + ").PriorityClass='" +
         std::string(priority_class_name(cls)) + "'; if($?){'ok'}";
}

Result<void> set_priority_powershell(platform::Runner& runner, std::uint32_t pid,
                                     PriorityClass cls) {
  platform::RunOptions o;
  o.argv = {"powershell", "-NoProfile", "-NonInteractive", "-Command", priority_script(pid, cls)};
  auto r = runner.run(o);
  if (!r) return std::move(r).take_error();
  if (text::to_utf8_lossy(r->out).find("ok") == std::string::npos) {
    return err(std::string(MORE_RIGHTS_TEXT));
  }
  return {};
}

Result<void> change_priority(std::uint32_t pid, std::string_view level, std::uint32_t own_pid,
                             const PrioritySetter& set) {
  if (pid <= 4 || pid == own_pid) return err(std::string(NOT_ALLOWED_TEXT));
  return set(pid, priority_class(level));
}

}  // namespace tovra::system_monitor
