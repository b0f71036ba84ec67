// The events the page receives: `log` for every log line after set-up, `changed` at most once
// per 100 ms after engine changes, and `update-status`.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "app/app.hpp"
#include "core/base/clock.hpp"
#include "core/base/types.hpp"

namespace pelmar {

// Appends {"at":…,"level":"info|success|warn|error","message":…}, compact.
void serialize_log_entry(const LogEntry& entry, std::string& out);

// The application's one Listener: an entry becomes the event `log`; a change notice only sets
// the dirty flag. It never logs, takes no engine lock and ignores emit errors.
std::shared_ptr<Listener> make_ui_listener(std::shared_ptr<EventEmitter> events,
                                           std::shared_ptr<std::atomic<bool>> ui_dirty);

// One period of the pump: swaps the flag with false and, when it was set, emits `changed`
// with a null payload. Returns whether it emitted.
bool pump_changes_once(EventEmitter& events, std::atomic<bool>& ui_dirty);

// Body of the thread "ui-events": every 100 ms one pump_changes_once. It runs for the rest of
// the program; it ends only once the application's emitter is gone.
void changed_pump(std::weak_ptr<EventEmitter> events, std::shared_ptr<std::atomic<bool>> ui_dirty,
                  std::shared_ptr<Clock> clock = system_clock());

// Stores a copy of the status for the command `update_status`, then emits `update-status`.
void set_update_status(App& app, const std::string& status_json);

}  // namespace pelmar
