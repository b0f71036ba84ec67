// The engine's change listener: told of every new log line and of every change of engine state.
#pragma once

#include <memory>

#include "core/engine/engine.hpp"

namespace pelmar {

// Installs the engine's change listener (replacing an earlier one).
void set_listener(Engine& engine, std::shared_ptr<Listener> listener);

// Adds 1 to the revision, then calls the listener (if any) with no entry under listener_mu.
void notify_changed(Engine& engine);

}  // namespace pelmar
