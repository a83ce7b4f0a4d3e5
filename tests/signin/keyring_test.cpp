// The shared record in a real Secret Service (a throwaway keyring in a
// private D-Bus session, see keyring_main.cpp): other clients find it by its
// two attributes, and the sign-in reads what they stored.

#include <gtest/gtest.h>

#include "platform/process.h"
#include "signin/startup.h"
#include "signin_fixture.h"

namespace tovra::signin {
namespace {

using testing::NEW_TOKEN;
using testing::OLD_TOKEN;
using testing::START;

platform::RunOutput tool(std::vector<std::string> argv, std::optional<std::string> input = {}) {
  platform::RunOptions o;
  o.argv = std::move(argv);
  o.stdin_data = std::move(input);
  o.timeout = std::chrono::seconds(30);
  auto r = platform::system_runner().run(o);
  if (!r.ok()) throw std::runtime_error(r.error());
  return std::move(r).value();
}

std::optional<std::string> lookup() {
  auto r = tool({"secret-tool", "lookup", "service", "io.tovra.desktop.signin", "account", "shared"});
  if (r.exit_code != 0) return std::nullopt;
  return r.out;
}

class SharedRecordInKeyring : public testing::SigninFixture {
 public:
  SharedRecordInKeyring() { deps_.vault = nullptr; }  // the Secret Service
};

TEST_F(SharedRecordInKeyring, TheHandOffsRecordIsWhatOtherClientsRead) {
  auto stored = tool({"secret-tool", "store", "--label=stored by another app", "service", "io.tovra.desktop.signin",
                      "account", "shared"},
                     SharedRecord{1, "u1", OLD_TOKEN, 3}.to_json());
  ASSERT_EQ(stored.exit_code, 0) << stored.err;
  EXPECT_EQ(signin_state_mode(deps_).out, "shared sign-in: signed in\n");

  server_.reply("/api/auth/refresh", 200, {{"token", "fresh-access"}, {"refreshToken", NEW_TOKEN}});
  server_.reply("/api/sso/ticket", 200, {{"ticket", "TICKET-0123456789"}});
  clock_ = 1'700'000'000'321;
  const std::string address = startup_signin_handoff(START, deps_);
  EXPECT_NE(address, START) << log().at(0);
  EXPECT_EQ(lookup(), R"({"v":1,"user_id":"u1","refresh_token":")" + NEW_TOKEN + R"(","updated_at":1700000000321})");

  auto removed = signout_mode(deps_);
  EXPECT_EQ(removed.out, "shared sign-in: signed out (record removed)\n");
  EXPECT_FALSE(lookup());
  EXPECT_EQ(signin_state_mode(deps_).out, "shared sign-in: signed out\n");
}

// Last in this file: it leaves the keyring locked.
TEST_F(SharedRecordInKeyring, ALockedKeyringIsNoVaultNotNoRecord) {
  ASSERT_TRUE(vault_write(platform::secret_service_vault(), vault_ids(), SharedRecord{1, "u1", OLD_TOKEN, 3}.to_json())
                  .ok());
  auto locked = tool({"gdbus", "call", "--session", "--dest", "org.freedesktop.secrets", "--object-path",
                      "/org/freedesktop/secrets", "--method", "org.freedesktop.Secret.Service.Lock",
                      "['/org/freedesktop/secrets/collection/login']"});
  ASSERT_EQ(locked.exit_code, 0) << locked.err;

  EXPECT_EQ(startup_signin_handoff(START, deps_), START);
  EXPECT_EQ(log(), std::vector<std::string>{"start: own sign-in (no-vault)"});
  EXPECT_EQ(signin_state_mode(deps_).out, "shared sign-in: signed out\n");
  auto failed = signout_mode(deps_);
  EXPECT_EQ(failed.exit_code, 2);
  EXPECT_EQ(failed.err, "shared sign-in: sign-out failed (no-vault)\n");
  EXPECT_FALSE(std::filesystem::exists(dir() / "signed-out-at")) << "no stamp after a failed sign-out";
  EXPECT_TRUE(server_.requests().empty());
}

}  // namespace
}  // namespace tovra::signin
