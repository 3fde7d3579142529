#pragma once
// The machine's load average (1 and 5 minutes), printed beside every figure: the benchmarks run on
// shared machines, and their timings mean little without it.
#include <fstream>
#include <string>

inline std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five;
  in >> one >> five;
  return one + " " + five;
}
