#pragma once
// Recording stand-ins of programs write one record per run: each argument
// followed by a NUL byte, the record ended by a line feed. This reads such a
// log back; a record still being written at the end is left out.

#include <string>
#include <string_view>
#include <vector>

namespace tovra::testing {

inline std::vector<std::vector<std::string>> parse_argv_log(std::string_view log) {
  std::vector<std::vector<std::string>> out;
  std::vector<std::string> current;
  std::size_t i = 0;
  while (i < log.size()) {
    if (log[i] == '\n') {
      out.push_back(std::move(current));
      current.clear();
      ++i;
      continue;
    }
    const auto nul = log.find('\0', i);
    if (nul == std::string_view::npos) break;
    current.emplace_back(log.substr(i, nul - i));
    i = nul + 1;
  }
  return out;
}

}  // namespace tovra::testing
