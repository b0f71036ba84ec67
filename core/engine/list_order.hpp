// Orderings of the record and timer lists the snapshot shows, and copying out the first few.
// The snapshot builds its reference lists in store order, so every tie keeps store order.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include "core/base/types.hpp"

namespace pelmar {

using RecordRefs = std::vector<const Record*>;

// Newest first: `acquired` descending, then `recordNum` descending; stable.
void sort_recent(RecordRefs& refs);
// `microseconds` descending; stable.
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
