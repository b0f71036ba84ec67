/*
 * Gives the program's threads one managed state and one task pool, each behind its own mutex. The
 * state is placed once, while the pool is built on demand. Callers get the state as a shared
 * pointer, so it stays alive after the lock is released.
 */
#include "app/app.hpp"

#include "app/app_state.hpp"
#include "app/runtime.hpp"
#include "core/base/types.hpp"

namespace pelmar {

shell::Theme window_theme(std::string_view setting) {
  if (setting == "light") return shell::Theme::Light;
  if (setting == "system") return shell::Theme::System;
  return shell::Theme::Dark;
}

std::string_view theme_setting(shell::Theme theme) {
  switch (theme) {
    case shell::Theme::Light: return "light";
    case shell::Theme::System: return "system";
    case shell::Theme::Dark: break;
  }
  return "dark";
}

App::App(std::shared_ptr<EventEmitter> events, std::shared_ptr<Desktop> desktop)
    : events_(std::move(events)), desktop_(std::move(desktop)), version_(kAppVersion) {}

// Defined here because unique_ptr needs the complete TaskPool, which the header only declares, to
// delete it.
App::~App() = default;

Status App::emit(const std::string& event, const std::string& payload_json) const {
  if (!events_) return fail("no windows");
  return events_->emit(event, payload_json);
}

std::shared_ptr<AppState> App::state() const {
  std::lock_guard lock(state_mu_);
  return state_;
}

bool App::manage(std::shared_ptr<AppState> state) {
  std::lock_guard lock(state_mu_);
  if (state_) return false;
  state_ = std::move(state);
  return true;
}

TaskPool& App::runtime() {
  std::lock_guard lock(runtime_mu_);
  // Tested under the lock, so simultaneous first calls can't build two pools.
  if (!runtime_) runtime_ = std::make_unique<TaskPool>();
  return *runtime_;
}

}  // namespace pelmar
