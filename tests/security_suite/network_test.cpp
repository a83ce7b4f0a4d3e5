// Connections, firewall rules and the signature probe: the tool lines, their
// parsers on captured output, and the kernel's socket tables.

#include "security_suite/network.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/fake_runner.h"
#include "support.h"

namespace tovra::security_suite {
namespace {

using namespace testing;
using platform::FakeRunner;

Json row(const std::string& local, const std::string& pid, const std::string& remote) {
  return {{"local", local}, {"pid", pid}, {"remote", remote}};
}

TEST(NetstatRows, CapturedOutput) {
  EXPECT_EQ(net_inspect_rows(fixture("netstat-ano.txt")),
            Json::array({row("10.0.0.5:50000", "4242", "192.0.2.7:443"),
                         row("127.0.0.1:49670", "3320", "127.0.0.1:49671"),
                         row("[::1]:49680", "5120", "[::1]:49681")}));
}

TEST(NetstatRows, LineRules) {
  const std::pair<std::string, Json> cases[] = {
      {"\t TCP \u3000 10.0.0.5:50000\t\t192.0.2.7:443   ESTABLISHED 4242 extra\t",
       Json::array({row("10.0.0.5:50000", "4242", "192.0.2.7:443")})},
      {"ESTABLISHED only", Json::array({row("only", "", "")})},
      {"TCP a b ESTABLISHED", Json::array({row("a", "", "b")})},
      {"TCP a b established 1", Json::array()},
      {"TCP a b LISTENING 1\nTCP c d TIME_WAIT 2\nTCP e f CLOSE_WAIT 3", Json::array()},
      {"", Json::array()},
      {"TCP \xff:1 b ESTABLISHED 7", Json::array({row("\xef\xbf\xbd:1", "7", "b")})},
  };
  for (const auto& [text, rows] : cases) EXPECT_EQ(net_inspect_rows(text), rows) << text;
}

TEST(FirewallRows, CapturedOutputAndEmpty) {
  EXPECT_EQ(
      fw_rule_rows(fixture("netsh-show-rule.txt")),
      Json::array(
          {{{"name", "Rule Name:                            Core Networking - DNS (UDP-Out)"}},
           {{"name", "Rule Name:                            Remote Desktop - User Mode (TCP-In)"}},
           {{"name", "Rule Name:                            tovra sync \u00e9t\u00e9"}}}));
  EXPECT_EQ(fw_rule_rows("No rules match the specified criteria.\r\n"), Json::array());
  EXPECT_EQ(fw_rule_rows("rule name: lower case\n  Rule Names  \n"),
            Json::array({{{"name", "Rule Names"}}}));
}

class NetworkCommands : public ::testing::Test {
 protected:
  Json run(const std::string& name, Handler h, Json args = Json::object()) {
    return call(suite.app, name, h, deps, std::move(args));
  }
  FakeRunner runner;
  SuiteApp suite;
  SuiteDeps deps = test_deps(runner);
};

TEST_F(NetworkCommands, NetInspectThroughNetstat) {
  deps.connections = [this] { return netstat_connections(runner); };
  EXPECT_EQ(run("net_inspect", net_inspect),
            ok({{"connections", Json::array()}, {"engine", "netstat"}}));
  runner.on({"netstat"}, FakeRunner::exited(1, fixture("netstat-ano.txt"), "ignored"));
  const Json r = run("net_inspect", net_inspect);
  EXPECT_EQ(r.at("ok").at("connections"), net_inspect_rows(fixture("netstat-ano.txt")));
  EXPECT_EQ(runner.argvs(),
            (std::vector<std::vector<std::string>>{{"netstat", "-ano"}, {"netstat", "-ano"}}));
}

TEST_F(NetworkCommands, FirewallRules) {
  EXPECT_EQ(run("fw_rules", fw_rules), ok({{"engine", "netsh"}, {"rules", Json::array()}}));
  runner.on({"netsh", "advfirewall"}, FakeRunner::exited(0, fixture("netsh-show-rule.txt")));
  EXPECT_EQ(run("fw_rules", fw_rules),
            ok({{"engine", "netsh"}, {"rules", fw_rule_rows(fixture("netsh-show-rule.txt"))}}));
  const std::vector<std::string> show = {"netsh", "advfirewall", "firewall", "show", "rule"};
  EXPECT_EQ(runner.argvs(), (std::vector<std::vector<std::string>>{show, show}));
}

TEST_F(NetworkCommands, SetRule) {
  runner.on({"netsh", "advfirewall", "firewall", "add"}, FakeRunner::exited(0, "Ok.\r\n"));
  struct Case {
    Json args;
    std::string word;
  };
  const Case cases[] = {
      {{{"name", "Allow app"}, {"action", "allow"}}, "allow"},
      {{{"name", "Allow app"}, {"action", "allow"}, {"port", 8080u}}, "allow"},
      {{{"name", "x"}, {"action", "allow"}, {"port", nullptr}}, "allow"},
      {{{"name", "x"}, {"action", "Allow"}}, "block"},
      {{{"name", "x"}, {"action", " allow"}}, "block"},
      {{{"name", "x"}, {"action", ""}}, "block"},
      {{{"name", "a \"quoted\" name"}, {"action", "deny"}}, "block"},
  };
  for (const auto& c : cases) {
    const std::string name = c.args.at("name");
    EXPECT_EQ(run("fw_set_rule", fw_set_rule, c.args),
              ok({{"action", c.word}, {"engine", "netsh"}, {"set", name}}))
        << c.args;
    ASSERT_FALSE(runner.argvs().empty());
    EXPECT_EQ(runner.argvs().back(),
              (std::vector<std::string>{"netsh", "advfirewall", "firewall", "add", "rule",
                                        "name=", name, "dir=in", "action=", c.word}));
  }
  EXPECT_EQ(runner.argvs().size(), std::size(cases));

  // A port outside 0..65535 or not an integer is refused before the guard.
  deps.panel_url = OTHER_URL;
  for (const Json& port : {Json(70000u), Json(-1), Json(80.5), Json("80")}) {
    const Json r =
        run("fw_set_rule", fw_set_rule, {{"name", "x"}, {"action", "allow"}, {"port", port}});
    EXPECT_TRUE(r.value("err", "").starts_with("invalid args `port` for command `fw_set_rule`: "))
        << r;
  }
  EXPECT_EQ(run("fw_set_rule", fw_set_rule, {{"name", "x"}, {"action", "allow"}, {"port", 65535u}}),
            fail(std::string(GUARD_TEXT)));
  EXPECT_EQ(runner.argvs().size(), std::size(cases));
}

TEST_F(NetworkCommands, SetRuleReportsAToolThatIsMissingOrFails) {
  const Json args = {{"name", "x"}, {"action", "allow"}};
  EXPECT_EQ(run("fw_set_rule", fw_set_rule, args), fail("program not found"));
  struct Case {
    platform::RunOutput outcome;
    std::string text;
  };
  platform::RunOutput killed;
  killed.signal = 9;
  platform::RunOutput stuck = FakeRunner::exited(0);
  stuck.timed_out = true;
  const Case cases[] = {
      {FakeRunner::exited(1, "\r\nThe requested operation requires elevation (Run as "
                             "administrator).\r\n\r\n"),
       "The requested operation requires elevation (Run as administrator)."},
      {FakeRunner::exited(2, "usage", " refused \n"), "refused"},
      {FakeRunner::exited(3, " \n"), "netsh exited with code 3"},
      {killed, "netsh was ended by signal 9"},
      {stuck, "netsh did not finish"},
  };
  for (const auto& c : cases) {
    FakeRunner r;
    r.on({"netsh"}, c.outcome);
    SuiteDeps d = deps;
    d.runner = &r;
    EXPECT_EQ(call(suite.app, "fw_set_rule", fw_set_rule, d, args), fail(c.text));
  }
}

TEST_F(NetworkCommands, SignatureProbe) {
  const std::vector<std::string> argv = {"curl",       "-s", "-o",
                                         "/dev/null",  "-w", "%{http_code}",
                                         "--max-time", "5",  "https://panel.tovra.example/clamav"};
  const Json offline = ok({{"message", "offline — last signatures kept"},
                           {"mirror", "https://panel.tovra.example/clamav"},
                           {"online", false}});
  EXPECT_EQ(run("av_update", av_update), offline);  // curl missing
  struct Case {
    std::string out;
    bool online;
  };
  for (const auto& c : {Case{"200", true}, Case{" 200\r\n", true}, Case{"301", false},
                        Case{"000", false}, Case{"2000", false}, Case{"", false}}) {
    FakeRunner r;
    r.on({"curl"}, FakeRunner::exited(c.online ? 0 : 28, c.out));
    SuiteDeps d = deps;
    d.runner = &r;
    const Json answer = call(suite.app, "av_update", av_update, d);
    EXPECT_EQ(answer, c.online ? ok({{"message", "signatures updated"},
                                     {"mirror", "https://panel.tovra.example/clamav"},
                                     {"online", true}})
                               : offline)
        << c.out;
    EXPECT_EQ(r.argvs(), std::vector<std::vector<std::string>>{argv});
  }
  EXPECT_EQ(system_deps().probe_address, "https://panel.tovra.example/clamav");
}

// A /proc tree made of captured socket tables and descriptor links.
TEST(ProcConnections, SocketTablesAndOwners) {
  TempDir tmp;
  const fs::path proc = tmp.path() / "proc";
  write_file(proc / "net" / "tcp", fixture("proc-net-tcp.txt"));
  write_file(proc / "net" / "tcp6", fixture("proc-net-tcp6.txt"));
  const std::pair<const char*, const char*> links[] = {
      {"100/fd/3", "socket:[22222]"}, {"90/fd/7", "socket:[22222]"},
      {"200/fd/4", "socket:[44444]"}, {"300/fd/1", "/dev/null"},
      {"sys/fd/1", "socket:[33333]"},  // not a process folder
  };
  for (const auto& [link, target] : links) {
    fs::create_directories((proc / link).parent_path());
    fs::create_symlink(target, proc / link);
  }
  // The tables hold each 32-bit group as a little-endian machine prints it.
  EXPECT_EQ(proc_connections(proc.string()),
            Json::array({row("10.0.0.5:50000", "90", "192.0.2.7:443"),
                         row("127.0.0.1:40000", "", "127.0.0.1:8080"),
                         row("[::1]:50000", "200", "[2001:db8::7]:443")}));
  EXPECT_EQ(proc_connections(tmp.str("nothing")), Json::array());
}

TEST(ProcConnections, LiveLoopbackConnection) {
  const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(server, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(server, 1), 0);
  ASSERT_EQ(::getsockname(server, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const int accepted = ::accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(accepted, 0);
  sockaddr_in mine{};
  len = sizeof mine;
  ASSERT_EQ(::getsockname(client, reinterpret_cast<sockaddr*>(&mine), &len), 0);

  const std::string server_end = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  const std::string client_end = "127.0.0.1:" + std::to_string(ntohs(mine.sin_port));
  const std::string pid = std::to_string(::getpid());
  const Json rows = proc_connections("/proc");
  ::close(accepted);
  ::close(client);
  ::close(server);
  auto has = [&](const Json& r) { return std::find(rows.begin(), rows.end(), r) != rows.end(); };
  EXPECT_TRUE(has(row(client_end, pid, server_end))) << rows;
  EXPECT_TRUE(has(row(server_end, pid, client_end))) << rows;
}

}  // namespace
}  // namespace tovra::security_suite
