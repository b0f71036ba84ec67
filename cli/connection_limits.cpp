/*
 * The budget is worked out first; caps whose sum exceeds it are then shrunk in proportion, down to
 * small minimums.
 */
#include "cli/connection_limits.hpp"

#include <algorithm>

#include "core/base/descriptors.hpp"

namespace pelmar {

size_t ConnectionLimits::most_held() const {
  return max_connections + max_pending_heads + max_incoming + 2 * max_queued_heads;
}

ConnectionLimits fit_to_descriptors(ConnectionLimits limits, size_t descriptors) {
  const size_t held = limits.most_held();
  if (held <= descriptors) return limits;
  // Multiplying before dividing keeps the ratio in whole numbers: the default caps hold 1856, so
  // 768 descriptors turn 256 connections into 256 * 768 / 1856 = 105.
  auto scaled = [&](size_t cap, size_t least) { return std::max(least, cap * descriptors / held); };
  limits.max_connections = scaled(limits.max_connections, 2);
  limits.reserved_connections = std::min(scaled(limits.reserved_connections, 1), limits.max_connections - 1);
  limits.max_pending_heads = scaled(limits.max_pending_heads, 1);
  limits.max_queued_heads = scaled(limits.max_queued_heads, 1);
  limits.max_incoming = scaled(limits.max_incoming, 1);
  return limits;
}

size_t descriptor_budget(const ConnectionLimits& limits) {
  if (limits.descriptors > 0) return limits.descriptors;
  const size_t soft = descriptor_limit();
  // With a soft limit of 0 the budget equals the caps' own sum, so fitting to it changes nothing.
  if (soft == 0) return limits.most_held();
  // A limit too small for the reserve still leaves the connections half of it.
  return soft > 2 * limits.descriptor_reserve ? soft - limits.descriptor_reserve : soft / 2;
}

}  // namespace pelmar
