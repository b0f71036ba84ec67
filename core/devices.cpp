/*
 * Keeps the device table, the stored records and the per-timer poll state. Changes to devices and
 * records set a dirty flag beside the data; poll state sets none. Functions given EngineData or
 * PollState leave locking to the caller, while those given the Engine lock for themselves. A new
 * device is added under data_mu, and its log line and change notice follow once that lock is free.
 */
#include "core/devices.hpp"

#include <ctime>

#include <fmt/format.h>

namespace pelmar {

namespace {

int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  // Division truncates toward zero, so an inexact quotient of mixed signs is one too high: -1 /
  // 1000 gives 0, corrected to -1.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

void mark_heard(Engine& engine, uint32_t device) {
  int64_t now = engine.clock->now_ms();
  std::lock_guard lock(engine.poll_mu);
  engine.poll.heard[device] = now;
}

void discover_device(Engine& engine, uint32_t device, const std::string& via) {
  {
    std::lock_guard lock(engine.data_mu);
    // Check and insert share one hold of data_mu, so two threads hearing the same timer cannot
    // both add it.
    if (find_device(engine.data, device) != nullptr) return;
    Device fresh;
    fresh.deviceNum = device;
    upsert_device(engine.data, fresh);
  }
  engine.log().info(fmt::format("Discovered device #{} (via {})", device, via));
  notify_changed(engine);
}

void upsert_device(EngineData& data, const Device& device) {
  if (Device* existing = find_device(data, device.deviceNum)) {
    *existing = device;
  } else {
    data.devices.push_back(device);
  }
  data.devicesDirty = true;
}

Device clone_device(const Device& device) { return device; }

// The pointer aims into data.devices itself: use it under data_mu and not after the table has
// grown.
Device* find_device(EngineData& data, uint32_t device) {
  for (Device& d : data.devices) {
    if (d.deviceNum == device) return &d;
  }
  return nullptr;
}

void update_device_progress(EngineData& data, uint32_t device, uint32_t record, const std::string& time,
                            const Clock& clock) {
  Device* d = find_device(data, device);
  if (d == nullptr) return;
  d->lastRecord = record;
  d->lastTime = time;
  d->lastDay = utc_rfc3339_ms(clock.now_ms());
  data.devicesDirty = true;
}

void set_sync_result(EngineData& data, uint32_t device, const std::string& text, const Clock& clock) {
  Device* d = find_device(data, device);
  if (d == nullptr) return;
  d->syncTime = text;
  d->syncAt = clock.now_ms();
  data.devicesDirty = true;
}

bool store_record(EngineData& data, Record record) {
  // The key set decides: a record whose timer, time and bib are already known is refused before
  // the list or the dirty flag changes.
  if (!data.keys.insert(key_of(record)).second) return false;
  data.records.push_back(std::move(record));
  data.recordsDirty = true;
  return true;
}

std::optional<bool> set_caught_up(PollState& poll, uint32_t device, bool flag) {
  auto [it, inserted] = poll.caughtUp.try_emplace(device, flag);
  // None means the timer had no flag yet: calls with true, then false, return none, then true.
  if (inserted) return std::nullopt;
  bool previous = it->second;
  it->second = flag;
  return previous;
}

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
  // Raised at 1000, the warning holds through 90999 and ends at 91000.
  return clock.now_ms() - *raised < 90'000;
}

void notify_changed(Engine& engine) {
  engine.revision.fetch_add(1);
  std::lock_guard lock(engine.listener_mu);
  if (engine.listener && *engine.listener) (*engine.listener)(std::nullopt);
}

std::string utc_rfc3339_ms(int64_t ms) {
  int64_t secs = floor_div(ms, 1000);
  // For ms = -1, secs is -1 and millis 999, giving 1969-12-31T23:59:59.999Z.
  int millis = static_cast<int>(ms - secs * 1000);
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
}

}  // namespace pelmar
