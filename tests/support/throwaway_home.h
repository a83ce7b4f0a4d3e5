#pragma once
// A throwaway HOME and XDG_DATA_HOME for the whole test program, set before
// any GLib call reads them (GLib keeps the first values it sees).

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace tovra::testing {

struct ThrowawayHome {
  ThrowawayHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "home-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root = std::filesystem::canonical(pattern);
    std::filesystem::create_directories(root / "data");
    ::setenv("HOME", root.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  }
  ~ThrowawayHome() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  ThrowawayHome(const ThrowawayHome&) = delete;
  ThrowawayHome& operator=(const ThrowawayHome&) = delete;
  std::filesystem::path root;
};

}  // namespace tovra::testing
