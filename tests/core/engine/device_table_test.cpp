/*
 * Checks the in-memory tables an engine keeps: devices, stored records with their keys, and the
 * per-device polling state. Most tests call the table functions directly on a bare EngineData or
 * PollState, with a ManualClock where time matters, so no threads or ports take part. Those that
 * need notices or the log build a whole engine instead. Dirty flags are cleared between steps so
 * that a later check shows which call set them.
 */
#include "core/engine/device_table.hpp"

#include <gtest/gtest.h>

#include "core/base/time_text.hpp"
#include "core/engine/change_notice.hpp"
#include "core/engine/record_table.hpp"
#include "core/engine/timer_state.hpp"
#include "core/support/store_test_util.hpp"

namespace pelmar {
namespace {

// The listener captures this, so a Fixture must stay at its address for as long as the engine can
// notify.
struct Fixture {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'750'000'000'120'000);
  std::shared_ptr<Engine> engine = testing::make_engine(EngineData{}, clock);
  std::vector<std::optional<LogEntry>> heard;
  Fixture() {
    auto listener = std::make_shared<Listener>([this](std::optional<LogEntry> e) { heard.push_back(std::move(e)); });
    set_listener(*engine, listener);
  }
};

TEST(Devices, DiscoverAppendsOnceLogsAndNotifies) {
  Fixture f;
  discover_device(*f.engine, 7, "AK");
  discover_device(*f.engine, 3, "sync ack");
  discover_device(*f.engine, 7, "TX");  // known: nothing at all
  ASSERT_EQ(f.engine->data.devices.size(), 2u);
  // Device 7 stays ahead of 3: the table keeps the order of discovery, not of number.
  EXPECT_EQ(f.engine->data.devices[0], testing::make_device(7));
  EXPECT_EQ(f.engine->data.devices[1].deviceNum, 3u);
  EXPECT_TRUE(f.engine->data.devicesDirty);
  auto log = f.engine->log().entries();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].message, "Discovered device #7 (via AK)");
  EXPECT_EQ(log[0].level, LogLevel::Info);
  EXPECT_EQ(f.engine->revision.load(), 3u);
  ASSERT_EQ(f.heard.size(), 2u);
  // An empty optional is a plain change notice, without a log entry.
  EXPECT_FALSE(f.heard[0]);
}

TEST(Devices, UpsertReplacesEveryField) {
  EngineData data;
  Device full = testing::make_device(4);
  full.deviceID = "P4";
  full.lastRecord = 9;
  full.syncAt = 1;
  upsert_device(data, full);
  data.devicesDirty = false;
  // The second device has none of the values set above, so full equality below shows that old
  // fields are cleared, not merged.
  upsert_device(data, testing::make_device(4));
  ASSERT_EQ(data.devices.size(), 1u);
  EXPECT_EQ(data.devices[0], testing::make_device(4));
  EXPECT_TRUE(data.devicesDirty);
}

TEST(Devices, ProgressAndSyncResult) {
  ManualClock clock(1'748'786'587'120'000);  // 2025-06-01T14:03:07.120Z
  EngineData data;
  // Device 1 is not in the table yet; neither call may create it or set the dirty flag.
  update_device_progress(data, 1, 5, "9:05:12.3456", clock);
  set_sync_result(data, 1, "x", clock);
  EXPECT_TRUE(data.devices.empty());
  EXPECT_FALSE(data.devicesDirty);

  upsert_device(data, testing::make_device(1));
  data.devicesDirty = false;
  update_device_progress(data, 1, 5, "9:05:12.3456", clock);
  set_sync_result(data, 1, "14:03:07 (adjusted 1.5s)", clock);
  const Device& d = data.devices[0];
  EXPECT_EQ(d.lastRecord, 5u);
  EXPECT_EQ(d.lastTime, "9:05:12.3456");
  // The day comes from the clock, while lastTime keeps the text passed in.
  EXPECT_EQ(d.lastDay, "2025-06-01T14:03:07.120Z");
  EXPECT_EQ(d.syncTime, "14:03:07 (adjusted 1.5s)");
  // The clock counts microseconds and syncAt milliseconds, hence the value divided by 1000.
  EXPECT_EQ(d.syncAt, 1'748'786'587'120);
  EXPECT_TRUE(data.devicesDirty);
  // Times before 1970 must round down: -1 ms is 999 ms into the previous second.
  EXPECT_EQ(utc_rfc3339_ms(-1), "1969-12-31T23:59:59.999Z");
}

TEST(Devices, DuplicateKeyIsRefusedWithoutAnyChange) {
  EngineData data;
  ASSERT_TRUE(store_record(data, testing::make_record(1, 1, "12")));
  data.recordsDirty = false;
  Record again = testing::make_record(1, 1, "12");
  // A different recordNum and chnlNum do not make the record new, so neither belongs to the key.
  again.recordNum = 99;
  again.chnlNum = "2";
  EXPECT_FALSE(store_record(data, again));
  EXPECT_EQ(data.records.size(), 1u);
  EXPECT_EQ(data.keys.size(), 1u);
  EXPECT_FALSE(data.recordsDirty);
  // The bib is part of the key, byte for byte.
  EXPECT_TRUE(store_record(data, testing::make_record(1, 1, "12 ")));
  EXPECT_TRUE(data.recordsDirty);
}

TEST(Devices, RuntimeMaps) {
  ManualClock clock(1'000'000'000);
  PollState poll;
  // The return value is the previous state, empty for a device not seen before.
  EXPECT_EQ(set_caught_up(poll, 5, true), std::nullopt);
  EXPECT_EQ(set_caught_up(poll, 5, false), true);
  EXPECT_EQ(set_caught_up(poll, 5, false), false);

  poll.restamp[2] = RestampWindow{10, 4};
  auto window = take_restamp_window(poll, 2);
  ASSERT_TRUE(window);
  EXPECT_EQ(window->record, 4u);
  // Taking a window removes it, so it can be used only once.
  EXPECT_FALSE(take_restamp_window(poll, 2));

  EXPECT_FALSE(battery_warning_active(poll, 1, false, clock));  // no state
  raise_battery_warning(poll, 1, true, clock);
  EXPECT_FALSE(battery_warning_active(poll, 1, false, clock));  // main never raised
  clock.advance(std::chrono::milliseconds(89'999));
  EXPECT_TRUE(battery_warning_active(poll, 1, true, clock));
  // The age goes from 89,999 to 90,000 ms, and the warning ends exactly at that limit.
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(battery_warning_active(poll, 1, true, clock));
  poll.battery[1].main = clock.now_ms() + 5000;  // raised "in the future": still active
  EXPECT_TRUE(battery_warning_active(poll, 1, false, clock));
}

TEST(Devices, MarkHeardAndNotifyWithoutListener) {
  auto clock = std::make_shared<ManualClock>(5'000'000);
  auto engine = testing::make_engine(EngineData{}, clock);
  mark_heard(*engine, 8);
  // 5,000,000 µs on the clock is stored as 5000 ms.
  EXPECT_EQ(engine->poll.heard.at(8), 5000);
  // The revision must advance even when no listener is set.
  notify_changed(*engine);
  EXPECT_EQ(engine->revision.load(), 2u);
}

}  // namespace
}  // namespace pelmar
