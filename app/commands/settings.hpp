// The operator's settings: the device count, the theme, always on top and the times target.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "app/commands/common.hpp"

namespace pelmar {

CommandResult cmd_set_max_devices(App& app, const nlohmann::json& args);
CommandResult cmd_set_theme(App& app, const nlohmann::json& args);
CommandResult cmd_set_always_on_top(App& app, const nlohmann::json& args);
CommandResult cmd_set_host(App& app, const nlohmann::json& args);

// The times target as set_host stores it: trimmed, trailing "/" removed, "http://" put in
// front unless it starts with http:// or https:// in any letter case.
std::string normalize_times_target(const std::string& url);

}  // namespace pelmar
