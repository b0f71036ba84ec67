/*
 * Pins down a hand-driven clock, whose sleeps move time at once and whose wall reading can be
 * stepped apart from its monotonic one, and two conversions that round down.
 */
#include "core/base/clock.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/support/scoped_tz.hpp"

namespace pelmar {

TEST(ClockTest, ManualClockAdvancesOnSleep) {
  ManualClock clock(5'000'000);
  EXPECT_EQ(clock.now_ms(), 5'000);
  clock.sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(clock.now_us(), 5'050'000);
  EXPECT_EQ(clock.sleeps(), 1u);
}

TEST(ClockTest, ManualClockWallStepLeavesTheMonotonicReadingAlone) {
  ManualClock clock(5'000'000);
  clock.step_wall(std::chrono::seconds(-3600));
  EXPECT_EQ(clock.now_us(), 5'000'000 - 3'600'000'000);
  EXPECT_EQ(clock.monotonic_us(), 5'000'000);
  clock.sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(clock.now_us(), 5'050'000 - 3'600'000'000);
  EXPECT_EQ(clock.monotonic_us(), 5'050'000);
  clock.set_us(7'000'000);  // time moves: both readings
  EXPECT_EQ(clock.now_us(), 7'000'000);
  // The wall reading stood at -3'594'950'000, so setting it to 7'000'000 adds 3'601'950'000 to
  // both readings and keeps the hour between them.
  EXPECT_EQ(clock.monotonic_us(), 7'000'000 + 3'600'000'000);
}

TEST(ClockTest, NowMsFloorsBeforeEpoch) {
  ManualClock clock(-1);
  // Plain integer division would truncate -1 / 1000 to 0.
  EXPECT_EQ(clock.now_ms(), -1);
}

TEST(ClockTest, LocalMidnightFollowsTimeZone) {
  testing::ScopedTz tz("Europe/Tallinn");
  // 2025-06-01 00:30 local (UTC+3) is 2025-05-31 21:30 UTC.
  int64_t us = int64_t{1748727000} * 1'000'000;
  // Local midnight is 1800 s earlier, at 21:00 UTC.
  EXPECT_EQ(local_midnight_us(us), int64_t{1748725200} * 1'000'000);
}

}  // namespace pelmar
