/*
 * Formats an epoch instant by flooring it to whole seconds for gmtime_r, so the millisecond
 * remainder stays within 0..999 even before 1970.
 */
#include "core/base/time_text.hpp"

#include <ctime>

#include <fmt/format.h>

#include "core/base/clock.hpp"

namespace pelmar {

std::string utc_rfc3339_ms(int64_t ms) {
  int64_t secs = floor_div(ms, 1000);
  int millis = static_cast<int>(ms - secs * 1000);
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
}

}  // namespace pelmar
