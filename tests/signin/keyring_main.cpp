// main() of the tests that need a Secret Service: unless it already runs in
// one, the program starts itself again inside a private D-Bus session with a
// throwaway unlocked keyring (with_keyring.sh). Listing the tests needs none.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#ifndef TOVRA_KEYRING_SCRIPT
#error "TOVRA_KEYRING_SCRIPT must name with_keyring.sh"
#endif

int main(int argc, char** argv) {
  bool listing = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--gtest_list_tests", 18) == 0) listing = true;
  }
  if (!listing && std::getenv("TOVRA_TEST_KEYRING") == nullptr) {
    std::vector<std::string> words = {"dbus-run-session", "--", "bash", TOVRA_KEYRING_SCRIPT};
    for (int i = 0; i < argc; ++i) words.emplace_back(argv[i]);
    std::vector<char*> args;
    for (auto& w : words) args.push_back(w.data());
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    std::perror("dbus-run-session");
    return 127;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
