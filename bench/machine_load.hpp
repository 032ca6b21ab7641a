#pragma once
// The machine's load average over the last minute, which the benchmarks
// print beside their figures (other work on the machine moves them).
#include <cstdio>

namespace qarn::bench {

inline double load_average() {
  double l = 0;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &l) != 1) l = 0;
    std::fclose(f);
  }
  return l;
}

}  // namespace qarn::bench
