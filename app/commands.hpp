// The command bodies behind the dispatcher. Each takes the application handle and the call's
// arguments, reads what it needs by the dispatcher's rules, and returns its answer: JSON text on
// success, the error text on failure. The dispatcher decides which thread runs them.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "app/app.hpp"
#include "app/app_state.hpp"
#include "core/base/result.hpp"

namespace pelmar {

using CommandResult = Result<std::string>;

// The managed state, or the unmanaged-state error for the command.
Result<std::shared_ptr<AppState>> require_state(const App& app, const std::string& command);

// Inline commands of the dispatcher.
CommandResult cmd_log(App& app, const nlohmann::json& args);
CommandResult cmd_logs(App& app, const nlohmann::json& args);
CommandResult cmd_resume(App& app, const nlohmann::json& args);
CommandResult cmd_request_sync(App& app, const nlohmann::json& args);
CommandResult cmd_set_max_devices(App& app, const nlohmann::json& args);
CommandResult cmd_set_theme(App& app, const nlohmann::json& args);
CommandResult cmd_set_always_on_top(App& app, const nlohmann::json& args);
CommandResult cmd_update_status(App& app, const nlohmann::json& args);
CommandResult cmd_snapshot(App& app, const nlohmann::json& args);

// Small commands.
CommandResult cmd_app_info(App& app, const nlohmann::json& args);
CommandResult cmd_pause(App& app, const nlohmann::json& args);
CommandResult cmd_set_host(App& app, const nlohmann::json& args);
CommandResult cmd_set_club(App& app, const nlohmann::json& args);
CommandResult cmd_login_cancel(App& app, const nlohmann::json& args);
CommandResult cmd_login_forget(App& app, const nlohmann::json& args);
CommandResult cmd_open_url(App& app, const nlohmann::json& args);
CommandResult cmd_copy_text(App& app, const nlohmann::json& args);

// Service commands (asynchronous).
CommandResult cmd_club_pin(App& app, const nlohmann::json& args);
CommandResult cmd_login_start(App& app, const nlohmann::json& args);
CommandResult cmd_install_update(App& app, const nlohmann::json& args);

// Start and stop, ports, modem (asynchronous).
CommandResult cmd_start(App& app, const nlohmann::json& args);
CommandResult cmd_stop(App& app, const nlohmann::json& args);
CommandResult cmd_set_port(App& app, const nlohmann::json& args);
CommandResult cmd_list_ports(App& app, const nlohmann::json& args);
CommandResult cmd_read_modem_network(App& app, const nlohmann::json& args);
CommandResult cmd_program_modem_network(App& app, const nlohmann::json& args);

// The times target as set_host stores it: trimmed, trailing "/" removed, "http://" put in
// front unless it starts with http:// or https:// in any letter case.
std::string normalize_times_target(const std::string& url);

// "only https links open from the app" unless the text starts with exactly "https://".
bool is_openable_link(const std::string& url);

// The blocking work of the port and modem commands.
Status engine_select_port(const std::shared_ptr<Engine>& engine, const std::optional<std::string>& path, bool manual);
Result<uint32_t> engine_read_network(const std::shared_ptr<Engine>& engine);
Status engine_program_network(const std::shared_ptr<Engine>& engine, uint32_t network);

}  // namespace pelmar
