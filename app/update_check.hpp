// The periodic update check and the two ways a downloaded update gets installed: on the
// operator's request (the command install_update) and when the program exits.
#pragma once

#include <memory>
#include <string>

#include "app/app.hpp"
#include "app/update_client.hpp"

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

// Whether the update may be installed: it must pass the download's checks again (signature,
// signed platform and version, newer than this program, an x86-64 program) and this program's
// file must be known. Both installs check it once: the one on request before the
// engine is shut down, the one at exit before it writes.
Status verify_update(const AppState& state, const PendingUpdate& update);

// For the exit handler, after the engine is shut down: takes the pending update out and, when
// it verifies, installs it. Failures are dropped without a message; nothing restarts. Returns
// whether an update was installed.
bool install_pending_update_at_exit(AppState& state);

}  // namespace pelmar
