// The snapshot: its exact text for a small fixture, the list limits and their tie-breaks, and
// the settings view.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "app/snapshot.hpp"
#include "app_harness.hpp"

using namespace pelmar;
using namespace pelmar::testing;
using nlohmann::json;

namespace {

// Microseconds, as ManualClock takes them. The snapshot reports milliseconds, so the golden text
// shows "now" as 1750000000000, which is kNowMs.
constexpr int64_t kNowUs = 1'750'000'000'000'000;
constexpr int64_t kNowMs = kNowUs / 1000;

// The bib is derived from the record number, so record 2 carries "102". Channel and record type
// are fixed, because the tests tell records apart by device, number and the two times alone.
Record rec(uint32_t device, uint32_t num, int64_t micro, int64_t acquired, RecordStatus status = RecordStatus::Local,
           std::optional<int64_t> syncTime = std::nullopt) {
  Record r;
  r.deviceNum = device;
  r.recordNum = num;
  r.chnlNum = "1";
  r.enteredBib = std::to_string(100 + num);
  r.microseconds = micro;
  r.acquired = acquired;
  r.recordType = "0";
  r.status = status;
  r.syncTime = syncTime;
  return r;
}

// Both lists are taken by value and moved into the engine. A caller that passes a named list keeps
// its own copy, which it can then hand to reference() for comparison.
std::shared_ptr<Engine> engine_with(std::vector<Record> records, std::vector<Device> devices = {}) {
  EngineData data;
  data.records = std::move(records);
  data.devices = std::move(devices);
  data.dataDir = "/data";
  return bare_engine(std::move(data), std::make_shared<ManualClock>(kNowUs));
}

// The reference order: a full stable sort, then the first n.
std::vector<Record> reference(std::vector<Record> records, bool recent, std::optional<uint32_t> device, size_t n) {
  // Filtering comes before sorting and cutting. Cutting first would let records of other devices
  // use up places in the list of n.
  if (device) {
    std::erase_if(records, [&](const Record& r) { return r.deviceNum != *device; });
  }
  // Records the comparator holds equal keep their store order, which a plain std::sort would not
  // promise. The device list compares microseconds alone; the recent list compares acquired first
  // and recordNum second, both descending.
  std::stable_sort(records.begin(), records.end(), [&](const Record& a, const Record& b) {
    if (!recent) return a.microseconds > b.microseconds;
    if (a.acquired != b.acquired) return a.acquired > b.acquired;
    return a.recordNum > b.recordNum;
  });
  // The size check matters because resize would otherwise pad a short list with default-made
  // records.
  if (records.size() > n) records.resize(n);
  return records;
}

}  // namespace

TEST(Snapshot, GoldenTextOfASmallFixture) {
  EngineData data;
  // The bytes c3 bc are valid UTF-8, while ff is not valid anywhere in UTF-8. The expected text
  // keeps the first pair and has ef bf bd, the replacement character U+FFFD, in place of ff.
  data.dataDir = std::string("/data/\xc3\xbc\xff");
  data.config.selectedPortPath = "sim";
  data.config.clubUUID = "u";
  // An empty pin next to a set clubUUID: both values are shown as stored, yet clubConfigured comes
  // out false.
  data.config.devicePin = "";
  data.config.alwaysOnTop = true;
  data.config.lastClockSync = 1700000000000;
  data.config.modemNetwork = 7;
  data.config.installId = "id-1";
  // Theme names are case-sensitive, so the capitalised "Light" is shown as "dark".
  data.config.theme = "Light";
  // This setting is set here but has no key in the expected text, so the exact comparison also
  // proves that it stays out of the view.
  data.config.wasRunning = true;
  Device ten;
  ten.deviceNum = 10;
  ten.deviceID = "A\"B";
  ten.lastRecord = 2;
  ten.lastTime = "01:00:10.2500";
  ten.syncAt = 1700000000001;
  Device two;
  two.deviceNum = 2;
  // Stored as 10 then 2, expected as 2 then 10: the snapshot sorts devices by number.
  data.devices = {ten, two};
  // Timer 10's two records share acquired 5000, so the higher number 2 comes first and is also
  // "latest". Timer 7 has no device entry: its skipped record appears in the totals and in
  // "recent", but under no device.
  data.records = {rec(10, 1, 1000, 5000), rec(10, 2, 2000, 5000, RecordStatus::Synced, 7000),
                  rec(7, 1, 500, 6000, RecordStatus::Skipped)};
  auto engine = bare_engine(std::move(data), std::make_shared<ManualClock>(kNowUs));
  {
    std::lock_guard lock(engine->poll_mu);
    engine->poll.running = true;
    engine->poll.startedAt = 1234;
    engine->poll.port = "sim";
    engine->poll.heard[10] = 999;
    // The edge of the battery window. A report 89,999 ms old still gives batteryMain true, while
    // one exactly 90,000 ms old gives batteryAux false.
    engine->poll.battery[10] = BatteryState{kNowMs - 89'999, kNowMs - 90'000};
    engine->poll.upload = UploadStatus{1, "boom \"x\"", 2, 3};
  }
  // The pieces are joined into one string by the compiler. The last one is an ordinary literal
  // because raw strings don't process \x escapes. Missing values differ by place: a device writes
  // null for them, while a record without syncTime leaves the key out.
  const std::string expected =
      R"({"revision":1,"now":1750000000000,"running":true,"startedAt":1234,"paused":false,"port":"sim",)"
      R"("reconnecting":false,"modemBusy":false,"probing":false,)"
      R"("config":{"maxDevices":9,"selectedPortPath":"sim","manualPort":null,"apiUrl":"https://default.example",)"
      R"("clubUUID":"u","clubName":null,"devicePin":"","clubConfigured":false,"alwaysOnTop":true,)"
      R"("lastClockSync":1700000000000,"modemNetwork":7,"installId":"id-1","theme":"dark"},)"
      R"("devices":[)"
      R"({"deviceNum":2,"deviceID":null,"lastRecord":null,"lastTime":null,"lastDay":null,"syncTime":null,)"
      R"("syncAt":null,"lastHeard":null,"batteryMain":false,"batteryAux":false,)"
      R"("counts":{"local":0,"synced":0,"skipped":0},"latest":null},)"
      R"({"deviceNum":10,"deviceID":"A\"B","lastRecord":2,"lastTime":"01:00:10.2500","lastDay":null,)"
      R"("syncTime":null,"syncAt":1700000000001,"lastHeard":999,"batteryMain":true,"batteryAux":false,)"
      R"("counts":{"local":1,"synced":1,"skipped":0},)"
      R"("latest":{"deviceNum":10,"recordNum":2,"chnlNum":"1","enteredBib":"102","microseconds":2000,)"
      R"("acquired":5000,"recordType":"0","status":"synced","syncTime":7000}}],)"
      R"("totals":{"local":1,"synced":1,"skipped":1},)"
      R"("recent":[)"
      R"({"deviceNum":7,"recordNum":1,"chnlNum":"1","enteredBib":"101","microseconds":500,"acquired":6000,)"
      R"("recordType":"0","status":"skipped"},)"
      R"({"deviceNum":10,"recordNum":2,"chnlNum":"1","enteredBib":"102","microseconds":2000,"acquired":5000,)"
      R"("recordType":"0","status":"synced","syncTime":7000},)"
      R"({"deviceNum":10,"recordNum":1,"chnlNum":"1","enteredBib":"101","microseconds":1000,"acquired":5000,)"
      R"("recordType":"0","status":"local"}],)"
      R"("openDevice":10,"deviceRecords":[)"
      R"({"deviceNum":10,"recordNum":2,"chnlNum":"1","enteredBib":"102","microseconds":2000,"acquired":5000,)"
      R"("recordType":"0","status":"synced","syncTime":7000},)"
      R"({"deviceNum":10,"recordNum":1,"chnlNum":"1","enteredBib":"101","microseconds":1000,"acquired":5000,)"
      R"("recordType":"0","status":"local"}],)"
      R"("deviceRecordCount":2,)"
      R"("upload":{"lastOkAt":1,"lastError":"boom \"x\"","lastErrorAt":2,"retryAt":3},)"
      "\"dataDir\":\"/data/\xc3\xbc\xef\xbf\xbd\"}";
  // Compared as text, not as parsed JSON, so key order, nulls and escaping are all pinned. The
  // address passed here shows up as apiUrl because the config sets none.
  EXPECT_EQ(snapshot_to_json(take_snapshot(*engine, 10u, "https://default.example")), expected);
}

TEST(Snapshot, EmptyStoreAndNoOpenDevice) {
  Device d;
  d.deviceNum = 4;
  auto engine = engine_with({}, {d});
  auto j = json::parse(snapshot_to_json(take_snapshot(*engine, std::nullopt, "https://x")));
  // Parsed objects compare without regard to key order; the golden test is what fixes the order.
  EXPECT_EQ(j["totals"], (json{{"local", 0}, {"synced", 0}, {"skipped", 0}}));
  EXPECT_EQ(j["recent"], json::array());
  EXPECT_EQ(j["devices"][0]["latest"], nullptr);
  EXPECT_EQ(j["openDevice"], nullptr);
  EXPECT_EQ(j["deviceRecords"], json::array());
  EXPECT_EQ(j["deviceRecordCount"], 0);
  EXPECT_EQ(j["revision"], 1);
  // A device without records is no error when opened.
  j = json::parse(snapshot_to_json(take_snapshot(*engine, 7u, "https://x")));
  // Timer 7 is not in the device list, which holds timer 4 alone, and its number is still given
  // back as the open device.
  EXPECT_EQ(j["openDevice"], 7);
  EXPECT_EQ(j["deviceRecords"], json::array());
  EXPECT_EQ(j["deviceRecordCount"], 0);
}

TEST(Snapshot, RecentHoldsTheHundredNewestWithTieBreaks) {
  // The acquired times repeat every 60 records. For example, i = 0, 60 and 120 all get 1000 with
  // record numbers 0, 4 and 1, so the expected order among them is 60, 120, 0.
  std::vector<Record> records;
  // 150 records; acquired repeats so that recordNum and then store order decide.
  for (uint32_t i = 0; i < 150; ++i) records.push_back(rec(1 + i % 3, i % 7, i, 1000 + (i * 37) % 60));
  auto engine = engine_with(records);
  const Snapshot s = take_snapshot(*engine, std::nullopt, "https://x");
  ASSERT_EQ(s.recent.size(), 100u);
  EXPECT_EQ(s.recent, reference(records, true, std::nullopt, 100));
  // Equal in both keys: store order.
  auto twins = engine_with({rec(1, 5, 0, 9), rec(2, 5, 1, 9), rec(3, 6, 2, 9)});
  const Snapshot t = take_snapshot(*twins, std::nullopt, "https://x");
  ASSERT_EQ(t.recent.size(), 3u);
  // Number 6 beats 5 at the same acquired time. Timers 1 and 2 tie on both keys and stay as
  // stored, although timer 2 has the larger microseconds: that field plays no part in this list.
  EXPECT_EQ(t.recent[0].deviceNum, 3u);
  EXPECT_EQ(t.recent[1].deviceNum, 1u);
  EXPECT_EQ(t.recent[2].deviceNum, 2u);
}

TEST(Snapshot, DeviceRecordsHoldFiveHundredByTime) {
  std::vector<Record> records;
  // The times repeat after 450 records, so 150 pairs tie. Records 2 and 452 both get 269 and must
  // stay in that order, as recordNum is no tie-break here.
  for (uint32_t i = 0; i < 600; ++i) records.push_back(rec(5, i + 1, (i * 7919) % 450, i));
  // Timer 6's times are later than all of timer 5's, so they would head the list if the device
  // filter failed.
  for (uint32_t i = 0; i < 40; ++i) records.push_back(rec(6, i + 1, 100000 + i, i));
  auto engine = engine_with(records);
  const Snapshot s = take_snapshot(*engine, 5u, "https://x");
  // The count is taken before the limit of 500 applies, so a reader can tell that the list was
  // cut.
  EXPECT_EQ(s.deviceRecordCount, 600u);
  ASSERT_EQ(s.deviceRecords.size(), 500u);
  EXPECT_EQ(s.deviceRecords, reference(records, false, 5u, 500));
  // Totals span all devices, open or not: 600 + 40.
  EXPECT_EQ(s.totals.local, 640u);
}

TEST(Snapshot, SelectionMatchesAFullStableSort) {
  // A fixed seed makes a failure repeatable with the same build. C++ leaves the evaluation order
  // of function arguments open, so another compiler may assign the drawn values to different
  // fields.
  std::mt19937 rng(12345);
  for (int round = 0; round < 20; ++round) {
    std::vector<Record> records;
    const size_t n = 1 + rng() % 1500;
    for (size_t i = 0; i < n; ++i) {
      // The narrow ranges force many ties, and the times go below zero. The cast must come before
      // the subtraction: rng() is unsigned, and 0 - 20 would wrap to a huge value.
      records.push_back(rec(rng() % 4, rng() % 5, static_cast<int64_t>(rng() % 40) - 20,
                            static_cast<int64_t>(rng() % 30) - 10));
    }
    auto engine = engine_with(records);
    const uint32_t open = rng() % 4;
    const Snapshot s = take_snapshot(*engine, open, "https://x");
    ASSERT_EQ(s.recent, reference(records, true, std::nullopt, 100)) << round;
    ASSERT_EQ(s.deviceRecords, reference(records, false, open, 500)) << round;
  }
}

TEST(Snapshot, LatestComesFromAllRecordsAndUnknownDevicesCount) {
  std::vector<Record> records{rec(1, 1, 0, 1)};  // the only record of timer 1, older than all others
  for (uint32_t i = 0; i < 150; ++i) records.push_back(rec(2, i + 1, i, 100 + i));
  records.push_back(rec(9, 1, 0, 50));  // timer 9 has records but no device entry
  Device one, two;
  one.deviceNum = 1;
  two.deviceNum = 2;
  auto engine = engine_with(records, {two, one});
  const Snapshot s = take_snapshot(*engine, std::nullopt, "https://x");
  ASSERT_EQ(s.devices.size(), 2u);
  EXPECT_EQ(s.devices[0].deviceNum, 1u);
  ASSERT_TRUE(s.devices[0].latest);
  EXPECT_EQ(*s.devices[0].latest, records[0]);
  // Timer 1's record is older than the 150 of timer 2, so it can't be among the hundred newest.
  // Its "latest" must therefore come from the whole store and not from the recent list.
  EXPECT_TRUE(std::none_of(s.recent.begin(), s.recent.end(), [](const Record& r) { return r.deviceNum == 1; }));
  EXPECT_EQ(s.devices[1].latest->recordNum, 150u);
  // 1 + 150 + 1: timer 9's record counts although no device entry exists for it.
  EXPECT_EQ(s.totals.local, 152u);
}

TEST(Snapshot, ConfigViewDefaultsAndClamps) {
  struct Case {
    std::optional<uint32_t> maxDevices;
    // An absent limit gives 9, and a stored one is clamped to 1 to 99. The last case is the
    // largest uint32_t, which a detour through a signed 32-bit type would turn negative.
    uint32_t shown;
  } max[] = {{std::nullopt, 9}, {0, 1}, {5, 5}, {99, 99}, {100, 99}, {4294967295u, 99}};
  for (const auto& c : max) {
    Config cfg;
    cfg.maxDevices = c.maxDevices;
    EXPECT_EQ(make_config_view(cfg, "https://d").maxDevices, c.shown);
  }
  const std::pair<std::optional<std::string>, const char*> themes[] = {
      {std::nullopt, "dark"}, {"dark", "dark"}, {"Light", "dark"}, {"blue", "dark"},
      {"", "dark"},           {"light", "light"}, {"system", "system"}};
  for (const auto& [stored, shown] : themes) {
    Config cfg;
    cfg.theme = stored;
    EXPECT_EQ(make_config_view(cfg, "https://d").theme, shown);
  }
  // An absent or empty address falls back to the default. A single space is not empty and is shown
  // as it stands: nothing is trimmed.
  const std::pair<std::optional<std::string>, const char*> targets[] = {
      {std::nullopt, "https://d"}, {"", "https://d"}, {"http://10.0.0.5:8080", "http://10.0.0.5:8080"}, {" ", " "}};
  for (const auto& [stored, shown] : targets) {
    Config cfg;
    cfg.apiUrl = stored;
    EXPECT_EQ(make_config_view(cfg, "https://d").apiUrl, shown);
  }
  // Both values must be present and non-empty before the club counts as configured.
  const std::tuple<std::optional<std::string>, std::optional<std::string>, bool> clubs[] = {
      {std::nullopt, "1", false}, {"u", std::nullopt, false}, {"", "1", false}, {"u", "", false}, {"u", "1", true}};
  for (const auto& [uuid, pin, configured] : clubs) {
    Config cfg;
    cfg.clubUUID = uuid;
    cfg.devicePin = pin;
    EXPECT_EQ(make_config_view(cfg, "https://d").clubConfigured, configured);
  }
}

TEST(Snapshot, RevisionMovesOnlyWithChangeNotices) {
  SetUpApp t;
  auto a = t.snapshot();
  auto b = t.snapshot();
  EXPECT_EQ(a["revision"], b["revision"]);
  call_ok(t.app, "pause");
  // Asks for growth and not for exactly one step, so "pause" may send more than one change notice.
  // Two snapshots in a row, as above, must leave the revision alone.
  EXPECT_GT(t.snapshot()["revision"].get<uint64_t>(), b["revision"].get<uint64_t>());
}
