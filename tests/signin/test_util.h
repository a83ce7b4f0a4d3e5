/*
 * Supplies whole-file reading and writing in binary mode, and a guard that records environment
 * variables when constructed and puts them back when destroyed.
 */
#pragma once
// Small helpers of the sign-in tests: a throwaway folder, file contents,
// environment variables restored at the end of a test.

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

namespace tovra::signin::testing {

using TempDir = tovra::testing::TempDir;

// A file that cannot be opened gives nullopt while an empty one gives "", so callers can poll for
// a file that does not exist yet.
inline std::optional<std::string> read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const std::filesystem::path& p, const std::string& content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

class EnvGuard {
 public:
  EnvGuard(std::initializer_list<const char*> names) {
    for (const char* n : names) {
      const char* v = std::getenv(n);
      // An unset variable is kept as nullopt, apart from one set to "", so that the destructor
      // removes it again instead of leaving it empty.
      saved_.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
    }
  }
  ~EnvGuard() {
    for (auto& [n, v] : saved_) {
      if (v) ::setenv(n.c_str(), v->c_str(), 1);
      else ::unsetenv(n.c_str());
    }
  }
  static void set(const char* name, const char* value) {
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace tovra::signin::testing
