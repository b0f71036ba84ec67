// What the page reads and asks of the desktop: the log, the snapshot, build information, links and the clipboard.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "app/commands/common.hpp"

namespace pelmar {

CommandResult cmd_log(App& app, const nlohmann::json& args);
CommandResult cmd_logs(App& app, const nlohmann::json& args);
// Runs as a task.
CommandResult cmd_snapshot(App& app, const nlohmann::json& args);
CommandResult cmd_app_info(App& app, const nlohmann::json& args);
CommandResult cmd_open_url(App& app, const nlohmann::json& args);
CommandResult cmd_copy_text(App& app, const nlohmann::json& args);

// "only https links open from the app" unless the text starts with exactly "https://".
bool is_openable_link(const std::string& url);

}  // namespace pelmar
