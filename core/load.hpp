// Loading the three stores at start-up, setting aside what cannot be read.
#pragma once

#include <filesystem>

#include "core/clock.hpp"
#include "core/engine.hpp"
#include "core/result.hpp"

namespace pelmar {

Result<EngineData> load_state(const std::filesystem::path& dataDir, const Clock& clock = *system_clock());

}  // namespace pelmar
