/*
 * Turns a timer's clock text and a local date into microseconds since the epoch. The date and time
 * are first added up as seconds as if they were UTC, and resolve_local then finds the instant at
 * which the local clock reads so. Pieces that do not parse count as 0, so a result always comes
 * back.
 */
#include "core/link/device_time.hpp"

#include <algorithm>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

#include "core/base/clock.hpp"
#include "core/base/text.hpp"

namespace pelmar {

namespace {

// Days from 1970-01-01 to the given proleptic Gregorian date.
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
  // Counts years from March, which puts the leap day last. 1970-01-01 becomes year 1969, era 4,
  // year 369 of the era and day 306: 4 * 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  // Division truncates towards zero, so negative years are shifted by 399 to round down.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// 0001-01-01T00:00:00 and 9999-12-31T23:59:59 as seconds from the epoch.
constexpr int64_t kMinLocalSeconds = -62135596800;
constexpr int64_t kMaxLocalSeconds = 253402300799;

int64_t utc_offset_at(int64_t unix_seconds) { return local_tm(unix_seconds).tm_gmtoff; }

// The instant whose local clock reads `local` (seconds counted as if UTC).
int64_t resolve_local(int64_t local) {
  // The offsets a day either side catch both sides of a nearby clock change.
  int64_t offsets[3] = {utc_offset_at(local - 86400), utc_offset_at(local), utc_offset_at(local + 86400)};
  std::optional<int64_t> best;
  for (int64_t off : offsets) {
    int64_t t = local - off;
    // An offset counts only if it is in force at the instant it yields. In a repeated hour two do,
    // and the earlier wins: 02:30, at +2 h and then +1 h, gives 00:30 UTC.
    if (utc_offset_at(t) == off && (!best || t < *best)) best = t;
  }
  return best ? *best : local;  // in a skipped hour: the clock time read as UTC
}

int64_t saturate(__int128 v) {
  if (v > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (v < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

}  // namespace

LocalDate local_date_of(int64_t us) {
  // Rounds down, so that -1 us belongs to the second before the epoch and not to second 0.
  int64_t secs = floor_div(us, 1'000'000);
  std::tm tm = local_tm(secs);
  return LocalDate{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday};
}

// "10:20:30.45" gives 37230 s into the day plus 450000 us. Hours above 23 are not refused but run
// on into the following day.
int64_t parse_device_time(std::string_view text, const LocalDate& date) {
  std::vector<std::string> pieces = split_fields(text, ':');
  std::string_view last = pieces.back();
  std::string_view seconds_text = last;
  std::string_view fraction_text;
  if (size_t dot = last.find('.'); dot != std::string_view::npos) {
    seconds_text = last.substr(0, dot);
    fraction_text = last.substr(dot + 1);
  }
  const int64_t hours = parse_number(pieces.front()).value_or(0);
  const int64_t minutes = pieces.size() > 1 ? parse_number(pieces[1]).value_or(0) : 0;
  const int64_t seconds = parse_number(seconds_text).value_or(0);

  int64_t fraction_us = 0;
  if (!fraction_text.empty()) {
    std::string padded(fraction_text);
    size_t len = utf8_length(padded);
    // Zeros on the right turn the digits into microseconds: "5" becomes "500000", half a second.
    if (len < 6) padded.append(6 - len, '0');
    fraction_us = parse_number(padded).value_or(0);
  }

  // 128-bit sums keep huge parsed numbers from overflowing before the clamp.
  const __int128 day_start = static_cast<__int128>(days_from_civil(date.year, date.month, date.day)) * 86400;
  __int128 local = day_start + static_cast<__int128>(hours) * 3600 + static_cast<__int128>(minutes) * 60 + seconds;
  // The clamp must come before the narrowing to 64 bits and the local time lookups.
  local = std::clamp<__int128>(local, kMinLocalSeconds, kMaxLocalSeconds);
  const int64_t instant = resolve_local(static_cast<int64_t>(local));
  return saturate(static_cast<__int128>(instant) * 1'000'000 + fraction_us);
}

}  // namespace pelmar
