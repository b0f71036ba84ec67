/*
 * Turns what the engine reports into events for the page. Log entries are emitted directly from
 * the listener, while change notices only set a shared flag that changed_pump looks at after each
 * sleep, so a burst of changes becomes one event. The update status takes its own path, through
 * the application state.
 */
#include "app/events.hpp"

#include <chrono>

#include "app/app_state.hpp"
#include "app/json_out.hpp"

namespace pelmar {

void serialize_log_entry(const LogEntry& entry, std::string& out) {
  out += "{\"at\":";
  append_json_int(out, entry.at);
  out += ",\"level\":\"";
  // The level is written without escaping, so its name must not contain quotes or backslashes.
  out += level_name_lower(entry.level);
  out += "\",\"message\":";
  append_json_string(out, entry.message);
  out += '}';
}

std::shared_ptr<Listener> make_ui_listener(std::shared_ptr<EventEmitter> events,
                                           std::shared_ptr<std::atomic<bool>> ui_dirty) {
  return std::make_shared<Listener>([events = std::move(events), ui_dirty = std::move(ui_dirty)](
                                        std::optional<LogEntry> entry) {
    if (!entry) {
      ui_dirty->exchange(true);
      return;
    }
    try {
      std::string payload;
      serialize_log_entry(*entry, payload);
      (void)events->emit("log", payload);
    } catch (...) {
      // Dropped for the page only; the ring and the file have the line.
    }
  });
}

bool pump_changes_once(EventEmitter& events, std::atomic<bool>& ui_dirty) {
  // Reading and clearing are one atomic step, and come before the emit: a notice arriving during
  // the emit sets the flag again and is sent in the next round.
  if (!ui_dirty.exchange(false)) return false;
  try {
    (void)events.emit("changed", "null");
  } catch (...) {
  }
  return true;
}

void changed_pump(std::weak_ptr<EventEmitter> events, std::shared_ptr<std::atomic<bool>> ui_dirty,
                  std::shared_ptr<Clock> clock) {
  for (;;) {
    clock->sleep_for(std::chrono::milliseconds(100));
    // The emitter is locked only after the sleep, so this thread does not keep it alive while
    // waiting.
    auto emitter = events.lock();
    if (!emitter) return;
    pump_changes_once(*emitter, *ui_dirty);
  }
}

void set_update_status(App& app, const std::string& status_json) {
  std::string copy = status_json;
  if (auto state = app.state()) {
    std::lock_guard lock(state->update.mu);
    state->update.last_status = copy;
  }
  (void)app.emit("update-status", status_json);
}

}  // namespace pelmar
