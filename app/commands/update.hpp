// The program's own updates: the last check's status and installing the update found.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "app/commands/common.hpp"

namespace pelmar {

CommandResult cmd_update_status(App& app, const nlohmann::json& args);
// Runs as a task.
CommandResult cmd_install_update(App& app, const nlohmann::json& args);

}  // namespace pelmar
