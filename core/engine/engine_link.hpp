// Opening a link for the engine: the reader thread hands every received line to handle_message
// through a weak engine reference, so an open port never keeps the engine alive.
#pragma once

#include <memory>
#include <string>

#include "core/engine/engine.hpp"
#include "core/link/link.hpp"

namespace pelmar {

Result<std::shared_ptr<Link>, IoError> open_engine_link(const std::shared_ptr<Engine>& engine,
                                                        const std::string& path);

}  // namespace pelmar
