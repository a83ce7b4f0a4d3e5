/*
 * Keeps one secret per pair of service and account, either in the desktop's Secret Service through
 * libsecret or in a map in memory whose failures can be set by the caller. An operation on the
 * Secret Service checks the names, takes the mutex, starts a deadline, connects, searches for
 * matching entries and only then acts on them. Most steps share one cancellable, so the deadline
 * covers them together. Locked entries end an operation with an error instead of a prompt, and a
 * failed bus call drops the shared connection so that the next operation makes a new one.
 */
#include "platform/vault.h"

#include <libsecret/secret.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <string_view>
#include <thread>

#include "common/text.h"

namespace tovra::platform {
namespace {

// The generic schema: matched by the two attributes only, not by schema name,
// so entries that another Secret Service client stored under the same
// attributes are found as well.
const SecretSchema* generic_schema() {
  // Static because callers get a pointer to it. The entry with the null name ends the attribute
  // list.
  static const SecretSchema schema = {
      "org.freedesktop.Secret.Generic",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
  };
  return &schema;
}

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct ObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
struct HashUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
// Owns the list and one reference to each item. Item pointers taken from it, such as newest and
// keep, are borrowed and end with it.
struct ItemList {
  GList* list = nullptr;
  ~ItemList() { g_list_free_full(list, g_object_unref); }
};

using ServicePtr = std::unique_ptr<SecretService, ObjectUnref>;
using CollectionPtr = std::unique_ptr<SecretCollection, ObjectUnref>;
using AttrsPtr = std::unique_ptr<GHashTable, HashUnref>;
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

// Only reads the error; freeing it stays with the caller. A null error gives the fallback text.
std::string error_text(GError* e, std::string_view fallback) {
  if (e == nullptr || e->message == nullptr) return std::string(fallback);
  return text::to_utf8_lossy(e->message);
}

constexpr std::string_view LOCKED_TEXT = "the keyring is locked";

// How long one vault operation may take in all. A Secret Service that takes
// the call and never answers (a hung daemon) would otherwise hold the caller
// for the bus's reply time-out of 25 s per message, on the event-loop thread
// or while the device lock is held.
constexpr auto VAULT_DEADLINE = std::chrono::seconds(5);

// Cancels every call of one operation once the deadline has passed.
class Deadline {
 public:
  // The thread starts in the constructor's body, when all members exist, since it uses the mutex,
  // the condition and the flag at once.
  Deadline() : cancellable_(g_cancellable_new()) {
    watcher_ = std::thread([this] {
      std::unique_lock lock(mu_);
      // Returns true as soon as the operation ends, so a fast operation does not wait out the
      // deadline. Only a time-out with done_ still false cancels.
      if (!done_cv_.wait_for(lock, VAULT_DEADLINE, [this] { return done_; })) {
        g_cancellable_cancel(cancellable_);
      }
    });
  }
  // The flag is set under the mutex so that the watcher cannot miss it between its check and its
  // wait. The join must come before the unref, because the watcher may still be cancelling the
  // object.
  ~Deadline() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    done_cv_.notify_all();
    watcher_.join();
    g_object_unref(cancellable_);
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  GCancellable* get() const { return cancellable_; }

 private:
  GCancellable* cancellable_;
  std::mutex mu_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::thread watcher_;
};

class SecretServiceVault final : public Vault {
 public:
  Result<std::optional<std::string>> read(const VaultIds& ids) override {
    if (auto ok = check_vault_ids(ids); !ok) return std::move(ok).take_error();
    // One operation runs at a time. The deadline is created after the lock is taken, so time spent
    // waiting for another operation does not count against it.
    std::lock_guard lock(mu_);
    Deadline deadline;
    GCancellable* c = deadline.get();
    auto service = connect(c);
    if (!service.ok()) return std::move(service).take_error();
    ItemList items;
    if (auto r = search(service->get(), ids, true, items, c); !r) return std::move(r).take_error();

    SecretItem* newest = nullptr;
    for (GList* l = items.list; l != nullptr; l = l->next) {
      auto* item = static_cast<SecretItem*>(l->data);
      // One locked match fails the whole read, even if an unlocked one was seen before it.
      if (secret_item_get_locked(item)) return err(std::string(LOCKED_TEXT));
      // With equal times the entry listed first stays chosen.
      if (newest == nullptr || secret_item_get_modified(item) > secret_item_get_modified(newest)) {
        newest = item;
      }
    }
    if (newest == nullptr) {
      if (auto r = default_collection_unlocked(service->get(), c); !r) {
        return std::move(r).take_error();
      }
      // An empty optional means that there is no such entry, which callers can tell apart from an
      // error.
      return std::optional<std::string>();
    }
    // The call returns a reference of its own, or null when the search did not load the secret.
    ValuePtr value(secret_item_get_secret(newest));
    if (!value) return err("the vault entry's secret could not be loaded");
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    // The length is passed along, so a NUL inside the secret does not cut it short.
    std::string secret(bytes == nullptr ? "" : std::string_view(bytes, length));
    if (!text::is_valid_utf8(secret)) return err("the vault entry's secret is not UTF-8 text");
    return std::optional<std::string>(std::move(secret));
  }

  Result<void> write(const VaultIds& ids, const std::string& label,
                     const std::string& secret) override {
    if (auto ok = check_vault_ids(ids); !ok) return ok;
    std::lock_guard lock(mu_);
    Deadline deadline;
    GCancellable* c = deadline.get();
    auto service = connect(c);
    if (!service.ok()) return std::move(service).take_error();
    ItemList items;
    // The secrets are not loaded: only lock state and modification time are needed here.
    if (auto r = search(service->get(), ids, false, items, c); !r) return r;
    SecretItem* keep = nullptr;
    for (GList* l = items.list; l != nullptr; l = l->next) {
      auto* item = static_cast<SecretItem*>(l->data);
      // The whole list is checked before the first deletion, so a locked entry stops the write
      // while nothing has changed.
      if (secret_item_get_locked(item)) return err(std::string(LOCKED_TEXT));
      // The same rule as in read, so the entry that is kept is the one a reader would get.
      if (keep == nullptr || secret_item_get_modified(item) > secret_item_get_modified(keep)) keep = item;
    }
    // The size is given explicitly; a length of -1 would make libsecret look for a NUL instead.
    ValuePtr value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
    if (keep != nullptr) {
      // An entry that exists (perhaps made by another client, with other
      // extra attributes) is updated in place, and it stays the only one.
      // Readers see the newest entry, which is the one kept: the older ones
      // go first, so that a failure at any step leaves what readers see as
      // it was, and a failed write never follows a changed record.
      for (GList* l = items.list; l != nullptr; l = l->next) {
        if (l->data == keep) continue;
        GError* del_raw = nullptr;
        const gboolean gone = secret_item_delete_sync(static_cast<SecretItem*>(l->data), c, &del_raw);
        // Takes ownership at once, so the error is freed on the early return as well.
        std::unique_ptr<GError, GErrorFree> del_error(del_raw);
        if (!gone) return failed(del_error.get(), "a second vault entry could not be removed");
      }
      GError* raw = nullptr;
      const gboolean set = secret_item_set_secret_sync(keep, value.get(), c, &raw);
      std::unique_ptr<GError, GErrorFree> e(raw);
      if (!set) return failed(e.get(), "the vault entry could not be stored");
      // A label that cannot be set does not fail the write, because the secret is already stored
      // by then. The error is only collected so that it gets freed.
      GError* label_raw = nullptr;
      (void)secret_item_set_label_sync(keep, label.c_str(), c, &label_raw);
      std::unique_ptr<GError, GErrorFree> label_error(label_raw);
      return {};
    }
    // Storing into a locked or missing collection would ask the user through
    // a prompt; this vault never prompts.
    if (auto r = default_collection_unlocked(service->get(), c, true); !r) return r;
    // Reached only when no entry matched, so a new one is created under these two attributes.
    AttrsPtr attrs(attributes(ids));
    GError* raw = nullptr;
    const gboolean stored =
        secret_service_store_sync(service->get(), generic_schema(), attrs.get(),
                                  SECRET_COLLECTION_DEFAULT, label.c_str(), value.get(), c, &raw);
    std::unique_ptr<GError, GErrorFree> e(raw);
    if (!stored) return failed(e.get(), "the vault entry could not be stored");
    return {};
  }

  Result<void> remove(const VaultIds& ids) override {
    if (auto ok = check_vault_ids(ids); !ok) return ok;
    std::lock_guard lock(mu_);
    Deadline deadline;
    GCancellable* c = deadline.get();
    auto service = connect(c);
    if (!service.ok()) return std::move(service).take_error();
    ItemList items;
    if (auto r = search(service->get(), ids, false, items, c); !r) return r;
    // A separate pass over all entries: with the check inside the deleting loop, some could be
    // gone before a locked one is met.
    for (GList* l = items.list; l != nullptr; l = l->next) {
      if (secret_item_get_locked(static_cast<SecretItem*>(l->data))) {
        return err(std::string(LOCKED_TEXT));
      }
    }
    for (GList* l = items.list; l != nullptr; l = l->next) {
      GError* raw = nullptr;
      const gboolean gone = secret_item_delete_sync(static_cast<SecretItem*>(l->data), c, &raw);
      std::unique_ptr<GError, GErrorFree> e(raw);
      // Entries deleted before the failing one stay deleted; calling again finds only those that
      // are left.
      if (!gone) return failed(e.get(), "the vault entry could not be removed");
    }
    // Removing an entry that does not exist also ends here, as a success.
    return {};
  }

 private:
  // libsecret hands out one shared service object per process, and the pointer holds a reference
  // to it. Opening the session here prepares the transfer of secrets, so a failure in it shows up
  // before any search.
  Result<ServicePtr> connect(GCancellable* c) {
    GError* raw = nullptr;
    ServicePtr service(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, c, &raw));
    std::unique_ptr<GError, GErrorFree> e(raw);
    if (!service) {
      // Clears the shared object so that a later call does not get a half-made connection back.
      secret_service_disconnect();
      return err(error_text(e.get(), "the Secret Service is not available"));
    }
    return service;
  }

  // A failure may come from a connection that has gone: drop the shared
  // service object so that the next call connects afresh.
  static Error failed(GError* e, std::string_view fallback) {
    // The text is copied out first, so the result does not depend on the error or the connection
    // afterwards.
    std::string text = error_text(e, fallback);
    secret_service_disconnect();
    return err(std::move(text));
  }

  // The caller owns the returned table and must unref it, which the call sites do through
  // AttrsPtr. The final nullptr ends the variable argument list.
  static GHashTable* attributes(const VaultIds& ids) {
    return secret_attributes_build(generic_schema(), "service", ids.service.c_str(), "account",
                                   ids.account.c_str(), nullptr);
  }

  static Result<void> search(SecretService* service, const VaultIds& ids, bool load_secrets,
                             ItemList& out, GCancellable* c) {
    AttrsPtr attrs(attributes(ids));
    // Without this flag libsecret returns a single match; read, write and remove need all of them
    // to pick the newest or clear duplicates.
    int flags = SECRET_SEARCH_ALL;
    if (load_secrets) flags |= SECRET_SEARCH_LOAD_SECRETS;
    GError* raw = nullptr;
    // Stored in the caller's ItemList right away, so it is released whatever follows.
    out.list = secret_service_search_sync(service, generic_schema(), attrs.get(),
                                          static_cast<SecretSearchFlags>(flags), c, &raw);
    std::unique_ptr<GError, GErrorFree> e(raw);
    // A null list is a valid answer meaning no match, so only the error tells a failure.
    if (e) return failed(e.get(), "the vault could not be searched");
    return {};
  }

  // With nothing found, a locked default collection may still hold the entry
  // (or be the one a write would go to): that is a vault failure, not "none".
  static Result<void> default_collection_unlocked(SecretService* service, GCancellable* c,
                                                  bool must_exist = false) {
    GError* raw = nullptr;
    CollectionPtr collection(secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                              SECRET_COLLECTION_NONE, c, &raw));
    std::unique_ptr<GError, GErrorFree> e(raw);
    if (e) return failed(e.get(), "the vault's default collection could not be read");
    // No collection and no error means that the alias points nowhere. For a read that is simply
    // "no entry", while a write passes must_exist because it needs a place to store into.
    if (!collection) {
      if (must_exist) return err("the keyring has no default collection");
      return {};
    }
    if (secret_collection_get_locked(collection.get())) return err(std::string(LOCKED_TEXT));
    return {};
  }

  std::mutex mu_;
};

}  // namespace

// Both vaults run this before anything else, so they refuse the same names. The NUL test matters
// because the names are passed on as C strings and would be cut there, which could match a
// different entry.
Result<void> check_vault_ids(const VaultIds& ids) {
  if (ids.service.empty() || ids.account.empty()) return err("the vault entry's names are empty");
  if (ids.service.find('\0') != std::string::npos || ids.account.find('\0') != std::string::npos) {
    return err("the vault entry's names hold a NUL byte");
  }
  if (!text::is_valid_utf8(ids.service) || !text::is_valid_utf8(ids.account)) {
    return err("the vault entry's names are not UTF-8 text");
  }
  return {};
}

// One instance for the process, so its mutex covers all callers that use this function.
Vault& secret_service_vault() {
  static SecretServiceVault vault;
  return vault;
}

Result<std::optional<std::string>> MemoryVault::read(const VaultIds& ids) {
  if (auto ok = check_vault_ids(ids); !ok) return std::move(ok).take_error();
  std::lock_guard lock(mu_);
  // A set failure comes before the lookup, so it is reported whether or not the entry exists.
  if (fail_) return err(*fail_);
  auto it = entries_.find(ids);
  if (it == entries_.end()) return std::optional<std::string>();
  // put and write store the bytes as given; text that is not UTF-8 is refused only here.
  if (!text::is_valid_utf8(it->second.second)) return err("the vault entry's secret is not UTF-8 text");
  return std::optional<std::string>(it->second.second);
}

Result<void> MemoryVault::write(const VaultIds& ids, const std::string& label,
                                const std::string& secret) {
  if (auto ok = check_vault_ids(ids); !ok) return ok;
  std::lock_guard lock(mu_);
  if (fail_) return err(*fail_);
  // The general failure is tested first and wins when both are set.
  if (fail_write_) return err(*fail_write_);
  // Replaces label and secret together. The counter goes up only after this, so refused writes are
  // not counted.
  entries_[ids] = {label, secret};
  ++writes_;
  return {};
}

Result<void> MemoryVault::remove(const VaultIds& ids) {
  if (auto ok = check_vault_ids(ids); !ok) return ok;
  std::lock_guard lock(mu_);
  if (fail_) return err(*fail_);
  if (fail_remove_) return err(*fail_remove_);
  // Erasing an absent entry is no error, and the call is still counted as a removal.
  entries_.erase(ids);
  ++removes_;
  return {};
}

// The text stays in force for every later read, write and remove until nullopt clears it.
void MemoryVault::set_failure(std::optional<std::string> text) {
  std::lock_guard lock(mu_);
  fail_ = std::move(text);
}

void MemoryVault::set_write_failure(std::optional<std::string> text) {
  std::lock_guard lock(mu_);
  fail_write_ = std::move(text);
}

void MemoryVault::set_remove_failure(std::optional<std::string> text) {
  std::lock_guard lock(mu_);
  fail_remove_ = std::move(text);
}

// Bypasses the name check, the set failures and the write counter, and leaves the label empty.
void MemoryVault::put(const VaultIds& ids, std::string secret) {
  std::lock_guard lock(mu_);
  entries_[ids] = {"", std::move(secret)};
}

// Looks at the stored secret directly: set failures and the UTF-8 check do not apply.
std::optional<std::string> MemoryVault::peek(const VaultIds& ids) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(ids);
  if (it == entries_.end()) return std::nullopt;
  return it->second.second;
}

std::optional<std::string> MemoryVault::label(const VaultIds& ids) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(ids);
  if (it == entries_.end()) return std::nullopt;
  return it->second.first;
}

std::size_t MemoryVault::writes() const {
  std::lock_guard lock(mu_);
  return writes_;
}

std::size_t MemoryVault::removes() const {
  std::lock_guard lock(mu_);
  return removes_;
}

}  // namespace tovra::platform
