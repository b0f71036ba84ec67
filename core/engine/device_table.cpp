/*
 * Looks timers up by a linear scan, changes them in place or appends them, and raises
 * `devicesDirty` with each change, which marks the table for saving. Only discover_device takes
 * data_mu itself.
 */
#include "core/engine/device_table.hpp"

#include <fmt/format.h>

#include "core/base/time_text.hpp"
#include "core/engine/change_notice.hpp"

namespace pelmar {

void discover_device(Engine& engine, uint32_t device, const std::string& via) {
  {
    // data_mu is not recursive, so the caller must not hold it; the block releases it before
    // logging and notifying.
    std::lock_guard lock(engine.data_mu);
    if (!add_device(engine.data, device)) return;
  }
  engine.log().info(fmt::format("Discovered device #{} (via {})", device, via));
  notify_changed(engine);
}

void upsert_device(EngineData& data, const Device& device) {
  if (Device* existing = find_device(data, device.deviceNum)) {
    *existing = device;
  } else {
    // Appending may reallocate the vector, so pointers obtained earlier from find_device must not
    // be used afterwards.
    data.devices.push_back(device);
  }
  data.devicesDirty = true;
}

bool add_device(EngineData& data, uint32_t device) {
  if (find_device(data, device) != nullptr) return false;
  Device fresh;
  fresh.deviceNum = device;
  upsert_device(data, fresh);
  return true;
}

Device clone_device(const Device& device) { return device; }

Device* find_device(EngineData& data, uint32_t device) {
  for (Device& d : data.devices) {
    if (d.deviceNum == device) return &d;
  }
  return nullptr;
}

void update_device_progress(EngineData& data, uint32_t device, uint32_t record, const std::string& time,
                            const Clock& clock) {
  Device* d = find_device(data, device);
  // An unknown timer is ignored here, not added.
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

}  // namespace pelmar
