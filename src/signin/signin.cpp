/*
 * Runs the two operations on the shared sign-in: signing out everywhere, and turning the stored
 * record into a hand-off address at start-up. Both work on a SigninContext and take the device
 * lock before they read the vault, holding it through the server calls and the vault changes, so
 * two apps taking turns do not use the same record at once. SigninDeps supplies the vault, clock
 * and log, with built-in ones where none is set. Any failed hand-off falls back to the start
 * address given.
 */
#include "signin/signin.h"

#include <unistd.h>

#include <cerrno>

#include "context/identity.h"
#include "tovra/build_settings.h"

namespace tovra::signin {

std::string_view failure_word(SigninFailure failure) {
  switch (failure) {
    case SigninFailure::Busy: return "busy";
    case SigninFailure::Refused: return "refused";
    case SigninFailure::Unavailable: return "unavailable";
    case SigninFailure::BadReply: return "bad-reply";
    case SigninFailure::NoVault: return "no-vault";
    case SigninFailure::BadToken: return "bad-token";
    case SigninFailure::BadTicket: return "bad-ticket";
    case SigninFailure::NoRecord: return "no-record";
    case SigninFailure::Offline: return "offline";
  }
  // Reached only by a value outside the enumeration.
  return "unavailable";
}

// Keeps the three server failures apart, whereas handoff_locked folds Unavailable and BadReply
// into Offline.
SigninFailure command_failure(NetErr e) {
  switch (e) {
    case NetErr::Unauthorized: return SigninFailure::Refused;
    case NetErr::Unavailable: return SigninFailure::Unavailable;
    case NetErr::BadReply: return SigninFailure::BadReply;
  }
  return SigninFailure::Unavailable;
}

platform::Vault& SigninDeps::vault_ref() const {
  return vault != nullptr ? *vault : platform::secret_service_vault();
}

std::int64_t SigninDeps::now() const { return clock ? clock() : now_ms(); }

void SigninDeps::write_log(std::string_view message) const {
  if (log) {
    log(message);
    return;
  }
  // One write per line so that lines of several threads never interleave.
  std::string line(LOG_PREFIX);
  line.append(message);
  line.push_back('\n');
  std::size_t done = 0;
  // write may take only part of the line, so the loop resumes at done. An interrupted call is
  // repeated; any other error drops the rest of the line silently.
  while (done < line.size()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    done += static_cast<std::size_t>(n);
  }
}

SigninDeps production_deps() {
  SigninDeps d;
  d.panel_origin = std::string(settings::PANEL_ORIGIN);
  d.panel_url = std::string(product::identity().panel_url);
  d.http = signin_http_options();
  return d;
}

SigninContext make_context(const SigninDeps& deps) {
  return SigninContext{vault_ids(), signin_dir(), deps.lock_wait,
                       make_signin_client(deps.panel_origin, deps.http)};
}

std::variant<bool, SigninFailure> sign_out(const SigninContext& context, const SigninDeps& deps) {
  auto lock = acquire_device_lock(context.dir, context.lock_wait);
  // An Io error from the lock is reported as Busy too; its text is dropped.
  if (std::holds_alternative<DeviceLockError>(lock)) return SigninFailure::Busy;
  platform::Vault& vault = deps.vault_ref();

  auto record = read_shared_record(vault, context.vault);
  if (!record.ok()) return SigninFailure::NoVault;
  const bool existed = record.value().has_value();
  // The server logout has to come before the deletion, because the token it needs exists only in
  // the record.
  if (existed) logout_everywhere(context.client, record.value()->refresh_token);

  // Also without a valid record: an entry that is invalid or not JSON goes too.
  if (!vault_delete(vault, context.vault).ok()) return SigninFailure::NoVault;

  // Read and written under the lock, so two sign-outs cannot compute the same stamp from one old
  // value. With 1005 stored and a clock set back to 1000, the new stamp is 1006.
  const std::int64_t stamp = next_stamp(deps.now(), read_signed_out_at(context.dir));
  (void)write_signed_out_at(context.dir, stamp);
  // False means there was no valid record, even if an unreadable entry was just removed.
  return existed;
}

namespace {

// The hand-off under the lock; gives the address or the outcome word.
std::variant<std::string, SigninFailure> handoff_locked(const SigninContext& ctx,
                                                        const SigninDeps& deps,
                                                        const std::string& start) {
  platform::Vault& vault = deps.vault_ref();
  auto stored = read_shared_record(vault, ctx.vault);
  if (!stored.ok()) return SigninFailure::NoVault;
  if (!stored.value()) return SigninFailure::NoRecord;
  const SharedRecord& record = *stored.value();

  auto refreshed = refresh_session(ctx.client, record.refresh_token);
  if (!refreshed.ok()) {
    // Only a refusal by the server removes the record. After a time-out or a bad reply it stays,
    // so a later start can try again.
    if (refreshed.error() == NetErr::Unauthorized) {
      (void)vault_delete(vault, ctx.vault);
      return SigninFailure::Refused;
    }
    return SigninFailure::Offline;
  }

  // The user id carries over from the old record; a new token that breaks the length or alphabet
  // rule ends as NoVault.
  auto renewed = SharedRecord::create(record.user_id, refreshed.value().refresh_token, deps.now());
  if (!renewed) return SigninFailure::NoVault;
  // Stored before the ticket is requested, so the new refresh token is kept even when minting
  // fails and the next app reads it instead of the old one.
  if (!vault_write(vault, ctx.vault, renewed->to_json()).ok()) return SigninFailure::NoVault;

  auto ticket = mint_ticket(ctx.client, refreshed.value().token);
  if (!ticket.ok()) {
    if (ticket.error() == NetErr::Unauthorized) {
      (void)vault_delete(vault, ctx.vault);
      return SigninFailure::Refused;
    }
    return SigninFailure::Offline;
  }
  return session_url(ctx.client.origin, ticket.value(), sanitize_next(start));
}

}  // namespace

std::string startup_signin_handoff(const std::string& start, const SigninDeps& deps) {
  // When switched off, the start returns before it touches the folder, the lock or the vault.
  if (!shared_signin_enabled()) {
    deps.write_log("start: off");
    return start;
  }
  const SigninContext ctx = make_context(deps);
  // Before the lock: a sign-out that happened before this start is never
  // acted on by this process.
  last_signed_out_at().exchange(read_signed_out_at(ctx.dir));

  // Starts as Busy, so a lock that cannot be taken, for whichever reason, needs no branch of its
  // own.
  std::variant<std::string, SigninFailure> outcome = SigninFailure::Busy;
  {
    auto lock = acquire_device_lock(ctx.dir, ctx.lock_wait);
    if (std::holds_alternative<DeviceLock>(lock)) outcome = handoff_locked(ctx, deps, start);
  }  // the lock is released here, before the log line

  if (const auto* address = std::get_if<std::string>(&outcome)) {
    // The address stays out of the log because it carries the ticket.
    deps.write_log("start: shared session \xE2\x86\x92 ticket hand-off");
    return *address;
  }
  deps.write_log("start: own sign-in (" + std::string(failure_word(std::get<SigninFailure>(outcome))) +
                 ")");
  return start;
}

std::string startup_signin_handoff(const std::string& start) {
  return startup_signin_handoff(start, production_deps());
}

}  // namespace tovra::signin
