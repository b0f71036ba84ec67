// The serial port and the modem: choosing and listing ports, reading and programming the network.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "app/commands/common.hpp"

namespace pelmar {

// All four run as tasks.
CommandResult cmd_set_port(App& app, const nlohmann::json& args);
CommandResult cmd_list_ports(App& app, const nlohmann::json& args);
CommandResult cmd_read_modem_network(App& app, const nlohmann::json& args);
CommandResult cmd_program_modem_network(App& app, const nlohmann::json& args);

// The blocking work of the port and modem commands.
Status engine_select_port(const std::shared_ptr<Engine>& engine, const std::optional<std::string>& path, bool manual);
Result<uint32_t> engine_read_network(const std::shared_ptr<Engine>& engine);
Status engine_program_network(const std::shared_ptr<Engine>& engine, uint32_t network);

}  // namespace pelmar
