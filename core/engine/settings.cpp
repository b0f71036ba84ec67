/*
 * Every change is made on a copy, compared with the settings in force and stored only when it
 * differs, so a setter that changes nothing causes no save.
 */
#include "core/engine/settings.hpp"

#include "core/store/store_writer.hpp"

namespace pelmar {

Config clone_settings(const Config& config) { return config; }

bool settings_equal(const Config& a, const Config& b) { return a == b; }

Config current_settings(Engine& engine) {
  std::lock_guard lock(engine.data_mu);
  return clone_settings(engine.data.config);
}

bool change_settings(Engine& engine, const std::function<void(Config&)>& change) {
  std::lock_guard lock(engine.data_mu);
  return change_settings_locked(engine.data, change);
}

// `change` runs with data_mu held, so it should touch only the copy it is given. If it throws, the
// settings in force stay as they were.
bool change_settings_locked(EngineData& data, const std::function<void(Config&)>& change) {
  Config next = clone_settings(data.config);
  change(next);
  if (settings_equal(next, data.config)) return false;
  save_settings(data, std::move(next));
  return true;
}

}  // namespace pelmar
