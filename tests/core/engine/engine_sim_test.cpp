// The whole engine, headless, against the simulated modem and its two timers.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <string>

#include "core/engine/control.hpp"
#include "core/link/sim.hpp"
#include "core/support/engine_harness.hpp"

namespace pelmar {
namespace {

// 2025-06-01 12:00:00 UTC; the test runs with TZ=UTC.
constexpr int64_t kMidnightUs = int64_t{1748736000} * 1'000'000;
constexpr int64_t kStartUs = kMidnightUs + int64_t{12 * 3600} * 1'000'000;

TEST(EngineOnSimulator, StoresTimerOnesRecordsAndWarnsOfTimerTwosBatteryOncePerNinetySeconds) {
  test::ScopedTz tz("UTC");
  test::DirGuard dir{test::temp_dir()};
  auto clock = std::make_shared<test::StepClock>(kStartUs);
  auto sim = std::make_shared<SimState>(clock);
  auto quiet = std::make_shared<test::QuietTracker>();
  EngineData data;
  data.dataDir = dir.path;
  data.config.selectedPortPath = "/dev/ttyUSB0";
  auto engine = test::make_engine(clock, test::tracked_opener(simulator_opener(sim), quiet), std::move(data));
  test::Driver driver{clock, quiet, nullptr};
  const std::string battery = "WARN Pelmar #2: Low Battery";
  auto warnings = [&] { return test::count_lines(*engine, battery); };

  ASSERT_TRUE(start_engine(engine).ok());
  ASSERT_TRUE(driver.run_until([&] { return warnings() == 1; }));  // timer 2 is found among the candidates
  const int64_t first = clock->now_us();
  // Timer 2 repeats its notice at every poll, which keeps the warning raised: no second line.
  ASSERT_TRUE(driver.run_until([&] { return clock->now_us() >= first + 10'000'000; }));
  EXPECT_EQ(warnings(), 1u);

  // Unheard for more than 90 s (paused), the warning is given again at the next notice.
  pause_modem(*engine);
  ASSERT_TRUE(driver.run_until([&] { return clock->now_us() >= first + 110'000'000; }));
  resume_modem(*engine);
  ASSERT_TRUE(driver.run_until([&] { return warnings() == 2; }));

  clock->free_run();
  shutdown_engine(*engine);
  std::ifstream in(dir.path / "pelmar_records.json");
  const nlohmann::json records = nlohmann::json::parse(in);
  ASSERT_EQ(records.size(), 3u);
  const int64_t seconds[] = {3'600'500'000, 3'610'250'000, 3'622'000'000};
  const char* bibs[] = {"12", "13", "14"};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(records[i]["deviceNum"], 1);
    EXPECT_EQ(records[i]["recordNum"], i + 1);
    EXPECT_EQ(records[i]["enteredBib"], bibs[i]);
    EXPECT_EQ(records[i]["microseconds"], kMidnightUs + seconds[i]);
    EXPECT_EQ(records[i]["status"], "local");
  }
  EXPECT_EQ(test::count_lines(*engine, "INFO Stored record: Device 1, Record 1, Bib 12, Time 01:00:00.5000"), 1u);
  EXPECT_EQ(test::count_lines(*engine, "INFO Discovered device #2 (via battery warning)"), 1u);
}

}  // namespace
}  // namespace pelmar
