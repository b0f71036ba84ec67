#include "app/record_order.hpp"

namespace pelmar {

// The lists arrive in store order, so equal keys (index 0 on both sides) keep it.
void sort_recent(RecordRefs& refs) {
  std::stable_sort(refs.begin(), refs.end(), [](const Record* a, const Record* b) {
    return recent_before({a->acquired, a->recordNum, 0}, {b->acquired, b->recordNum, 0});
  });
}

void sort_by_device_time(RecordRefs& refs) {
  std::stable_sort(refs.begin(), refs.end(), [](const Record* a, const Record* b) {
    return time_before({a->microseconds, 0}, {b->microseconds, 0});
  });
}

std::vector<Record> take_records(RecordRefs refs, size_t n) {
  std::vector<Record> out;
  const size_t count = std::min(n, refs.size());
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) out.push_back(*refs[i]);
  return out;
}

}  // namespace pelmar
