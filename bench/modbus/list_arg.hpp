#pragma once
// Command-line lists of the Modbus benchmarks: "a,b,c".
#include <sstream>
#include <string>
#include <vector>

inline std::vector<std::string> Split(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream in(s);
  for (std::string item; std::getline(in, item, ',');) out.push_back(item);
  return out;
}
