// The device table: the timers in order of first appearance and how far each has sent its
// records. Callers hold data_mu unless said otherwise.
#pragma once

#include <cstdint>
#include <string>

#include "core/engine/engine.hpp"

namespace pelmar {

// Adds a timer seen for the first time; logs "Discovered device #{} (via {})" and notifies.
void discover_device(Engine& engine, uint32_t device, const std::string& via);

// Callers hold data_mu for these.
void upsert_device(EngineData& data, const Device& device);
// Adds the timer, with nothing known of it yet, unless it is in the table; whether it was added.
bool add_device(EngineData& data, uint32_t device);
Device clone_device(const Device& device);
Device* find_device(EngineData& data, uint32_t device);
void update_device_progress(EngineData& data, uint32_t device, uint32_t record, const std::string& time,
                            const Clock& clock);
void set_sync_result(EngineData& data, uint32_t device, const std::string& text, const Clock& clock);

}  // namespace pelmar
