#include "shell/startup.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "common/url.h"
#include "context/app_context.h"
#include "context/identity.h"
#include "platform/identity.h"
#include "shell/app_builder.h"
#include "signin/startup.h"

namespace tovra::shell {

std::string choose_start_address(const std::vector<std::string>& args) {
  std::string panel(product::identity().panel_url);
  if (args.size() < 2) return panel;
  const std::string& candidate = args[1];
  const auto arg_url = url::parse(candidate);
  const auto panel_url = url::parse(panel);
  if (!arg_url || !panel_url) return panel;
  if (arg_url->scheme != "https" || !arg_url->host || !panel_url->host) return panel;
  if (*arg_url->host != *panel_url->host) return panel;
  return candidate;
}

std::string display_name_for_language_id(unsigned primary_language_id) {
  return std::string(primary_language_id == 0x29 ? PERSIAN_DISPLAY_NAME : ENGLISH_DISPLAY_NAME);
}

std::string product_display_name() {
  return display_name_for_language_id(platform::primary_language_id(platform::ui_language()));
}

void set_webkit_environment() {
  for (const char* name : {"WEBKIT_DISABLE_DMABUF_RENDERER", "WEBKIT_DISABLE_COMPOSITING_MODE"}) {
    if (std::getenv(name) == nullptr) setenv(name, "1", 0);
  }
}

namespace {

constexpr std::size_t CONTEXT_STACK = 8 * 1024 * 1024;

struct ContextJob {
  context::EmbeddedAssetTable assets;
  std::unique_ptr<context::AppContext> result;
};

void* build_context(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  job->result = std::make_unique<context::AppContext>(
      context::make_generated_context(std::move(job->assets)));
  return nullptr;
}

// Builds the application context on its own thread with an 8 MiB stack and
// waits for it.
std::unique_ptr<context::AppContext> make_context_on_thread() {
  ContextJob job{context::EmbeddedAssetTable::generated(), nullptr};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, CONTEXT_STACK);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, build_context, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
    std::abort();
  }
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
  platform::set_process_identity(ctx->config.identifier);

  std::vector<std::string> args(argv, argv + argc);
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
  return run_window_mode(std::move(ctx), display_name, start_address);
}

}  // namespace tovra::shell
