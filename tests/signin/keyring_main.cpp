// main() of the tests that need a Secret Service: unless it already runs in
// one, the program starts itself again inside a private D-Bus session with a
// throwaway unlocked keyring (with_keyring.sh). Listing the tests needs none.
//
// The private bus starts no service by itself, and it reads one more policy
// file, TOVRA_TEST_BUS_POLICY (missing at first): a test writes deny rules
// there and asks the bus to reload its configuration, so that a real call to
// the keyring fails where it chooses.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#ifndef TOVRA_KEYRING_SCRIPT
#error "TOVRA_KEYRING_SCRIPT must name with_keyring.sh"
#endif

namespace {

// A session bus with the test's policy file that can start no service: it
// reads no service folder, so a call to a name nobody owns fails at once
// instead of starting a daemon of the system's (such as a second keyring in
// the real HOME).
std::string bus_config(const std::string& policy) {
  return R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
  <include ignore_missing="yes">)" +
         policy + R"(</include>
</busconfig>
)";
}

int run_in_private_session(int argc, char** argv) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tovra-bus-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    return 127;
  }
  const std::filesystem::path dir = pattern;
  const std::string policy = (dir / "policy.conf").string();
  std::ofstream(dir / "bus.conf") << bus_config(policy);
  ::setenv("TOVRA_TEST_BUS_POLICY", policy.c_str(), 1);

  std::vector<std::string> words = {"dbus-run-session", "--config-file=" + (dir / "bus.conf").string(), "--",
                                    "bash", TOVRA_KEYRING_SCRIPT};
  for (int i = 0; i < argc; ++i) words.emplace_back(argv[i]);
  std::vector<char*> args;
  for (auto& w : words) args.push_back(w.data());
  args.push_back(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    ::execvp(args[0], args.data());
    std::perror("dbus-run-session");
    ::_exit(127);
  }
  int status = 0;
  while (child > 0 && ::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  if (child < 0) return 127;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

int main(int argc, char** argv) {
  bool listing = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--gtest_list_tests", 18) == 0) listing = true;
  }
  if (!listing && std::getenv("TOVRA_TEST_KEYRING") == nullptr) return run_in_private_session(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
