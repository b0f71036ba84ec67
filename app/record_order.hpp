// The orders of the record and timer lists the snapshot shows, and copying out the first few.
// The snapshot builds its reference lists in store order, so every tie keeps store order.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/base/types.hpp"

namespace pelmar {

using RecordRefs = std::vector<const Record*>;

// A record's place in the newest-first list: `acquired` descending, then `recordNum`
// descending, then store order (`index`). With the index the order is total, so picking the
// first n with a selection gives exactly the first n of the stable sort.
struct RecentKey {
  int64_t acquired;
  uint32_t recordNum;
  uint32_t index;
};

inline bool recent_before(const RecentKey& a, const RecentKey& b) {
  if (a.acquired != b.acquired) return a.acquired > b.acquired;
  if (a.recordNum != b.recordNum) return a.recordNum > b.recordNum;
  return a.index < b.index;
}

// A record's place in the open timer's list: `microseconds` descending, then store order.
struct TimeKey {
  int64_t microseconds;
  uint32_t index;
};

inline bool time_before(const TimeKey& a, const TimeKey& b) {
  if (a.microseconds != b.microseconds) return a.microseconds > b.microseconds;
  return a.index < b.index;
}

// Newest first, by `recent_before`; stable.
void sort_recent(RecordRefs& refs);
// Latest time of day first, by `time_before`; stable.
void sort_by_device_time(RecordRefs& refs);
// Copies of the first n referenced records, in list order (all of them when there are fewer).
std::vector<Record> take_records(RecordRefs refs, size_t n);

// `deviceNum` ascending (numeric); stable. Works on any view type with a `deviceNum` member.
template <class View>
void sort_device_views(std::vector<View>& views) {
  std::stable_sort(views.begin(), views.end(),
                   [](const View& a, const View& b) { return a.deviceNum < b.deviceNum; });
}

}  // namespace pelmar
