// Running communication: start, stop, pause, resume and the clock sync request.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "app/commands/common.hpp"

namespace pelmar {

// start and stop run as tasks; the others answer at once.
CommandResult cmd_start(App& app, const nlohmann::json& args);
CommandResult cmd_stop(App& app, const nlohmann::json& args);
CommandResult cmd_pause(App& app, const nlohmann::json& args);
CommandResult cmd_resume(App& app, const nlohmann::json& args);
CommandResult cmd_request_sync(App& app, const nlohmann::json& args);

}  // namespace pelmar
