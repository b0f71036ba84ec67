// What the engine knows of each timer while it runs, in memory only: when it was last heard,
// whether it has caught up, its re-stamp window after a clock sync and its battery warnings.
#pragma once

#include <cstdint>
#include <optional>

#include "core/engine/engine.hpp"

namespace pelmar {

// Takes poll_mu: heard[device] = now.
void mark_heard(Engine& engine, uint32_t device);

// Callers hold poll_mu for these.
std::optional<bool> set_caught_up(PollState& poll, uint32_t device, bool flag);
std::optional<RestampWindow> take_restamp_window(PollState& poll, uint32_t device);
void raise_battery_warning(PollState& poll, uint32_t device, bool aux, const Clock& clock);
bool battery_warning_active(const PollState& poll, uint32_t device, bool aux, const Clock& clock);

}  // namespace pelmar
