// The shared record in a real Secret Service (a throwaway keyring in a
// private D-Bus session, see keyring_main.cpp): other clients find it by its
// two attributes, and the sign-in reads what they stored.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <sstream>

#include "platform/process.h"
#include "signin/commands.h"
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

// Every item under the shared entry's two attributes: its path as secret-tool
// shows it -> its secret.
std::map<std::string, std::string> items() {
  auto r = tool({"secret-tool", "search", "--all", "--unlock", "service", "io.tovra.desktop.signin", "account",
                 "shared"});
  std::map<std::string, std::string> out;
  std::string path;
  std::istringstream lines(r.out + r.err);
  for (std::string line; std::getline(lines, line);) {
    if (line.size() > 2 && line.front() == '[' && line.back() == ']') path = line.substr(1, line.size() - 2);
    if (line.rfind("secret = ", 0) == 0 && !path.empty()) out[path] = line.substr(9);
  }
  return out;
}

// The D-Bus object paths of those items.
std::vector<std::string> item_paths() {
  auto r = tool({"gdbus", "call", "--session", "--dest", "org.freedesktop.secrets", "--object-path",
                 "/org/freedesktop/secrets", "--method", "org.freedesktop.Secret.Service.SearchItems",
                 "{'service': 'io.tovra.desktop.signin', 'account': 'shared'}"});
  std::vector<std::string> out;
  for (std::size_t at = r.out.find('\''); at != std::string::npos; at = r.out.find('\'', at)) {
    const std::size_t end = r.out.find('\'', at + 1);
    if (end == std::string::npos) break;
    out.push_back(r.out.substr(at + 1, end - at - 1));
    at = end + 1;
  }
  return out;
}

// Makes the private bus refuse Item.Delete on these objects (see
// keyring_main.cpp); an empty list lifts every refusal.
void refuse_deletes(const std::vector<std::string>& paths) {
  const char* policy = std::getenv("TOVRA_TEST_BUS_POLICY");
  ASSERT_NE(policy, nullptr);
  std::string rules;
  for (const auto& p : paths) {
    rules += R"(<deny send_destination="org.freedesktop.secrets" send_interface="org.freedesktop.Secret.Item" )"
             R"(send_member="Delete" send_path=")" + p + "\"/>";
  }
  testing::write_file(policy, R"(<busconfig><policy context="mandatory">)" + rules + "</policy></busconfig>\n");
  auto reloaded = tool({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                        "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.ReloadConfig"});
  ASSERT_EQ(reloaded.exit_code, 0) << reloaded.err;
}

class SharedRecordInKeyring : public testing::SigninFixture {
 public:
  SharedRecordInKeyring() { deps_.vault = nullptr; }  // the Secret Service
};

// The keyring the tests use is the throwaway one: the private bus knows no
// service it could start, so a name nobody owns (a keyring asked for too
// early, a prompter) never brings up one of the system's daemons in the real
// HOME.
TEST(PrivateBus, CanStartNoService) {
  auto names = tool({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                     "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.ListActivatableNames"});
  ASSERT_EQ(names.exit_code, 0) << names.err;
  EXPECT_EQ(names.out, "(['org.freedesktop.DBus'],)\n");
}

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

// Two clients stored the entry: each write keeps one and removes the others.
// When a removal fails, the write fails with the record as it was, so that
// "no-vault" never follows a changed record.
TEST_F(SharedRecordInKeyring, AWriteThatCannotRemoveADuplicateLeavesTheRecordAsItWas) {
  const std::string old = SharedRecord{1, "u1", OLD_TOKEN, 3}.to_json();
  ASSERT_EQ(tool({"secret-tool", "store", "--label=one app", "service", "io.tovra.desktop.signin", "account",
                  "shared"},
                 old)
                .exit_code,
            0);
  ASSERT_EQ(tool({"secret-tool", "store", "--label=another app", "service", "io.tovra.desktop.signin", "account",
                  "shared", "origin", "another-app"},
                 old)
                .exit_code,
            0);
  const auto before = items();
  ASSERT_EQ(before.size(), 2u) << "two items under the shared entry's attributes";
  const auto paths = item_paths();
  ASSERT_EQ(paths.size(), 2u);

  server_.reply("/api/sso/ticket", 200, {{"ticket", "TICKET-0123456789"}});
  server_.reply("/api/sso/client-session", 200,
                {{"user", {{"id", "u2"}}}, {"token", "t"}, {"refreshToken", NEW_TOKEN}});
  refuse_deletes(paths);
  const TaskOutcome failed = signin_mint_task(folder(), "access", deps_);
  refuse_deletes({});
  ASSERT_TRUE(std::holds_alternative<SigninFailure>(failed));
  EXPECT_EQ(std::get<SigninFailure>(failed), SigninFailure::NoVault);
  EXPECT_EQ(items(), before) << "the failed write changed no item";
  EXPECT_EQ(signin_state_mode(deps_).out, "shared sign-in: signed in\n");
  auto read = read_shared_record(platform::secret_service_vault(), vault_ids());
  ASSERT_TRUE(read.ok() && read.value());
  EXPECT_EQ(read.value()->refresh_token, OLD_TOKEN);
  EXPECT_EQ(log().back(), "mint: no-vault");

  const TaskOutcome stored = signin_mint_task(folder(), "access", deps_);
  ASSERT_TRUE(std::holds_alternative<bool>(stored));
  EXPECT_TRUE(std::get<bool>(stored));
  const auto after = items();
  ASSERT_EQ(after.size(), 1u) << "the duplicate is gone";
  auto record = parse_record(after.begin()->second);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->user_id, "u2");
  EXPECT_EQ(record->refresh_token, NEW_TOKEN);
  EXPECT_EQ(lookup(), after.begin()->second);
  EXPECT_EQ(signout_mode(deps_).out, "shared sign-in: signed out (record removed)\n");
}

// A keyring daemon that takes calls and never answers: each vault operation
// fails within its own deadline instead of waiting for the bus's 25-second
// reply time-out per message, and the vault works again once it answers.
TEST_F(SharedRecordInKeyring, AKeyringThatDoesNotAnswerIsAVaultFailureWithinItsDeadline) {
  platform::Vault& vault = platform::secret_service_vault();
  const std::string record = SharedRecord{1, "u1", OLD_TOKEN, 3}.to_json();
  ASSERT_TRUE(vault_write(vault, vault_ids(), record).ok());
  auto owner = tool({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                     "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.GetConnectionUnixProcessID",
                     "org.freedesktop.secrets"});
  const auto at = owner.out.find("uint32 ");
  ASSERT_NE(at, std::string::npos) << owner.out;
  const pid_t daemon = static_cast<pid_t>(std::stol(owner.out.substr(at + 7)));
  ASSERT_EQ(::kill(daemon, SIGSTOP), 0);
  struct Op {
    const char* what;
    std::function<bool()> run;
  } ops[] = {
      {"read", [&] { return vault.read(vault_ids()).ok(); }},
      {"write", [&] { return vault_write(vault, vault_ids(), record).ok(); }},
      {"remove", [&] { return vault_delete(vault, vault_ids()).ok(); }},
  };
  for (const auto& op : ops) {
    const auto started = std::chrono::steady_clock::now();
    const bool ok = op.run();
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_FALSE(ok) << op.what;
    EXPECT_LT(took, std::chrono::seconds(20)) << op.what << " waited for the bus's reply time-out";
  }
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(signin_state_mode(deps_).out, "shared sign-in: signed out\n");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  ASSERT_EQ(::kill(daemon, SIGCONT), 0);

  auto back = read_shared_record(vault, vault_ids());
  ASSERT_TRUE(back.ok()) << back.error();
  ASSERT_TRUE(back.value());
  EXPECT_EQ(back.value()->refresh_token, OLD_TOKEN) << "the record outlived the silence";
  EXPECT_EQ(signin_state_mode(deps_).out, "shared sign-in: signed in\n");
  ASSERT_TRUE(vault_delete(vault, vault_ids()).ok());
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
