// The save thread "flush": writes the stores the engine has changed, through the store writer.
// (The engine's shut-down, shutdown_engine, is in control.hpp.)
#pragma once

#include <memory>

#include "core/engine/engine.hpp"

namespace pelmar {

// Every second: saves dirty stores and logs queued errors; ends when the engine is gone or closing.
void persist_loop(std::weak_ptr<Engine> engine);

}  // namespace pelmar
