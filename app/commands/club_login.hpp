// The club and the login: choosing the club, fetching its PIN, starting, cancelling and forgetting the login.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "app/commands/common.hpp"

namespace pelmar {

CommandResult cmd_set_club(App& app, const nlohmann::json& args);
// club_pin and login_start run as tasks: they wait on the service.
CommandResult cmd_club_pin(App& app, const nlohmann::json& args);
CommandResult cmd_login_start(App& app, const nlohmann::json& args);
CommandResult cmd_login_cancel(App& app, const nlohmann::json& args);
CommandResult cmd_login_forget(App& app, const nlohmann::json& args);

}  // namespace pelmar
