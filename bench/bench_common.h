// Timing shared by the one-process benchmarks, which print one figure a line
// ("<name> <value>") for their scripts to read.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>

#include "listing/digest.h"

namespace bench {

inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The best time of `repeats` calls of `run`, or -1 as soon as one answers false.
template <class Run>
double best_of(int repeats, Run run) {
  double best = 1e9;
  for (int i = 0; i < repeats; ++i) {
    auto start = std::chrono::steady_clock::now();
    bool ok = run();
    double s = seconds_since(start);
    if (!ok) return -1;
    if (s < best) best = s;
  }
  return best;
}

// Prints "<name> <seconds>" and "<name>_reads <count>", the count being the
// files the digest stage read since it stood at `reads_before`.
inline void print_timed(const char* name, double seconds, std::uint64_t reads_before) {
  std::printf("%s %.6f\n", name, seconds);
  std::printf("%s_reads %llu\n", name,
              static_cast<unsigned long long>(catalog::digest_files_read() - reads_before));
}

}  // namespace bench
