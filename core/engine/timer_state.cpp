/*
 * Keeps the per-timer entries of PollState, which come into being on first use. Only mark_heard
 * locks for itself; the others work on a state the caller has locked.
 */
#include "core/engine/timer_state.hpp"

namespace pelmar {

void mark_heard(Engine& engine, uint32_t device) {
  int64_t now = engine.clock->now_ms();
  std::lock_guard lock(engine.poll_mu);
  engine.poll.heard[device] = now;
}

// Returns the flag's previous value, or none on the first report, so a caller can tell news from
// repetition: true, then false, returns none, then true.
std::optional<bool> set_caught_up(PollState& poll, uint32_t device, bool flag) {
  auto [it, inserted] = poll.caughtUp.try_emplace(device, flag);
  if (inserted) return std::nullopt;
  bool previous = it->second;
  it->second = flag;
  return previous;
}

// A window can be taken once: it is removed here, and its expiry is left to the caller to check.
std::optional<RestampWindow> take_restamp_window(PollState& poll, uint32_t device) {
  auto it = poll.restamp.find(device);
  if (it == poll.restamp.end()) return std::nullopt;
  RestampWindow window = it->second;
  poll.restamp.erase(it);
  return window;
}

void raise_battery_warning(PollState& poll, uint32_t device, bool aux, const Clock& clock) {
  BatteryState& state = poll.battery[device];
  (aux ? state.aux : state.main) = clock.now_ms();
}

bool battery_warning_active(const PollState& poll, uint32_t device, bool aux, const Clock& clock) {
  auto it = poll.battery.find(device);
  if (it == poll.battery.end()) return false;
  const std::optional<int64_t>& raised = aux ? it->second.aux : it->second.main;
  if (!raised) return false;
  // The same limit as the poll loop's expiry: active at 89,999 ms, over at 90,000.
  return clock.now_ms() - *raised < 90'000;
}

}  // namespace pelmar
