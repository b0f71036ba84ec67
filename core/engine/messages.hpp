// What the engine does with every line the modem delivers: timer records, end-of-records
// answers, clock-sync confirmations, and battery and identity notices. Nothing here fails
// towards the caller: every outcome is a log line or silence.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/engine/engine.hpp"

namespace pelmar {

// Called on the link's reader thread with one received line, CR LF included.
void handle_message(Engine& engine, std::string_view line);

// Called by the poll loop just before it asks a timer for its records: starts that timer's
// answer and returns the record number to ask from. That is the last record held (which the
// timer repeats first), 1 when none is held, or the first number of a gap seen in the previous
// answer.
uint32_t begin_answer(Engine& engine, uint32_t device);

}  // namespace pelmar
