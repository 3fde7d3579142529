#pragma once
// A register entry of a mapping built in code, its kind decoded from the type text as the
// configuration loader does. For tests of the register layout and of its users.
#include <cstdint>
#include <string>
#include <utility>

#include "config/mappings.hpp"

namespace kestor::test {

inline RegisterInfo EntryOf(std::string type, std::string value, double factor = 0, std::uint16_t len = 0) {
  RegisterInfo r;
  r.kind = KindOfType(type);
  r.type = std::move(type);
  r.value = std::move(value);
  r.factor = factor;
  r.len = len;
  return r;
}

}  // namespace kestor::test
