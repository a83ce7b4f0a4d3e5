#pragma once
// The figures every benchmark prints: medians over rounds and the RATIO line
// that bench/report.sh gathers into its table:
//   RATIO<TAB>bench/measure<TAB>median<TAB>min<TAB>max<TAB>goal<TAB>note

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace tovra::bench {

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// One line for the per-round ratios r of the measure bench/name.
inline void print_ratio(const char* bench, const char* name, const char* goal,
                        const std::vector<double>& r, const std::string& note) {
  std::printf("RATIO\t%s/%s\t%.3f\t%.3f\t%.3f\t%s\t%s\n", bench, name, median(r),
              *std::min_element(r.begin(), r.end()), *std::max_element(r.begin(), r.end()), goal,
              note.c_str());
}

}  // namespace tovra::bench
