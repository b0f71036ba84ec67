// Set-up: turns a freshly built application handle into the running application. Decides on
// simulation, finds the data directory, loads the stores, builds the engine, starts the
// background threads, connects the core to the page and places the AppState.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app/app.hpp"
#include "app/update/updater.hpp"
#include "core/base/clock.hpp"
#include "core/base/result.hpp"
#include "core/service/service.hpp"

namespace pelmar {

inline constexpr const char* kSimulationWarning =
    "Simulated modem (PELMAR_SIMULATE=1): no real Pelmars are being polled";

// What set-up reads of the process's environment, and the seams tests replace.
struct SetupOptions {
  std::optional<std::string> simulate;       // PELMAR_SIMULATE
  std::optional<std::string> xdg_data_home;  // XDG_DATA_HOME
  std::optional<std::string> home;           // HOME, or the password database's home directory
  std::shared_ptr<Clock> clock = system_clock();      // the engine's clock
  std::shared_ptr<Clock> sim_clock = system_clock();  // the simulated timers' clock
  ServiceConfig service = default_service_config();
  // The periodic update check; none: no check and nothing to install (pelmar-cli, tests).
  std::optional<UpdateSettings> updates;

  // The update settings are the build's; no environment variable changes them.
  static SetupOptions from_environment();
};

// Runs the set-up steps in order. On success the AppState is in `app`'s managed state and the
// periodic update check runs when the options ask for it.
Status setup(const std::shared_ptr<App>& app, const SetupOptions& options);

}  // namespace pelmar
