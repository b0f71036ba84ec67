// The upload worker: thread "upload" sends the `local` records to the times target for the
// configured club, in batches per timer, with back-off, and prunes yesterday's synced records.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/engine.hpp"

namespace pelmar {

// The body of the thread "upload". `defaultTarget` is used when `apiUrl` is absent or empty.
void run_uploader(std::weak_ptr<Engine> engine);
void run_uploader(std::weak_ptr<Engine> engine, std::string defaultTarget);

// Marks a pass as begun unless the engine is closing (false then: the worker ends). The flag is
// read under upload_mu, so a shut-down that has set it either waits for this pass or sees none.
bool begin_upload_pass(Engine& engine);
void end_upload_pass(Engine& engine);
// Waits until no pass runs, at most `bound` on the engine clock's monotonic time. Returns
// whether a pass was running when called.
bool wait_for_upload_pass(Engine& engine, std::chrono::milliseconds bound);

// Caller holds data_mu: copies of every `local` record, in store order.
std::vector<Record> collect_pending_records(const EngineData& data);

// "{club hex digits, 20, padded}0002{device, 8 digits}" as 8-4-4-4-12.
std::string device_uuid(const std::string& clubUUID, uint32_t device);

// The compact request body for one batch of one device, keys in alphabetical order.
std::string upload_body(const Config& config, uint32_t device, const std::vector<Record>& batch, int64_t now_s);

// Records synced before this instant are pruned: today's local midnight in microseconds, the
// earlier one when midnight occurs twice, 0 when it does not occur today.
int64_t prune_cutoff_us(int64_t now_us);

}  // namespace pelmar
