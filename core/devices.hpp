// The device table, the record store with its duplicate guard, the per-timer runtime maps and
// the change notice.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/engine.hpp"

namespace pelmar {

// Under poll_mu: heard[device] = now.
void mark_heard(Engine& engine, uint32_t device);
// Adds a timer seen for the first time; logs "Discovered device #{} (via {})" and notifies.
void discover_device(Engine& engine, uint32_t device, const std::string& via);

// Callers hold data_mu for these.
void upsert_device(EngineData& data, const Device& device);
Device clone_device(const Device& device);
Device* find_device(EngineData& data, uint32_t device);
void update_device_progress(EngineData& data, uint32_t device, uint32_t record, const std::string& time,
                            const Clock& clock);
void set_sync_result(EngineData& data, uint32_t device, const std::string& text, const Clock& clock);
bool store_record(EngineData& data, Record record);

// Callers hold poll_mu for these.
std::optional<bool> set_caught_up(PollState& poll, uint32_t device, bool flag);
std::optional<RestampWindow> take_restamp_window(PollState& poll, uint32_t device);
void raise_battery_warning(PollState& poll, uint32_t device, bool aux, const Clock& clock);
bool battery_warning_active(const PollState& poll, uint32_t device, bool aux, const Clock& clock);

// Adds 1 to the revision, then calls the listener (if any) with no entry under listener_mu.
void notify_changed(Engine& engine);

// The current UTC time as RFC 3339 with three fractional digits and "Z".
std::string utc_rfc3339_ms(int64_t ms);

}  // namespace pelmar
