/*
 * Runs the sign-in commands: a body checks the calling page where it is given one, hands the lock,
 * vault and server work to run_blocking as one task, and turns the task's outcome into the answer.
 * Mint and share meet in store_command and store_session_task, and the two forget commands in
 * forget_body. signin_state is the exception, reading the vault directly and returning its result.
 * An outcome is a boolean, a failure word, or nothing at all when the task did not finish. The
 * tovra_ handlers only gather the inputs and pass in the production dependencies, the blocking
 * pool and the answer callback.
 */
#include "signin/commands.h"

#include <exception>
#include <mutex>

#include "common/text.h"
#include "common/url.h"
#include "context/own_page.h"

namespace tovra::signin {
namespace {

constexpr std::string_view NOT_OWN_PAGE = "no";
constexpr std::string_view WORKER = "worker";

// Both booleans are successes, so false (nothing to remove, or the feature switched off) reaches
// the page as a value and not as an error.
Result<Json> as_answer(const TaskOutcome& outcome) {
  if (const bool* b = std::get_if<bool>(&outcome)) return Json(*b);
  return err(std::string(failure_word(std::get<SigninFailure>(outcome))));
}

// A task that gave no outcome is told apart from one that failed: the page gets "worker" instead
// of a failure word.
Result<Json> as_answer(const std::optional<TaskOutcome>& outcome) {
  if (!outcome) return err(std::string(WORKER));
  return as_answer(*outcome);
}

// Hands the task's outcome on once: from the task itself, or, when the task
// never ran or threw, as "no outcome" when the last copy of the closure goes.
class OnceDone {
 public:
  explicit OnceDone(std::function<void(std::optional<TaskOutcome>)> done) : done_(std::move(done)) {}
  // Does nothing after a normal finish, because done_ is empty by then.
  ~OnceDone() { finish(std::nullopt); }
  void finish(std::optional<TaskOutcome> outcome) {
    std::function<void(std::optional<TaskOutcome>)> done;
    {
      std::lock_guard lock(mu_);
      if (!done_) return;
      done = std::move(done_);
      // A moved-from std::function may still hold something, so it is emptied explicitly; the
      // check above depends on that.
      done_ = nullptr;
    }
    // Called after the lock is released, so a callback that is slow or comes back into finish
    // cannot block on mu_.
    done(outcome);
  }

 private:
  std::mutex mu_;
  std::function<void(std::optional<TaskOutcome>)> done_;
};

// Mint and adopt share everything but the first server call.
TaskOutcome store_session_task(const SigninFolder& folder, const std::string& secret,
                               const SigninDeps& deps, bool mint) {
  const std::string_view name = mint ? "mint: " : "adopt: ";
  const SigninContext ctx{vault_ids(), folder, deps.lock_wait, make_signin_client(deps.panel_origin, deps.http)};
  // Starts as success and is only overwritten by a failure, so true at the end means the record
  // was written.
  TaskOutcome outcome = true;
  // Trimmed only for this test. A blank text such as "  " fails here, before the lock is taken or
  // the server called.
  if (text::trim(secret).empty()) {
    outcome = mint ? SigninFailure::BadToken : SigninFailure::BadTicket;
  } else {
    // Held from before the first server call until after the vault write, so that another process
    // using the same lock cannot store its record in between. A folder error is reported as Busy
    // too, just like a timeout.
    auto lock = acquire_device_lock(folder, deps.lock_wait);
    if (std::holds_alternative<DeviceLockError>(lock)) {
      outcome = SigninFailure::Busy;
    } else {
      // The text goes to the server exactly as the page gave it.
      std::optional<std::string> ticket;
      if (mint) {
        auto minted = mint_ticket(ctx.client, secret);
        if (minted.ok()) ticket = minted.value();
        else outcome = command_failure(minted.error());
      } else {
        // When adopting, the page's text already is the ticket, so the mint call is skipped.
        ticket = secret;
      }
      // Empty only when minting failed, and outcome then already holds the reason.
      if (ticket) {
        auto session = client_session(ctx.client, *ticket);
        if (!session.ok()) {
          outcome = command_failure(session.error());
        } else {
          auto record = SharedRecord::create(session.value().user_id, session.value().refresh_token, deps.now());
          // The test of record comes first because to_json needs a value. A record that cannot be
          // built and a failed write give the same word.
          if (!record || !vault_write(deps.vault_ref(), ctx.vault, record->to_json()).ok()) {
            outcome = SigninFailure::NoVault;
          }
        }
      }
      // Released before the log is written, so others need not wait for that; the guard's
      // destructor then finds nothing to do.
      std::get<DeviceLock>(lock).release();
    }
  }
  if (std::holds_alternative<bool>(outcome)) {
    deps.write_log(std::string(name) + "shared record written");
  } else {
    // The log line carries the step name and the failure word, not the secret.
    deps.write_log(std::string(name) + std::string(failure_word(std::get<SigninFailure>(outcome))));
  }
  return outcome;
}

// The shared step of both forget commands.
void forget_body(const SigninDeps& deps, const Spawn& spawn,
                 std::function<void(std::optional<TaskOutcome>)> done) {
  // Switched off, done runs at once on the calling thread with false, and neither folder nor vault
  // is touched.
  if (!shared_signin_enabled()) {
    done(TaskOutcome(false));
    return;
  }
  SigninFolder folder = signin_dir();
  // The task may run after this function has returned, so it owns its folder and a copy of deps.
  run_blocking(spawn, [folder = std::move(folder), deps] { return signin_forget_task(folder, deps); },
               std::move(done));
}

void store_command(const context::CallingPage& caller, std::string secret, SigninDeps deps,
                   const Spawn& spawn, Answer answer, bool mint) {
  // The page check comes before the switch, so another page gets "no" whether or not the feature
  // is on.
  if (!context::is_own_main_page(caller)) {
    answer(err(std::string(NOT_OWN_PAGE)));
    return;
  }
  if (!shared_signin_enabled()) {
    answer(Json(false));
    return;
  }
  SigninFolder folder = signin_dir();
  run_blocking(
      spawn,
      [folder = std::move(folder), secret = std::move(secret), deps = std::move(deps), mint] {
        return mint ? signin_mint_task(folder, secret, deps) : signin_adopt_task(folder, secret, deps);
      },
      [answer = std::move(answer)](std::optional<TaskOutcome> outcome) { answer(as_answer(outcome)); });
}

// Keeps a reference to the app, which must therefore outlive every use of the returned function.
Spawn pool_of(webview::App& app) {
  return [&app](std::function<void()> fn) { app.spawn_blocking(std::move(fn)); };
}

// The context is copied into the closure because the answer may come after the handler has
// returned.
Answer answer_of(const webview::CommandContext& ctx) {
  return [ctx](Result<Json> r) { ctx.answer(std::move(r)); };
}

}  // namespace

void run_blocking(const Spawn& spawn, std::function<TaskOutcome()> task,
                  std::function<void(std::optional<TaskOutcome>)> done) {
  // Shared because std::function needs a copyable closure and OnceDone, with its mutex, cannot be
  // copied. Sharing also makes the last copy's destruction the signal that the task was dropped.
  auto once = std::make_shared<OnceDone>(std::move(done));
  try {
    spawn([once, task = std::move(task)]() mutable {
      try {
        once->finish(task());
      } catch (...) {
        // An exception from done itself lands here as well; the second finish is then a no-op, so
        // done is not called twice.
        once->finish(std::nullopt);
      }
    });
  } catch (...) {
    // If spawn ran the closure before throwing, the outcome has already been delivered and this
    // does nothing.
    once->finish(std::nullopt);
  }
}

TaskOutcome signin_mint_task(const SigninFolder& folder, const std::string& access,
                             const SigninDeps& deps) {
  return store_session_task(folder, access, deps, true);
}

TaskOutcome signin_adopt_task(const SigninFolder& folder, const std::string& ticket,
                              const SigninDeps& deps) {
  return store_session_task(folder, ticket, deps, false);
}

TaskOutcome signin_forget_task(const SigninFolder& folder, const SigninDeps& deps) {
  const SigninContext ctx{vault_ids(), folder, deps.lock_wait, make_signin_client(deps.panel_origin, deps.http)};
  // No lock is taken at this level; ctx carries the folder and the lock wait into sign_out.
  auto result = sign_out(ctx, deps);
  if (const bool* removed = std::get_if<bool>(&result)) {
    deps.write_log(*removed ? "forget: record removed" : "forget: no record");
    return *removed;
  }
  const SigninFailure failure = std::get<SigninFailure>(result);
  deps.write_log("forget: " + std::string(failure_word(failure)));
  return failure;
}

Result<Json> signin_state(const context::CallingPage& caller, const SigninDeps& deps) {
  if (!context::is_own_main_page(caller)) return err(std::string(NOT_OWN_PAGE));
  bool signed_in = false;
  if (shared_signin_enabled()) {
    // No lock and no server: a vault failure reads as signed out.
    auto record = read_shared_record(deps.vault_ref(), vault_ids());
    // True needs both a successful read and a record in it; an empty vault is a successful read
    // without one.
    signed_in = record.ok() && record.value().has_value();
  }
  return Json{{"signed_in", signed_in}};
}

void signin_mint(const context::CallingPage& caller, std::string access, SigninDeps deps,
                 const Spawn& spawn, Answer answer) {
  store_command(caller, std::move(access), std::move(deps), spawn, std::move(answer), true);
}

void signin_share(const context::CallingPage& caller, std::string ticket, SigninDeps deps,
                  const Spawn& spawn, Answer answer) {
  store_command(caller, std::move(ticket), std::move(deps), spawn, std::move(answer), false);
}

void signin_forget(const SigninDeps& deps, const Spawn& spawn, Answer answer) {
  forget_body(deps, spawn,
              [answer = std::move(answer)](std::optional<TaskOutcome> outcome) { answer(as_answer(outcome)); });
}

void signin_forget_here(const context::CallingPage& caller,
                        const std::shared_ptr<webview::Window>& window, const SigninDeps& deps,
                        const Spawn& spawn, Answer answer) {
  // A null window is refused first, so the callback below can use it unchecked. The callback's
  // shared pointer then keeps the window object alive until the answer.
  if (!window || !context::is_own_main_page(caller)) {
    answer(err(std::string(NOT_OWN_PAGE)));
    return;
  }
  forget_body(deps, spawn,
              [window, deps, answer = std::move(answer)](std::optional<TaskOutcome> outcome) {
                // Only failures stop here. False goes on like true, so the window is cleared even
                // if there was no record or the feature is switched off.
                if (!outcome || std::holds_alternative<SigninFailure>(*outcome)) {
                  // The window keeps its data and its page.
                  answer(as_answer(outcome));
                  return;
                }
                // First, so that this app's own watcher does not act on the
                // stamp this sign-out has just written.
                last_signed_out_at().exchange(read_signed_out_at(signin_dir()));
                deps.write_log("forget: this app clears its cookies now");
                (void)window->clear_browsing_data();
                // If panel_url does not parse, the data is still cleared but the window stays on
                // its page.
                if (auto panel = url::parse(deps.panel_url)) (void)window->navigate(panel->href());
                answer(as_answer(*outcome));
              });
}

void tovra_signin_state(webview::CommandContext& ctx) {
  ctx.answer(signin_state(context::calling_page(ctx), production_deps()));
}

void tovra_signin_forget(webview::CommandContext& ctx) {
  signin_forget(production_deps(), pool_of(ctx.app()), answer_of(ctx));
}

void tovra_signin_forget_here(webview::CommandContext& ctx) {
  signin_forget_here(context::calling_page(ctx), ctx.window(), production_deps(), pool_of(ctx.app()),
                     answer_of(ctx));
}

void tovra_signin_mint(webview::CommandContext& ctx) {
  auto access = ctx.string("access");
  // An input that cannot be read is rejected here, before any page check or task.
  if (!access.ok()) {
    ctx.reject(access.error());
    return;
  }
  signin_mint(context::calling_page(ctx), std::move(access).value(), production_deps(), pool_of(ctx.app()), answer_of(ctx));
}

void tovra_signin_share(webview::CommandContext& ctx) {
  auto ticket = ctx.string("ticket");
  if (!ticket.ok()) {
    ctx.reject(ticket.error());
    return;
  }
  signin_share(context::calling_page(ctx), std::move(ticket).value(), production_deps(), pool_of(ctx.app()), answer_of(ctx));
}

}  // namespace tovra::signin
