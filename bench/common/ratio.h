#pragma once
// The figures every benchmark prints: medians over rounds and the RATIO line
// that bench/report.sh gathers into its table:
//   RATIO<TAB>bench/measure<TAB>median<TAB>min<TAB>max<TAB>goal<TAB>note

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "common/text.h"

namespace tovra::bench {

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// One line for the per-round ratios r of the measure bench/name. Its numbers
// are read by a script: the benchmarks that run GTK have the user's
// LC_NUMERIC, which printf follows.
inline void print_ratio(const char* bench, const char* name, const char* goal,
                        const std::vector<double>& r, const std::string& note) {
  std::printf(
      "RATIO\t%s/%s\t%s\t%s\t%s\t%s\t%s\n", bench, name, text::fixed_decimal(median(r), 3).c_str(),
      text::fixed_decimal(*std::min_element(r.begin(), r.end()), 3).c_str(),
      text::fixed_decimal(*std::max_element(r.begin(), r.end()), 3).c_str(), goal, note.c_str());
}

}  // namespace tovra::bench
