// The Secret Service vault against a real, throwaway keyring (the program
// runs itself inside a private D-Bus session; see keyring_main.cpp). Other
// Secret Service clients (secret-tool) must see what it writes and the other
// way round.

#include <gtest/gtest.h>

#include <string>

#include "platform/process.h"
#include "platform/vault.h"

namespace tovra::platform {
namespace {

// The pair of attributes that identifies an entry. The first and the last test share it, while the
// others use accounts of their own so that their entries do not mix.
const VaultIds IDS{"io.tovra.test.vault", "shared"};

// Runs the independent client, with the secret passed on standard input when it stores one. The
// time limit keeps a keyring that waits for a prompt from hanging the test.
Result<RunOutput> secret_tool(std::vector<std::string> args, std::optional<std::string> input = {}) {
  RunOptions o;
  o.argv = {"secret-tool"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.stdin_data = std::move(input);
  o.timeout = std::chrono::seconds(30);
  return system_runner().run(o);
}

// Gives no value both when the tool cannot run and when it exits with an error, which is also how
// it reports that nothing was found. The output is not trimmed, so comparisons are exact.
std::optional<std::string> lookup(const VaultIds& ids) {
  auto r = secret_tool({"lookup", "service", ids.service, "account", ids.account});
  if (!r.ok() || r->exit_code != 0) return std::nullopt;
  return r->out;
}

// How many items carry the two attributes.
std::size_t items_of(const VaultIds& ids) {
  auto all = secret_tool({"search", "--all", "service", ids.service, "account", ids.account});
  // A failed search counts as 0, which fails the callers, as they expect 1.
  if (!all.ok()) return 0;
  std::size_t items = 0;
  // Joins both streams, so the count does not depend on which of them the tool prints the labels
  // to.
  const std::string text = all->out + all->err;
  // The leading newline ties the match to the start of a line. Stepping one character past each
  // match keeps the search from finding it again.
  for (std::size_t at = 0; (at = text.find("\nlabel = ", at)) != std::string::npos; ++at) ++items;
  return items;
}

void lock_all_collections() {
  RunOptions o;
  o.argv = {"gdbus", "call", "--session", "--dest", "org.freedesktop.secrets", "--object-path",
            "/org/freedesktop/secrets", "--method", "org.freedesktop.Secret.Service.Lock",
            "['/org/freedesktop/secrets/collection/login']"};
  o.timeout = std::chrono::seconds(30);
  auto r = system_runner().run(o);
  // A fatal check in a helper leaves only the helper; the calling test is marked as failed but
  // goes on.
  ASSERT_TRUE(r.ok() && r->exit_code == 0) << (r.ok() ? r->err : r.error());
}

TEST(SecretServiceVault, WhatItWritesOthersReadExactly) {
  Vault& vault = secret_service_vault();
  // The quotes, braces and non-ASCII letter would reveal any escaping or re-encoding on the way.
  const std::string secret = R"({"v":1,"user_id":"u","refresh_token":"é and more"})";
  ASSERT_TRUE(vault.write(IDS, "Test label", secret).ok());
  EXPECT_EQ(lookup(IDS), secret);
  auto back = vault.read(IDS);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back.value(), secret);

  // Writing again replaces the one entry.
  ASSERT_TRUE(vault.write(IDS, "Test label", "second").ok());
  EXPECT_EQ(lookup(IDS), "second");
  EXPECT_EQ(items_of(IDS), 1u);
}

TEST(SecretServiceVault, ReadsWhatAnotherClientStored) {
  const VaultIds other{"io.tovra.test.vault", "stored-by-tool"};
  auto stored = secret_tool({"store", "--label=by hand", "service", other.service, "account", other.account},
                            std::string("from the tool"));
  ASSERT_TRUE(stored.ok() && stored->exit_code == 0);
  auto r = secret_service_vault().read(other);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), "from the tool");

  // Writing updates that entry: every client then reads the new text.
  ASSERT_TRUE(secret_service_vault().write(other, "ours", "from us").ok());
  // The label differs from the one the tool stored, yet one item remains: entries are matched by
  // their attributes, not by their label.
  EXPECT_EQ(lookup(other), "from us");
  EXPECT_EQ(items_of(other), 1u);
}

TEST(SecretServiceVault, RemoveAndMissingEntries) {
  Vault& vault = secret_service_vault();
  const VaultIds ids{"io.tovra.test.vault", "to-remove"};
  auto none = vault.read(ids);
  ASSERT_TRUE(none.ok()) << none.error();
  // A missing entry is a successful read without a value. Callers have to check ok() first and the
  // value second.
  EXPECT_FALSE(none.value());
  EXPECT_TRUE(vault.remove(ids).ok()) << "a missing entry is success";

  ASSERT_TRUE(vault.write(ids, "x", "gone soon").ok());
  ASSERT_TRUE(vault.remove(ids).ok());
  EXPECT_FALSE(lookup(ids));
  auto after = vault.read(ids);
  ASSERT_TRUE(after.ok());
  EXPECT_FALSE(after.value());
}

TEST(SecretServiceVault, UnusableNamesAndNonTextSecrets) {
  Vault& vault = secret_service_vault();
  EXPECT_FALSE(vault.read({"", "shared"}).ok());
  // The explicit length keeps the NUL inside the account name. Passed on as a C string, it would
  // be cut to "a" and point to a different entry.
  EXPECT_FALSE(vault.write({"s", std::string("a\0b", 3)}, "x", "y").ok());
  const VaultIds bytes{"io.tovra.test.vault", "bytes"};
  // Writing accepts raw bytes; the check is made on reading. The byte 0xFF never occurs in valid
  // UTF-8.
  ASSERT_TRUE(vault.write(bytes, "x", std::string("\xFF\xFE", 2)).ok());
  EXPECT_FALSE(vault.read(bytes).ok()) << "a secret that is not UTF-8 is a vault failure";
}

// Last in this file: it leaves the keyring locked.
TEST(SecretServiceVault, ALockedKeyringIsAFailureNeverNone) {
  Vault& vault = secret_service_vault();
  ASSERT_TRUE(vault.write(IDS, "Test label", "kept").ok());
  lock_all_collections();
  auto r = vault.read(IDS);
  EXPECT_FALSE(r.ok());
  auto missing = vault.read({"io.tovra.test.vault", "never-written"});
  EXPECT_FALSE(missing.ok()) << "nothing found in a locked keyring is not 'no entry'";
  EXPECT_FALSE(vault.write(IDS, "Test label", "new").ok());
  // Removing a missing entry counts as success, so a locked keyring must fail here, or the caller
  // would believe that the secret is gone.
  EXPECT_FALSE(vault.remove(IDS).ok());
}

}  // namespace
}  // namespace tovra::platform
