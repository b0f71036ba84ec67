// The timer numbers the poll loop has not heard from yet, handed out one per cycle.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace pelmar {

// The timer numbers first..last (both included), ascending, that are not in `known`;
// next_unknown_number() gives one at a time and none when the range is used up.
class UnknownNumbers {
 public:
  UnknownNumbers(uint32_t first, uint32_t last, std::vector<uint32_t> known);
  std::optional<uint32_t> next_unknown_number();

 private:
  uint64_t cursor_;
  uint64_t last_;
  std::vector<uint32_t> known_;
};

}  // namespace pelmar
