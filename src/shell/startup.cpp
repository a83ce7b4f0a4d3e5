/*
 * Turns the command line into a printed text, a sign-in run or the window mode. app_main first
 * builds the application context on a thread of its own, then tries the information switches, then
 * the sign-in switches, and only after both prepares the WebKit environment, the start address and
 * the display name. The context is handed over to the window mode at the end. The address and name
 * helpers depend on the product identity and the user's interface language.
 */
#include "shell/startup.h"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>

#include "common/url.h"
#include "context/app_context.h"
#include "context/identity.h"
#include "platform/identity.h"
#include "shell/app_builder.h"
#include "signin/startup.h"

namespace tovra::shell {

// Every doubt falls back to the panel address: no argument, an address that does not parse,
// another scheme, a missing or different host. For a panel on host H, an https address on H with
// port 8443 and a path is accepted, while the same address with http is not.
std::string choose_start_address(const std::vector<std::string>& args) {
  std::string panel(product::identity().panel_url);
  if (args.size() < 2) return panel;
  const std::string& candidate = args[1];
  const auto arg_url = url::parse(candidate);
  const auto panel_url = url::parse(panel);
  if (!arg_url || !panel_url) return panel;
  if (arg_url->scheme != "https" || !arg_url->host || !panel_url->host) return panel;
  if (*arg_url->host != *panel_url->host) return panel;
  // The parsed form serves only for the comparison; the caller gets the text as typed.
  return candidate;
}

std::string display_name_for_language_id(unsigned primary_language_id) {
  return std::string(primary_language_id == 0x29 ? PERSIAN_DISPLAY_NAME : ENGLISH_DISPLAY_NAME);
}

std::string product_display_name() {
  return display_name_for_language_id(platform::primary_language_id(platform::ui_language()));
}

InfoMode cli_info_mode(const std::vector<std::string>& args) {
  const auto given = [&](std::string_view word) {
    // The search skips the program path. The minimum keeps the start iterator within range when
    // args is empty, as it is when argc is 0.
    return std::find(args.begin() + std::min<std::size_t>(1, args.size()), args.end(), word) !=
           args.end();
  };
  if (given(HELP_SWITCH)) return InfoMode::Help;
  if (given(VERSION_SWITCH)) return InfoMode::Version;
  return InfoMode::None;
}

namespace {

// One entry of the usage: the term, then its text at column 24; a term that
// reaches the column has its text on the lines below. Lines of text are
// separated by '\n'.
void usage_entry(std::string& out, std::string_view term, std::string_view text) {
  constexpr std::size_t COLUMN = 24;
  out += "  ";
  out += term;
  // The term is indented by two and needs at least two spaces after it, so up to 20 characters fit
  // on the line. TOVRA_SHARED_SIGNIN has 19 and is padded with 3 spaces; "DISPLAY,
  // WAYLAND_DISPLAY" has 24 and pushes its text to the next line.
  if (2 + term.size() + 2 > COLUMN) {
    out += '\n';
    out.append(COLUMN, ' ');
  } else {
    out.append(COLUMN - 2 - term.size(), ' ');
  }
  for (char c : text) {
    out += c;
    // Continuation lines are indented here, so the texts passed in carry bare line feeds and must
    // not end with one.
    if (c == '\n') out.append(COLUMN, ' ');
  }
  out += '\n';
}

}  // namespace

std::string usage_text(std::string_view program) {
  const auto& id = product::identity();
  const std::string panel(id.panel_url);
  const auto parsed = url::parse(panel);
  // If the panel address has no readable host, the help shows the whole address in its place.
  const std::string host = parsed && parsed->host ? *parsed->host : panel;
  const std::string name(program);
  std::string out = "Usage: " + name + " [ADDRESS]\n       " + name +
                    " --tovra-signin-state | --tovra-signout\n       " + name +
                    " --help | --version\n\nShows the Tovra panel in a window, starting on\n  " +
                    panel + "\n\n";
  usage_entry(out, "ADDRESS",
              "an https address on " + host +
                  "\nto start on instead; any other first argument\nis ignored");
  usage_entry(
      out, signin::STATE_SWITCH,
      "print whether the sign-in that the Tovra desktop\napps share is signed in, and exit");
  usage_entry(out, signin::SIGNOUT_SWITCH,
              "sign the shared sign-in out in every app, and exit\n(status 2 when that fails)");
  usage_entry(out, HELP_SWITCH, "print this help, and exit");
  usage_entry(out, VERSION_SWITCH, "print the product and its version, and exit");
  out += "\nEnvironment:\n";
  usage_entry(out, "DISPLAY, WAYLAND_DISPLAY", "the display to open the window on");
  usage_entry(out, "TOVRA_SHARED_SIGNIN", "0 turns the shared sign-in off");
  usage_entry(
      out, "TOVRA_SIGNIN_DIR",
      "the shared sign-in's folder (default: one in\nXDG_RUNTIME_DIR, else in TMPDIR or /tmp)");
  usage_entry(out, "XDG_DATA_HOME, XDG_CACHE_HOME",
              "the panel's website data and cookies are kept in\ntheir folder " +
                  std::string(id.identifier));
  usage_entry(out, "TMPDIR", "where downloads wait (default: /tmp/tovra-<uid>)");
  usage_entry(out, "LANGUAGE, LC_ALL, LC_MESSAGES, LANG", "the language of the pages");
  return out;
}

std::string version_text(std::string_view product_name, std::string_view version) {
  return std::string(product_name) + " " + std::string(version) + "\n";
}

void set_webkit_environment() {
  for (const char* name : {"WEBKIT_DISABLE_DMABUF_RENDERER", "WEBKIT_DISABLE_COMPOSITING_MODE"}) {
    // getenv tells an empty variable from an absent one, and the last argument 0 also forbids
    // overwriting. The variables have to be set before the window mode starts the engine, which is
    // why app_main calls this first.
    if (std::getenv(name) == nullptr) setenv(name, "1", 0);
  }
}

namespace {

constexpr std::size_t CONTEXT_STACK = 8 * 1024 * 1024;

// Shared by the starting thread and the building thread without a lock: the starter reads result
// only after the join.
struct ContextJob {
  context::EmbeddedAssetTable assets;
  std::unique_ptr<context::AppContext> result;
};

// Runs on the thread made below. The assets are moved out of the job, so a job can be built only
// once.
void* build_context(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  job->result = std::make_unique<context::AppContext>(
      context::make_generated_context(std::move(job->assets)));
  return nullptr;
}

// Builds the application context on its own thread with an 8 MiB stack and
// waits for it.
std::unique_ptr<context::AppContext> make_context_on_thread() {
  // The job lives on this stack frame and the thread holds a pointer to it, so this function must
  // not return before pthread_join.
  ContextJob job{context::EmbeddedAssetTable::generated(), nullptr};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, CONTEXT_STACK);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, build_context, &job);
  pthread_attr_destroy(&attr);
  // pthread_create returns its error number and does not set errno, hence strerror(rc).
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
    std::abort();
  }
  // The handle stays valid until the join, even if the thread has already finished.
  pthread_setname_np(thread, "make-context");
  pthread_join(thread, nullptr);
  return std::move(job.result);
}

}  // namespace

int app_main(int argc, char** argv) {
  auto ctx = make_context_on_thread();
  if (!ctx) {
    std::fprintf(stderr, "the generated application context failed while it was created\n");
    return 101;
  }
  // The identity is set before any mode is chosen, so the sign-in modes run under it as well as
  // the window mode.
  platform::set_process_identity(ctx->config.identifier);

  std::vector<std::string> args(argv, argv + argc);
  switch (cli_info_mode(args)) {
    case InfoMode::Help: {
      const std::string program = args.empty() ? "tovra-" + std::string(product::identity().name)
                                               : std::filesystem::path(args[0]).filename().string();
      std::fputs(usage_text(program).c_str(), stdout);
      // Output to stdout may be buffered, so a failed write can show only at the flush; it then
      // becomes exit status 1.
      return std::fflush(stdout) == 0 ? 0 : 1;
    }
    case InfoMode::Version:
      std::fputs(version_text(ctx->config.product_name, ctx->config.version).c_str(), stdout);
      return std::fflush(stdout) == 0 ? 0 : 1;
    case InfoMode::None:
      break;
  }
  // Reached only without --help or --version, so these two switches take effect before any
  // sign-out can start.
  switch (signin::cli_signin_mode(args)) {
    case signin::CliMode::State:
      return signin::run_signin_state_mode();
    case signin::CliMode::Signout:
      return signin::run_signout_mode();
    case signin::CliMode::None:
      break;
  }

  set_webkit_environment();
  const std::string start_address = choose_start_address(args);
  const std::string display_name = product_display_name();
  // Ownership of the context passes on here; ctx is empty afterwards and must not be read.
  return run_window_mode(std::move(ctx), display_name, start_address);
}

}  // namespace tovra::shell
