// The timers' times of day ("h:mm:ss.fraction") read as instants on a local calendar date.
#pragma once

#include <cstdint>
#include <string_view>

namespace pelmar {

// A local calendar date.
struct LocalDate {
  int year = 1970;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
};

// The local calendar date of an instant (microseconds since the Unix epoch).
LocalDate local_date_of(int64_t us);

// A timer's time of day "h:mm:ss.fraction" on the given local date, as microseconds since the
// Unix epoch. Missing or unreadable parts count as 0; a sum beyond the day carries into the
// following dates. The repeated hour when daylight-saving time ends resolves to the earlier
// instant, the skipped hour when it begins is read as UTC. Date-times outside the years 1 to
// 9999 saturate at those bounds, and the result saturates at the 64-bit range.
int64_t parse_device_time(std::string_view text, const LocalDate& date);

}  // namespace pelmar
