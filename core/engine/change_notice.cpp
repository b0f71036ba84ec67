/*
 * Swaps and calls the listener under listener_mu, so a replaced listener is no longer running once
 * set_listener returns.
 */
#include "core/engine/change_notice.hpp"

#include <utility>

namespace pelmar {

void set_listener(Engine& engine, std::shared_ptr<Listener> listener) {
  // Outlives the lock, so dropping the old listener happens after listener_mu is released.
  std::shared_ptr<Listener> old;
  {
    std::lock_guard lock(engine.listener_mu);
    old = std::exchange(engine.listener, std::move(listener));
  }
}

void notify_changed(Engine& engine) {
  engine.revision.fetch_add(1);
  std::lock_guard lock(engine.listener_mu);
  if (engine.listener && *engine.listener) (*engine.listener)(std::nullopt);
}

}  // namespace pelmar
