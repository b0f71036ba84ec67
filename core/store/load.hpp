// Loading the three stores at start-up, setting aside what cannot be read.
#pragma once

#include <filesystem>

#include "core/base/clock.hpp"
#include "core/base/result.hpp"
#include "core/store/stored_data.hpp"

namespace pelmar {

Result<EngineData> load_state(const std::filesystem::path& dataDir, const Clock& clock = *system_clock());

}  // namespace pelmar
