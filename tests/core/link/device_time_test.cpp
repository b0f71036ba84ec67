#include "core/link/device_time.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

#include "core/support/scoped_tz.hpp"

namespace pelmar {
namespace {

int64_t utc_us(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return static_cast<int64_t>(timegm(&tm)) * 1'000'000;
}

TEST(FrameTest, DeviceTimeOnALocalDate) {
  testing::ScopedTz zone("Europe/Tallinn");  // UTC+3 in summer, +2 in winter
  const LocalDate june{2025, 6, 10};
  struct Case {
    std::string text;
    LocalDate date;
    int64_t expected;
  } cases[] = {
      {"9:05:12.3456", june, utc_us(2025, 6, 10, 6, 5, 12) + 345'600},
      {"09:05:12.5", june, utc_us(2025, 6, 10, 6, 5, 12) + 500'000},
      {"12:00:00", june, utc_us(2025, 6, 10, 9, 0, 0)},
      {"25:00:00.0", june, utc_us(2025, 6, 10, 22, 0, 0)},  // 01:00 of the next date
      {"-1:00:00", june, utc_us(2025, 6, 9, 20, 0, 0)},     // 23:00 of the date before
      {"0:00:00.1234567", june, utc_us(2025, 6, 9, 21, 0, 0) + 1'234'567},
      {"", june, utc_us(2025, 6, 9, 21, 0, 0)},
      {"a:b:c.d", june, utc_us(2025, 6, 9, 21, 0, 0)},
      // One piece is both the hours and the seconds text; the last piece gives the seconds.
      {"7", june, utc_us(2025, 6, 10, 4, 0, 7)},
      {"5:30", june, utc_us(2025, 6, 10, 2, 30, 30)},
      // Spring forward: 03:30 does not exist and is read as UTC.
      {"3:30:00", {2025, 3, 30}, utc_us(2025, 3, 30, 3, 30, 0)},
      // Fall back: 03:30 happens twice; the earlier (summer time) instant wins.
      {"3:30:00", {2025, 10, 26}, utc_us(2025, 10, 26, 0, 30, 0)},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_device_time(c.text, c.date), c.expected) << c.text;
}

TEST(FrameTest, AbsurdDeviceTimesSaturate) {
  testing::ScopedTz zone("UTC");
  const LocalDate date{2025, 6, 10};
  const int64_t last_second = utc_us(9999, 12, 31, 23, 59, 59);
  const int64_t first_second = utc_us(1, 1, 1, 0, 0, 0);
  EXPECT_EQ(parse_device_time("1000000000000:00:00", date), last_second);
  EXPECT_EQ(parse_device_time("9223372036854775807:9223372036854775807:9223372036854775807", date), last_second);
  EXPECT_EQ(parse_device_time("-9223372036854775807:00:00", date), first_second);
  EXPECT_EQ(parse_device_time("1000000000000:00:00.9223372036854775807", date), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(parse_device_time("-1000000000000:00:00.-9223372036854775807", date), std::numeric_limits<int64_t>::min());
}

TEST(FrameTest, LocalDateOfAnInstant) {
  testing::ScopedTz zone("Europe/Tallinn");
  const LocalDate d = local_date_of(utc_us(2025, 6, 9, 21, 30, 0));  // 00:30 local on the 10th
  EXPECT_EQ(d.year, 2025);
  EXPECT_EQ(d.month, 6);
  EXPECT_EQ(d.day, 10);
}

}  // namespace
}  // namespace pelmar
