// What one upload sends: the records still to send, the timer's identifier at the service and
// the request body.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/engine/engine.hpp"

namespace pelmar {

// Caller holds data_mu: copies of every `local` record, in store order.
std::vector<Record> collect_pending_records(const EngineData& data);

// "{club hex digits, 20, padded}0002{device, 8 digits}" as 8-4-4-4-12.
std::string device_uuid(const std::string& clubUUID, uint32_t device);

// The compact request body for one batch of one device, keys in alphabetical order.
std::string upload_body(const Config& config, uint32_t device, const std::vector<Record>& batch, int64_t now_s);

}  // namespace pelmar
