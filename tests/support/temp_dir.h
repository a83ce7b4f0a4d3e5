#pragma once
// A private temporary folder for one test, removed with everything in it.

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace tovra::testing {

class TempDir {
 public:
  TempDir() {
    // A neutral name: some code under test looks for its own name in paths.
    std::string pattern = (std::filesystem::temp_directory_path() / "unit-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    // The canonical path: a temporary folder behind a link would make paths
    // that the code under test resolves differ from the test's own.
    path_ = std::filesystem::canonical(pattern);
  }
  ~TempDir() {
    std::error_code ec;
    // A test may have taken rights away; the folder goes all the same.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view leaf) const { return path_ / leaf; }
  std::string str(std::string_view rel = "") const {
    return rel.empty() ? path_.string() : (path_ / rel).string();
  }

 private:
  std::filesystem::path path_;
};

}  // namespace tovra::testing
