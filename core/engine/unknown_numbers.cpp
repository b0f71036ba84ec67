/*
 * Walks the range once with a cursor that never goes back, skipping known numbers by binary
 * search, which is why the constructor sorts its copy.
 */
#include "core/engine/unknown_numbers.hpp"

#include <algorithm>
#include <utility>

namespace pelmar {

UnknownNumbers::UnknownNumbers(uint32_t first, uint32_t last, std::vector<uint32_t> known)
    : cursor_(first), last_(last), known_(std::move(known)) {
  std::sort(known_.begin(), known_.end());
}

std::optional<uint32_t> UnknownNumbers::next_unknown_number() {
  while (cursor_ <= last_) {
    // The cursor is 64 bits wide, so it can pass a `last` of 4294967295 and end the loop.
    auto n = static_cast<uint32_t>(cursor_++);
    if (!std::binary_search(known_.begin(), known_.end(), n)) return n;
  }
  return std::nullopt;
}

}  // namespace pelmar
