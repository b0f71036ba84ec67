// The application's managed state: set-up builds it once, places it in the application handle,
// and every command body and application thread finds the engine and the login through it.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/app.hpp"
#include "app/update/updater.hpp"
#include "core/engine/engine.hpp"
#include "core/service/auth.hpp"
#include "core/service/service.hpp"

namespace pelmar {

struct SimState;

// The update check's two slots, behind one mutex taken only to read, take or replace a slot.
struct UpdateState {
  std::mutex mu;
  std::optional<PendingUpdate> pending;
  std::optional<std::string> last_status;  // JSON text of the last UpdateStatus
};

// Parts are released in declaration order.
struct AppState {
  std::shared_ptr<Engine> engine;
  std::shared_ptr<SimState> simulator;  // present exactly in simulation
  std::shared_ptr<AuthState> auth = std::make_shared<AuthState>();  // pending login and tokens
  UpdateState update;
  // The updater's settings; none when this program checks for no updates (pelmar-cli).
  std::shared_ptr<const UpdateSettings> updater;
  // Where the timing service lives (the build's addresses; tests point them at loopback).
  ServiceConfig service = default_service_config();
};

}  // namespace pelmar
