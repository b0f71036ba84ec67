// What the engine does with every line the modem delivers: timer records, end-of-records
// answers, clock-sync confirmations, and battery and identity notices. Nothing here fails
// towards the caller: every outcome is a log line or silence.
#pragma once

#include <string_view>

#include "core/engine.hpp"

namespace pelmar {

// Called on the link's reader thread with one received line, CR LF included.
void handle_message(Engine& engine, std::string_view line);

}  // namespace pelmar
