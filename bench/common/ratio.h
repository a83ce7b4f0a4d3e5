#pragma once
// The figures every benchmark prints: medians over rounds and the RATIO line
// that bench/report.sh gathers into its table:
//   RATIO<TAB>bench/measure<TAB>median<TAB>min<TAB>max<TAB>goal<TAB>note

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <string>
#include <system_error>
#include <vector>

namespace tovra::bench {

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// v with digits after a '.', for the scripts that read these lines: the
// benchmarks that run GTK have the user's LC_NUMERIC, which printf follows.
inline std::string fixed(double v, int digits) {
  char buf[400];  // the longest double written in full, and its digits
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, digits);
  return r.ec == std::errc() ? std::string(buf, r.ptr) : "nan";
}

// One line for the per-round ratios r of the measure bench/name.
inline void print_ratio(const char* bench, const char* name, const char* goal,
                        const std::vector<double>& r, const std::string& note) {
  std::printf("RATIO\t%s/%s\t%s\t%s\t%s\t%s\t%s\n", bench, name, fixed(median(r), 3).c_str(),
              fixed(*std::min_element(r.begin(), r.end()), 3).c_str(),
              fixed(*std::max_element(r.begin(), r.end()), 3).c_str(), goal, note.c_str());
}

}  // namespace tovra::bench
