// The records in memory, in order of arrival, and their duplicate guard.
#pragma once

#include "core/engine/engine.hpp"

namespace pelmar {

// Caller holds data_mu. Adds the record unless one with the same timer, time and bib is held
// already; returns whether it was added (and marks the records dirty then).
bool store_record(EngineData& data, Record record);

}  // namespace pelmar
