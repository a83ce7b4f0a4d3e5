// With no Secret Service to reach, every vault operation is a failure
// ("no entry" is never answered) and nothing is written anywhere else.

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/vault.h"

namespace tovra::platform {
namespace {

TEST(SecretServiceVaultUnavailable, EveryOperationFails) {
  // Before the first bus connection of this process: a bus that is not there.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tovra-test-bus", 1);
  Vault& vault = secret_service_vault();
  const VaultIds ids{"io.tovra.test.vault", "shared"};
  auto r = vault.read(ids);
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().empty());
  EXPECT_FALSE(vault.write(ids, "x", "secret").ok());
  EXPECT_FALSE(vault.remove(ids).ok());
  EXPECT_FALSE(vault.read(ids).ok()) << "a second try fails the same way";
}

}  // namespace
}  // namespace tovra::platform
