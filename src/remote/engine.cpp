#include "remote/engine.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "common/text.h"
#include "context/identity.h"

namespace tovra::remote {

namespace fs = std::filesystem;

EngineDeps system_engine_deps() {
  return EngineDeps{
      platform::system_runner(),
      product::identity().panel_url,
      [] { return platform::current_exe(); },
      [](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        if (v == nullptr) return std::nullopt;
        return std::string(v);
      },
  };
}

bool is_remote_desktop_app(std::string_view panel_url) {
  return panel_url.find(RD_TOOL_PATH) != std::string_view::npos;
}

std::vector<std::string> rd_engine_candidates(const EngineDeps& deps) {
  std::vector<std::string> out;
  if (deps.own_exe) {
    if (auto exe = deps.own_exe(); exe && !exe->empty()) {
      const fs::path folder = fs::path(*exe).parent_path();
      if (!folder.empty()) out.push_back((folder / "engine" / "tovraremotedesktop.exe").string());
    }
  }
  for (const char* var : {"ProgramFiles", "ProgramW6432"}) {
    if (!deps.env) break;
    auto value = deps.env(var);
    // Only an absolute folder: an empty or relative one would search the
    // current folder.
    if (!value || !text::is_valid_utf8(*value) || !fs::path(*value).is_absolute()) continue;
    const fs::path base = fs::path(*value) / "TovraRemoteDesktop";
    out.push_back((base / "TovraRemoteDesktop.exe").string());
    out.push_back((base / "tovraremotedesktop.exe").string());
  }
  return out;
}

std::optional<std::string> find_rd_engine(const EngineDeps& deps) {
  for (auto& c : rd_engine_candidates(deps)) {
    struct stat st {};
    if (::stat(c.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return std::move(c);
  }
  return std::nullopt;
}

Result<std::string> run_rd_engine(platform::Runner& runner, const std::string& engine,
                                  std::string_view switch_text) {
  platform::RunOptions run;
  run.argv = {engine, std::string(switch_text)};
  auto done = runner.run(run);
  if (!done) return std::move(done).take_error();
  return std::string(text::trim(text::to_utf8_lossy(done->out)));
}

bool valid_rd_password(std::string_view password) {
  std::size_t scalars = 0;
  for (std::size_t i = 0; i < password.size() && scalars < 8;) {
    (void)text::next_scalar(password, i);
    ++scalars;
  }
  return scalars >= 8 && password.size() <= 128 &&
         password.find_first_of("\"'") == std::string_view::npos;
}

std::string ps_single_quoted(std::string_view s) {
  std::string out = "'";
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t start = i;
    const char32_t c = text::next_scalar(s, i);
    const std::string_view piece = s.substr(start, i - start);
    out.append(piece);
    if (c == U'\'' || (c >= 0x2018 && c <= 0x201B)) out.append(piece);
  }
  out.push_back('\'');
  return out;
}

namespace {

// One argument as the engine's command line carries it: Start-Process joins
// its argument list with spaces, so the password is enclosed in double quotes
// (it holds none itself) and backslashes before the closing quote are doubled.
std::string quoted_argument(std::string_view arg) {
  std::string out = "\"";
  out.append(arg);
  std::size_t trailing = 0;
  while (trailing < arg.size() && arg[arg.size() - 1 - trailing] == '\\') ++trailing;
  out.append(trailing, '\\');
  out.push_back('"');
  return out;
}

}  // namespace

std::string rd_start_script(std::string_view engine) {
  return "Start-Process -FilePath " + ps_single_quoted(engine) +
         " -ArgumentList '--install-service' -Verb RunAs -WindowStyle Hidden";
}

std::string rd_password_script(std::string_view engine, std::string_view password) {
  return "Start-Process -FilePath " + ps_single_quoted(engine) + " -ArgumentList '--password'," +
         ps_single_quoted(quoted_argument(password)) + " -Verb RunAs -WindowStyle Hidden -Wait";
}

std::vector<std::string> powershell_command(std::string script) {
  return {"powershell", "-NoProfile", "-NonInteractive", "-Command", std::move(script)};
}

Json parse_rd_info(std::string_view output) {
  std::string_view line;
  bool found = false;
  while (!found && !output.empty()) {
    const auto nl = output.find('\n');
    std::string_view l = output.substr(0, nl);
    output = nl == std::string_view::npos ? std::string_view() : output.substr(nl + 1);
    if (l.ends_with('\r')) l.remove_suffix(1);
    if (text::trim_start(l).starts_with('{')) {
      line = l;
      found = true;
    }
  }
  Json info = found ? Json::parse(line, nullptr, false) : Json::object();
  if (!info.is_object()) info = Json::object();
  info["installed"] = true;
  auto service = info.find("service");
  if (service == info.end() || !service->is_boolean() || !service->get<bool>()) {
    info["id"] = nullptr;
  }
  return info;
}

namespace {

Result<void> gate(const EngineDeps& deps) {
  if (!is_remote_desktop_app(deps.panel_url)) return err(std::string(NOT_RD_APP));
  return {};
}

Result<std::string> engine_or_error(const EngineDeps& deps) {
  auto engine = find_rd_engine(deps);
  if (!engine) return err(std::string(ENGINE_NOT_INSTALLED));
  return std::move(*engine);
}

Result<void> run_powershell(platform::Runner& runner, std::string script) {
  platform::RunOptions run;
  run.argv = powershell_command(std::move(script));
  auto done = runner.run(run);
  if (!done) return std::move(done).take_error();
  return {};
}

}  // namespace

Result<void> rd_start(const EngineDeps& deps) {
  if (auto g = gate(deps); !g) return std::move(g).take_error();
  auto engine = engine_or_error(deps);
  if (!engine) return std::move(engine).take_error();
  return run_powershell(deps.runner, rd_start_script(text::to_utf8_lossy(*engine)));
}

Result<void> rd_set_password(const EngineDeps& deps, std::string_view password) {
  if (auto g = gate(deps); !g) return std::move(g).take_error();
  if (!valid_rd_password(password)) return err(std::string(BAD_PASSWORD));
  auto engine = engine_or_error(deps);
  if (!engine) return std::move(engine).take_error();
  return run_powershell(deps.runner, rd_password_script(text::to_utf8_lossy(*engine), password));
}

Result<void> rd_new_password(const EngineDeps& deps) {
  if (auto g = gate(deps); !g) return std::move(g).take_error();
  auto engine = engine_or_error(deps);
  if (!engine) return std::move(engine).take_error();
  auto out = run_rd_engine(deps.runner, *engine, "--tovra-new-password");
  if (!out) return std::move(out).take_error();
  return {};
}

Result<Json> rd_info(const EngineDeps& deps) {
  if (auto g = gate(deps); !g) return std::move(g).take_error();
  auto engine = find_rd_engine(deps);
  if (!engine) return Json{{"installed", false}};
  auto out = run_rd_engine(deps.runner, *engine, "--tovra-info");
  if (!out) return std::move(out).take_error();
  return parse_rd_info(*out);
}

}  // namespace tovra::remote
