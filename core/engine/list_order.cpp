/*
 * Orders lists of pointers, so sorting moves no record, and copies only the records finally
 * wanted.
 */
#include "core/engine/list_order.hpp"

namespace pelmar {

void sort_recent(RecordRefs& refs) {
  std::stable_sort(refs.begin(), refs.end(), [](const Record* a, const Record* b) {
    // Of two records with the same `acquired`, number 12 comes before 11.
    if (a->acquired != b->acquired) return a->acquired > b->acquired;
    return a->recordNum > b->recordNum;
  });
}

void sort_by_device_time(RecordRefs& refs) {
  std::stable_sort(refs.begin(), refs.end(),
                   [](const Record* a, const Record* b) { return a->microseconds > b->microseconds; });
}

std::vector<Record> take_records(RecordRefs refs, size_t n) {
  std::vector<Record> out;
  // Asking for 10 of 3 yields 3.
  const size_t count = std::min(n, refs.size());
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) out.push_back(*refs[i]);
  return out;
}

}  // namespace pelmar
