/*
 * Inserts the record's key first and lets that insert decide, so a duplicate leaves the list and
 * the dirty flag untouched.
 */
#include "core/engine/record_table.hpp"

#include <utility>

namespace pelmar {

bool store_record(EngineData& data, Record record) {
  if (!data.keys.insert(key_of(record)).second) return false;
  data.records.push_back(std::move(record));
  data.recordsDirty = true;
  return true;
}

}  // namespace pelmar
