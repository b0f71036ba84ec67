// The periodic update check: asks the manifest, downloads a newer package and keeps it for an
// install (install.hpp).
#pragma once

#include <memory>
#include <string>

#include "app/app.hpp"
#include "app/update/updater.hpp"

namespace pelmar {

struct AppState;

// One cycle: asks the manifest, downloads a newer version unless it is already pending, stores
// it in the update state and reports "downloading" and "ready" to the page. A failure is one
// WARN line "Couldn't check for updates: {}".
void run_update_cycle(App& app, const UpdateSettings& settings);

// The check's thread body: a cycle at once, then one every 21,600 s counted from the end of the
// previous one. Ends once the application is gone.
void update_check_loop(std::weak_ptr<App> app, UpdateSettings settings);

// Starts the loop on its own thread; set-up's last step.
void start_update_check(const std::shared_ptr<App>& app, UpdateSettings settings);

}  // namespace pelmar
