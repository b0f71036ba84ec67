// The settings record and the change rule every setter follows.
#pragma once

#include <functional>

#include "core/engine/engine.hpp"

namespace pelmar {

Config clone_settings(const Config& config);
bool settings_equal(const Config& a, const Config& b);
// A deep copy of the current settings, taken under data_mu.
Config current_settings(Engine& engine);
// The change rule: under data_mu, copy, change, and save only when the copy differs.
// Returns whether the settings changed. A failed write is queued for the log, not returned.
bool change_settings(Engine& engine, const std::function<void(Config&)>& change);
// The same rule for a caller that already holds data_mu.
bool change_settings_locked(EngineData& data, const std::function<void(Config&)>& change);

}  // namespace pelmar
