// The operator's club choice and what it does to the times already stored.
#pragma once

#include <optional>
#include <string>

#include "core/base/result.hpp"
#include "core/engine/engine.hpp"

namespace pelmar {

// Applies a club choice. `times`: "resend" sends every stored time again to the new club,
// "new" marks the unsent ones skipped, anything else cancels a change that would touch stored
// times. Bumps the engine's club generation so an upload in flight for the old club is dropped.
Status change_club(Engine& engine, const std::string& uuid, const std::optional<std::string>& name,
                   const std::string& pin, const std::optional<std::string>& times);

}  // namespace pelmar
