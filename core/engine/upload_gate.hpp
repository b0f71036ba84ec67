// The gate between the upload worker's passes and the shut-down: a pass begins only while the
// engine is not closing, and the shut-down can wait for the pass in flight, so that what the
// service accepted is saved as synced.
#pragma once

#include <chrono>

#include "core/engine/engine.hpp"

namespace pelmar {

// Marks a pass as begun unless the engine is closing (false then: the worker ends). The flag is
// read under upload_mu, so a shut-down that has set it either waits for this pass or sees none.
bool begin_upload_pass(Engine& engine);
void end_upload_pass(Engine& engine);
// Waits until no pass runs, at most `bound` on the engine clock's monotonic time. Whether one
// was running says nothing of what an ended pass left unsaved: the caller saves after it anyway.
void wait_for_upload_pass(Engine& engine, std::chrono::milliseconds bound);

}  // namespace pelmar
