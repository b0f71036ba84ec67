// What every command body shares: its answer type and the managed-state check.
//
// Each body takes the application handle and the call's arguments, reads what it needs by the
// dispatcher's rules, and returns its answer: JSON text on success, the error text on failure.
// The dispatcher decides which thread runs them.
#pragma once

#include <memory>
#include <string>

#include "app/app.hpp"
#include "app/app_state.hpp"
#include "core/base/result.hpp"

namespace pelmar {

using CommandResult = Result<std::string>;

// The managed state, or the unmanaged-state error for the command.
Result<std::shared_ptr<AppState>> require_state(const App& app, const std::string& command);

}  // namespace pelmar
