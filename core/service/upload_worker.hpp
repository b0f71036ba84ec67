// The upload worker: thread "upload" runs upload passes for as long as the engine lives,
// sending the `local` records to the times target for the configured club.
#pragma once

#include <memory>
#include <string>

#include "core/engine/engine.hpp"

namespace pelmar {

// The body of the thread "upload". `defaultTarget` is used when `apiUrl` is absent or empty.
void run_uploader(std::weak_ptr<Engine> engine);
void run_uploader(std::weak_ptr<Engine> engine, std::string defaultTarget);

}  // namespace pelmar
