#include "core/store/load.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <regex>

#include <fmt/format.h>

#include "core/engine/device_table.hpp"
#include "core/engine/record_table.hpp"
#include "core/engine/settings.hpp"
#include "core/store/store_parse.hpp"
#include "core/store/store_writer.hpp"
#include "core/support/store_test_util.hpp"

namespace pelmar {
namespace {

using testing::mode_of;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

enum class Kind { Devices, Records, Config };

bool accepts(Kind kind, const std::string& text, std::string* why) {
  auto keep = [&](auto r) {
    if (!r.ok()) *why = r.error();
    return r.ok();
  };
  switch (kind) {
    case Kind::Devices: return keep(parse_devices(text));
    case Kind::Records: return keep(parse_records(text));
    default: return keep(parse_config(text));
  }
}

std::string rec(const std::string& inner) { return "[{" + inner + "}]"; }
const std::string kRecTail =
    R"("chnlNum":"1","enteredBib":"7","microseconds":1,"acquired":2,"recordType":"0","status":"local")";
std::string rec_with(const std::string& first) { return rec(first + "," + kRecTail); }

TEST(StoreParse, AcceptRejectTable) {
  struct Case {
    const char* name;
    Kind kind;
    std::string text;
    bool accept;
    const char* why = "";  // a part of the fault's description
  };
  const std::string deep = "{\"x\":" + std::string(100000, '[') + "}";
  const Case cases[] = {
      {"empty list", Kind::Records, "[]", true},
      {"blanks around the value", Kind::Records, " \t\r\n[ ]\n", true},
      {"empty file", Kind::Records, "", false, "line 1 column 1"},
      {"only whitespace", Kind::Devices, " \n\t\r ", false, "no JSON value"},
      {"byte order mark", Kind::Records, "\xEF\xBB\xBF[]", false, "byte order mark"},
      {"trailing data", Kind::Records, "[] x", false, "after the JSON value"},
      {"two values", Kind::Devices, "[][]", false, "after the JSON value"},
      {"trailing comma", Kind::Records, "[1,]", false},
      {"object where a list belongs", Kind::Records, "{}", false, "expected an array"},
      {"list where the settings belong", Kind::Config, "[]", false, "expected an object"},
      {"a complete record", Kind::Records, rec_with(R"("deviceNum":1,"recordNum":2)"), true},
      {"duplicate own key", Kind::Records, rec_with(R"("deviceNum":1,"recordNum":2,"deviceNum":1)"), false,
       "duplicate key `deviceNum` at line 1 column 31"},
      {"duplicate unknown key", Kind::Records, rec_with(R"("deviceNum":1,"recordNum":2,"x":1,"x":2)"), true},
      {"escaped own key counts as itself", Kind::Records,
       rec_with(R"("deviceNum":1,"recordNum":2,"device\u004eum":1)"), false, "duplicate key `deviceNum`"},
      {"wrong case in status", Kind::Records,
       R"([{"deviceNum":1,"recordNum":2,"chnlNum":"1","enteredBib":"7","microseconds":1,"acquired":2,"recordType":"0","status":"Local"}])",
       false, "`status`"},
      {"integer written 1.0", Kind::Records, rec_with(R"("deviceNum":1.0,"recordNum":2)"), false, "`deviceNum`"},
      {"integer written 1e2", Kind::Records, rec_with(R"("deviceNum":1e2,"recordNum":2)"), false, "`deviceNum`"},
      {"negative unsigned", Kind::Records, rec_with(R"("deviceNum":-1,"recordNum":2)"), false, "negative"},
      {"unsigned at its top", Kind::Records, rec_with(R"("deviceNum":4294967295,"recordNum":2)"), true},
      {"unsigned past its top", Kind::Records, rec_with(R"("deviceNum":4294967296,"recordNum":2)"), false,
       "out of range"},
      {"leading zero", Kind::Records, rec_with(R"("deviceNum":01,"recordNum":2)"), false},
      {"number as text", Kind::Records, rec_with(R"("deviceNum":"1","recordNum":2)"), false, "must be an integer"},
      {"signed extremes", Kind::Records,
       R"([{"deviceNum":1,"recordNum":2,"chnlNum":"1","enteredBib":"7","microseconds":-9223372036854775808,"acquired":9223372036854775807,"recordType":"0","status":"local"}])",
       true},
      {"signed past its top", Kind::Records,
       R"([{"deviceNum":1,"recordNum":2,"chnlNum":"1","enteredBib":"7","microseconds":9223372036854775808,"acquired":2,"recordType":"0","status":"local"}])",
       false, "`microseconds` is out of range"},
      {"signed past its bottom", Kind::Records,
       R"([{"deviceNum":1,"recordNum":2,"chnlNum":"1","enteredBib":"7","microseconds":-9223372036854775809,"acquired":2,"recordType":"0","status":"local"}])",
       false, "out of range"},
      {"huge number", Kind::Config, R"({"lastClockSync":123456789012345678901234567890})", false, "out of range"},
      {"missing required key", Kind::Records,
       R"([{"deviceNum":1,"recordNum":2,"chnlNum":"1","enteredBib":"7","microseconds":1,"acquired":2,"status":"local"}])",
       false, "missing key `recordType`"},
      {"required text null", Kind::Records,
       R"([{"deviceNum":1,"recordNum":2,"chnlNum":null,"enteredBib":"7","microseconds":1,"acquired":2,"recordType":"0","status":"local"}])",
       false, "`chnlNum` must be a text"},
      {"sync time null", Kind::Records, rec_with(R"("deviceNum":1,"recordNum":2,"syncTime":null)"), true},
      {"unknown keys with nested values", Kind::Records,
       rec_with(R"("deviceNum":1,"x":{"a":[1,2.5e3,-0,true,false,null,"s\n"]},"recordNum":2)"), true},
      {"unknown key with broken value", Kind::Records, rec_with(R"("deviceNum":1,"x":[1,],"recordNum":2)"), false},
      {"deep nesting is refused, not a crash", Kind::Config, deep, false, "nested too deeply"},
      {"device with only its number", Kind::Devices, R"([{"deviceNum":5}])", true},
      {"device without its number", Kind::Devices, R"([{"deviceID":"a"}])", false, "missing key `deviceNum`"},
      {"device list of numbers", Kind::Devices, "[1]", false, "expected an object"},
      {"settings with one key", Kind::Config, R"({"theme":"light"})", true},
      {"flag null", Kind::Config, R"({"alwaysOnTop":null})", false, "`alwaysOnTop` must be true or false"},
      {"flag as number", Kind::Config, R"({"wasRunning":1})", false, "`wasRunning`"},
      {"settings value out of range is kept", Kind::Config, R"({"maxDevices":500})", true},
      {"key case counts", Kind::Config, R"({"Theme":7})", true},
      {"ill-formed UTF-8 in a text", Kind::Config, "{\"theme\":\"a\xC3\"}", false, "invalid UTF-8"},
      {"ill-formed UTF-8 outside a text", Kind::Config, "{\"theme\":null}\xFF", false},
      {"escaped letters", Kind::Config, R"({"theme":"\u00e9\ud83d\ude00\/"})", true},
      {"lone surrogate", Kind::Config, R"({"theme":"\ud83d"})", false, "lone surrogate"},
      {"raw control character", Kind::Config, "{\"theme\":\"a\tb\"}", false, "control character"},
      {"cut short", Kind::Records, R"([{"deviceNum":1)", false, "end of file"},
  };
  for (const Case& c : cases) {
    std::string why;
    bool ok = accepts(c.kind, c.text, &why);
    EXPECT_EQ(ok, c.accept) << c.name << ": " << why;
    if (!c.accept) {
      EXPECT_NE(why.find(c.why), std::string::npos) << c.name << ": " << why;
    }
  }
}

TEST(StoreParse, ValuesComeBackAsWritten) {
  auto cfg = parse_config(R"({"theme":"\u00e9\ud83d\ude00","maxDevices":0,"lastClockSync":-1,"wasRunning":true})");
  ASSERT_TRUE(cfg.ok()) << cfg.error();
  EXPECT_EQ(cfg->theme, "\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(cfg->maxDevices, 0u);
  EXPECT_EQ(cfg->lastClockSync, -1);
  EXPECT_TRUE(cfg->wasRunning);
  EXPECT_FALSE(cfg->alwaysOnTop);
  EXPECT_FALSE(cfg->installId);

  auto recs = parse_records(rec_with(R"("deviceNum":1,"recordNum":2,"syncTime":null)") );
  ASSERT_TRUE(recs.ok());
  EXPECT_FALSE((*recs)[0].syncTime);
  auto devs = parse_devices(R"([{"deviceNum":5}])");
  ASSERT_TRUE(devs.ok());
  EXPECT_EQ((*devs)[0], testing::make_device(5));
}

bool is_uuid_v4(const std::string& s) {
  static const std::regex re("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  return std::regex_match(s, re);
}

TEST(LoadState, FirstStartCreatesPrivateDirectoryAndInstallId) {
  TempDir tmp;
  auto dir = tmp / "a/b/data";
  ManualClock clock;
  auto first = load_state(dir, clock);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(tmp / "a"), 0700u);
  EXPECT_TRUE(first->devices.empty());
  EXPECT_TRUE(first->records.empty());
  EXPECT_TRUE(first->queuedErrors.empty());
  EXPECT_FALSE(first->devicesDirty || first->recordsDirty);
  ASSERT_TRUE(first->config.installId);
  const std::string id = *first->config.installId;
  EXPECT_TRUE(is_uuid_v4(id)) << id;

  Config expected;
  expected.installId = id;
  EXPECT_EQ(read_file(dir / kConfigFile), config_to_json(expected));
  EXPECT_EQ(mode_of(dir / kConfigFile), 0600u);

  auto second = load_state(dir, clock);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->config.installId, id);
  EXPECT_TRUE(second->queuedErrors.empty());

  // Another installation gets another id.
  TempDir other;
  auto third = load_state(other.path(), clock);
  EXPECT_NE(third->config.installId, id);
}

TEST(LoadState, KeepsPresentInstallIdAndRewritesSettingsInFull) {
  TempDir dir;
  write_file(dir / kConfigFile, R"({"installId":"","theme":"light","extra":[1]})");
  auto data = load_state(dir.path(), ManualClock());
  ASSERT_TRUE(data.ok());
  EXPECT_EQ(data->config.installId, "");
  EXPECT_EQ(data->config.theme, "light");
  Config expected;
  expected.installId = "";
  expected.theme = "light";
  EXPECT_EQ(read_file(dir / kConfigFile), config_to_json(expected));
}

TEST(LoadState, FileWrittenByTheProgramLoadsToEqualState) {
  TempDir dir;
  ManualClock clock;
  auto data = load_state(dir.path(), clock);
  ASSERT_TRUE(data.ok());
  Device nine = testing::make_device(9);
  nine.deviceID = "P-9";
  nine.syncAt = -3;
  upsert_device(*data, nine);
  upsert_device(*data, testing::make_device(2));
  Record r = testing::make_record(9, 1, "a\"\\\t\x01\x7f\xC3\xB6");
  r.status = RecordStatus::Synced;
  r.syncTime = 42;
  ASSERT_TRUE(store_record(*data, r));
  ASSERT_TRUE(store_record(*data, testing::make_record(2, 8)));
  update_device_progress(*data, 9, 1, "9:00:00.1", clock);
  change_settings_locked(*data, [](Config& c) {
    c.maxDevices = 4;
    c.devicePin = "1234";
    c.lastClockSync = 5;
  });
  ASSERT_TRUE(save_devices_and_records(*data).empty());

  auto again = load_state(dir.path(), clock);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->queuedErrors.empty());
  EXPECT_EQ(again->config, data->config);
  EXPECT_EQ(again->devices, data->devices);
  EXPECT_EQ(again->records, data->records);
  EXPECT_EQ(again->keys, data->keys);
}

TEST(LoadState, RejectedFilesAreSetAsideInOrderByteForByte) {
  TempDir dir;
  const std::string badDevices = "[{\"deviceNum\":1}";
  const std::string badRecords = "";
  const std::string badConfig = "{\"alwaysOnTop\":null}";
  write_file(dir / kDevicesFile, badDevices);
  write_file(dir / kRecordsFile, badRecords);
  write_file(dir / kConfigFile, badConfig);
  ManualClock clock(1'750'000'000'123'000);

  auto data = load_state(dir.path(), clock);
  ASSERT_TRUE(data.ok());
  ASSERT_EQ(data->queuedErrors.size(), 3u);
  const std::string stamp = ".unreadable-1750000000123";
  const std::pair<const char*, std::string> files[] = {
      {kDevicesFile, badDevices}, {kRecordsFile, badRecords}, {kConfigFile, badConfig}};
  for (size_t i = 0; i < 3; ++i) {
    const auto& [name, bytes] = files[i];
    std::string kept = (dir / name).string() + stamp;
    EXPECT_EQ(read_file(kept), bytes) << name;
    EXPECT_EQ(data->queuedErrors[i].rfind(std::string(name) + " could not be read (", 0), 0u) << data->queuedErrors[i];
    EXPECT_NE(data->queuedErrors[i].find(" at line 1 column "), std::string::npos) << data->queuedErrors[i];
    EXPECT_NE(data->queuedErrors[i].find("). It was kept as " + kept + " and the app started without it."),
              std::string::npos)
        << data->queuedErrors[i];
  }
  EXPECT_TRUE(data->devices.empty());
  EXPECT_TRUE(data->records.empty());
  EXPECT_FALSE(std::filesystem::exists(dir / kDevicesFile));
  EXPECT_FALSE(std::filesystem::exists(dir / kRecordsFile));
  // Default settings with a new id, written at once.
  EXPECT_FALSE(data->config.alwaysOnTop);
  EXPECT_TRUE(is_uuid_v4(data->config.installId.value_or("")));
  EXPECT_EQ(read_file(dir / kConfigFile), config_to_json(data->config));
}

TEST(LoadState, RejectedRecordsMakeTimersSendTheirRecordsAgain) {
  TempDir dir;
  Device cleared = testing::make_device(3);
  cleared.deviceID = "P3";
  cleared.syncTime = "s";
  cleared.syncAt = 7;
  Device withProgress = cleared;
  withProgress.lastRecord = 40;
  withProgress.lastTime = "9:00:00.0";
  withProgress.lastDay = "2025-06-01T10:00:00.000Z";
  write_file(dir / kDevicesFile, devices_to_json({withProgress, testing::make_device(4)}));
  write_file(dir / kRecordsFile, "[{\"deviceNum\":3}]");

  auto data = load_state(dir.path(), ManualClock());
  ASSERT_TRUE(data.ok());
  ASSERT_EQ(data->devices.size(), 2u);
  EXPECT_EQ(data->devices[0], cleared);
  // Already on disk: a crash now must not bring the old progress back.
  EXPECT_EQ(read_file(dir / kDevicesFile), devices_to_json(data->devices));
  EXPECT_FALSE(data->devicesDirty);
  ASSERT_EQ(data->queuedErrors.size(), 1u);
  EXPECT_NE(data->queuedErrors[0].find("missing key `recordNum`"), std::string::npos) << data->queuedErrors[0];

  // The timer's records are taken in again: the emptied key set does not refuse them.
  EXPECT_TRUE(store_record(*data, testing::make_record(3, 1)));
}

TEST(LoadState, HeldRecordsAreSetAsideAtTheFirstSaveThatCanClearTheProgress) {
  TempDir dir;
  Device withProgress = testing::make_device(3);
  withProgress.lastRecord = 40;
  withProgress.lastTime = "9:00:00.0";
  const std::string devicesBytes = devices_to_json({withProgress});
  const std::string badRecords = "[{\"deviceNum\":3}]";
  write_file(dir / kDevicesFile, devicesBytes);
  write_file(dir / kRecordsFile, badRecords);
  // A directory where the temporary file goes: the cleared progress cannot be written (a full
  // disk that clears later).
  const std::filesystem::path blocker = (dir / kDevicesFile).string() + ".tmp";
  std::filesystem::create_directory(blocker);

  ManualClock clock(1'750'000'000'000'000);
  auto data = load_state(dir.path(), clock);
  ASSERT_TRUE(data.ok());
  ASSERT_EQ(data->queuedErrors.size(), 2u);
  EXPECT_NE(data->queuedErrors[0].find("It was left as it is because the timers' progress could not be cleared"),
            std::string::npos)
      << data->queuedErrors[0];
  EXPECT_EQ(data->queuedErrors[1].rfind(std::string("Error writing ") + kDevicesFile + ": ", 0), 0u);
  EXPECT_TRUE(data->recordsHeld);
  EXPECT_TRUE(data->recordsDirty) << "the next save must try again even before a record arrives";
  EXPECT_FALSE(data->devices[0].lastRecord);

  // While the disk stays full every save says so, and nothing on disk moves: the old progress
  // and the file of the records it covers stay together.
  ASSERT_TRUE(store_record(*data, testing::make_record(3, 1)));
  update_device_progress(*data, 3, 1, "9:00:01.0", clock);
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto texts = save_devices_and_records(*data);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0].rfind(std::string("Error writing ") + kRecordsFile + ": the timers' progress could not be cleared", 0),
              0u)
        << texts[0];
    EXPECT_EQ(read_file(dir / kRecordsFile), badRecords);
    EXPECT_EQ(read_file(dir / kDevicesFile), devicesBytes);
  }

  // Once the disk can be written, the same save sets the file aside and writes this run's
  // records, then the devices.
  std::filesystem::remove(blocker);
  ASSERT_TRUE(store_record(*data, testing::make_record(3, 2)));
  update_device_progress(*data, 3, 2, "9:00:02.0", clock);
  auto texts = save_devices_and_records(*data);
  const std::string kept = (dir / kRecordsFile).string() + ".unreadable-1750000000000";
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].rfind(std::string(kRecordsFile) + " could not be read (", 0), 0u) << texts[0];
  EXPECT_NE(texts[0].find("It was kept as " + kept + " and the app started without it."), std::string::npos)
      << texts[0];
  EXPECT_FALSE(data->recordsHeld);
  EXPECT_FALSE(data->recordsDirty || data->devicesDirty);
  EXPECT_EQ(read_file(kept), badRecords);
  EXPECT_EQ(read_file(dir / kRecordsFile), records_to_json(data->records));
  EXPECT_EQ(data->records.size(), 2u);
  EXPECT_EQ(read_file(dir / kDevicesFile), devices_to_json(data->devices));

  // Later saves are ordinary ones.
  ASSERT_TRUE(store_record(*data, testing::make_record(3, 3)));
  EXPECT_TRUE(save_devices_and_records(*data).empty());
  EXPECT_EQ(read_file(kept), badRecords);
}

TEST(LoadState, HeldRecordsNeverLeaveProgressWithoutItsRecords) {
  // The set-aside succeeds but the records write after it fails: the devices on disk must not
  // claim the records of the file that went aside.
  TempDir dir;
  Device withProgress = testing::make_device(3);
  withProgress.lastRecord = 40;
  write_file(dir / kDevicesFile, devices_to_json({withProgress}));
  write_file(dir / kRecordsFile, "[{");
  const std::filesystem::path devicesBlocker = (dir / kDevicesFile).string() + ".tmp";
  std::filesystem::create_directory(devicesBlocker);
  auto data = load_state(dir.path(), ManualClock());
  ASSERT_TRUE(data.ok());
  ASSERT_TRUE(data->recordsHeld);
  ASSERT_TRUE(store_record(*data, testing::make_record(3, 1)));
  update_device_progress(*data, 3, 1, "9:00:01.0", ManualClock());

  std::filesystem::remove(devicesBlocker);
  const std::filesystem::path recordsBlocker = (dir / kRecordsFile).string() + ".tmp";
  std::filesystem::create_directory(recordsBlocker);
  auto texts = save_devices_and_records(*data);
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_NE(texts[0].find("It was kept as "), std::string::npos) << texts[0];
  EXPECT_EQ(texts[1].rfind(std::string("Error writing ") + kRecordsFile + ": ", 0), 0u) << texts[1];
  EXPECT_FALSE(std::filesystem::exists(dir / kRecordsFile));
  auto onDisk = parse_devices(read_file(dir / kDevicesFile));
  ASSERT_TRUE(onDisk.ok());
  ASSERT_EQ(onDisk->size(), 1u);
  EXPECT_FALSE((*onDisk)[0].lastRecord) << "progress on disk without its records";

  std::filesystem::remove(recordsBlocker);
  EXPECT_TRUE(save_devices_and_records(*data).empty());
  EXPECT_EQ(read_file(dir / kDevicesFile), devices_to_json(data->devices));
  EXPECT_EQ(read_file(dir / kRecordsFile), records_to_json(data->records));
}

TEST(LoadState, StoreThatCannotBeSetAsideIsRetriedAtEverySave) {
  TempDir dir;
  ManualClock clock(1'750'000'000'000'000);
  const std::string badRecords = "[{\"status\":\"local\"}]";
  const std::string badConfig = "{\"theme\":1}";
  write_file(dir / kRecordsFile, badRecords);
  write_file(dir / kConfigFile, badConfig);
  // The new names are taken by directories, so both renames fail.
  const std::string stamp = ".unreadable-1750000000000";
  const std::string keptRecords = (dir / kRecordsFile).string() + stamp;
  const std::string keptConfig = (dir / kConfigFile).string() + stamp;
  std::filesystem::create_directory(keptRecords);
  std::filesystem::create_directory(keptConfig);
  write_file(keptConfig + "/x", "");

  auto data = load_state(dir.path(), clock);
  ASSERT_TRUE(data.ok());
  ASSERT_EQ(data->queuedErrors.size(), 2u);
  for (const std::string& text : data->queuedErrors) {
    EXPECT_EQ(text.find("It was kept"), std::string::npos) << text;
    EXPECT_NE(text.find("It could not be kept as "), std::string::npos) << text;
  }
  EXPECT_TRUE(data->recordsHeld);
  EXPECT_TRUE(data->configHeld);
  EXPECT_TRUE(is_uuid_v4(data->config.installId.value_or("")));
  data->queuedErrors.clear();

  // While the renames fail, saving and changing settings leave both originals as they were, and
  // each attempt is reported.
  upsert_device(*data, testing::make_device(1));
  ASSERT_TRUE(store_record(*data, testing::make_record(1, 1)));
  auto texts = save_devices_and_records(*data);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].rfind(std::string("Error writing ") + kRecordsFile + ": the unreadable " + kRecordsFile +
                               " could not be kept as " + keptRecords,
                           0),
            0u)
      << texts[0];
  EXPECT_TRUE(change_settings_locked(*data, [](Config& c) { c.theme = "dark"; }));
  ASSERT_EQ(data->queuedErrors.size(), 1u);
  EXPECT_EQ(data->queuedErrors[0].rfind("Couldn't save settings: the unreadable pelmar_config.json could not be kept", 0),
            0u)
      << data->queuedErrors[0];
  EXPECT_EQ(read_file(dir / kRecordsFile), badRecords);
  EXPECT_EQ(read_file(dir / kConfigFile), badConfig);
  EXPECT_FALSE(std::filesystem::exists(dir / kDevicesFile)) << "devices saved ahead of records";

  // The names come free: the next saves set the files aside and write what this run holds.
  std::filesystem::remove(keptRecords);
  std::filesystem::remove_all(keptConfig);
  texts = save_devices_and_records(*data);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_NE(texts[0].find("It was kept as " + keptRecords), std::string::npos) << texts[0];
  EXPECT_EQ(read_file(keptRecords), badRecords);
  EXPECT_EQ(read_file(dir / kRecordsFile), records_to_json(data->records));
  EXPECT_EQ(read_file(dir / kDevicesFile), devices_to_json(data->devices));

  data->queuedErrors.clear();
  EXPECT_TRUE(change_settings_locked(*data, [](Config& c) { c.theme = "light"; }));
  ASSERT_EQ(data->queuedErrors.size(), 1u);
  EXPECT_NE(data->queuedErrors[0].find("It was kept as " + keptConfig), std::string::npos) << data->queuedErrors[0];
  EXPECT_EQ(read_file(keptConfig), badConfig);
  EXPECT_EQ(read_file(dir / kConfigFile), config_to_json(data->config));
  EXPECT_FALSE(data->configHeld);
}

TEST(LoadState, EqualKeysAllLoadAndShareOneKey) {
  TempDir dir;
  Record a = testing::make_record(1, 1, "5");
  Record b = a;
  b.recordNum = 2;
  b.chnlNum = "2";
  write_file(dir / kRecordsFile, records_to_json({a, b}));
  auto data = load_state(dir.path(), ManualClock());
  ASSERT_TRUE(data.ok());
  EXPECT_EQ(data->records.size(), 2u);
  EXPECT_EQ(data->keys.size(), 1u);
}

// Runs load_state on another thread; a start that would hang is reported instead of hanging the
// test (a FIFO is unblocked by opening its other end).
Result<EngineData> load_within_a_minute(const std::filesystem::path& dir, const std::filesystem::path& fifo) {
  auto loading = std::async(std::launch::async, [&] { return load_state(dir, ManualClock(1'750'000'000'000'000)); });
  if (loading.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the start hangs";
    int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  }
  return loading.get();
}

TEST(LoadState, StoresThatAreNoRegularFileOrTooLargeAreSetAsideUnread) {
  const struct {
    const char* name;
    const char* file;
    std::function<void(const std::filesystem::path&)> make;
    const char* why;
  } cases[] = {
      {"a FIFO", kConfigFile, [](const auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "it is not a regular file"},
      {"a directory", kDevicesFile, [](const auto& p) { std::filesystem::create_directory(p); },
       "it is not a regular file"},
      {"a sparse file past the cap", kRecordsFile,
       [](const auto& p) {
         write_file(p, "[]");
         std::filesystem::resize_file(p, kStoreSizeCap + 1);
       },
       "it is larger than 1 GiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = dir / c.file;
    c.make(path);
    auto data = load_within_a_minute(dir.path(), path);
    ASSERT_TRUE(data.ok()) << data.error();
    const std::string kept = path.string() + ".unreadable-1750000000000";
    ASSERT_EQ(data->queuedErrors.size(), 1u);
    EXPECT_EQ(data->queuedErrors[0], std::string(c.file) + " could not be read (" + c.why + "). It was kept as " +
                                         kept + " and the app started without it.");
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(kept)));
    EXPECT_TRUE(data->records.empty());
    EXPECT_TRUE(data->devices.empty());
    EXPECT_TRUE(data->config.installId);
  }
}

TEST(LoadState, DataDirectoryOfAnotherUserIsRefusedAndAnOpenOneIsMadePrivate) {
  TempDir tmp;
  constexpr uid_t kOther = 4242;
  auto foreign = tmp / "foreign";
  std::filesystem::create_directory(foreign);
  ASSERT_EQ(::chown(foreign.c_str(), kOther, kOther), 0);
  // A link of another user's that leads to a directory of this user's is refused too.
  auto own = tmp / "own";
  std::filesystem::create_directory(own);
  auto planted = tmp / "planted";
  std::filesystem::create_directory_symlink(own, planted);
  ASSERT_EQ(::lchown(planted.c_str(), kOther, kOther), 0);
  for (const auto& dir : {foreign, planted}) {
    auto data = load_state(dir, ManualClock());
    ASSERT_FALSE(data.ok()) << dir;
    EXPECT_NE(data.error().find(dir.string() + " belongs to another user"), std::string::npos) << data.error();
    EXPECT_TRUE(std::filesystem::is_empty(dir)) << "nothing read or written there";
  }

  // The user's own: one that others can write is narrowed, one they can only read is left.
  const std::pair<unsigned, unsigned> modes[] = {{0777, 0700}, {0770, 0700}, {0755, 0755}, {0700, 0700}};
  for (const auto& [before, after] : modes) {
    auto dir = tmp / fmt::format("mode-{:o}", before);
    std::filesystem::create_directory(dir);
    ASSERT_EQ(::chmod(dir.c_str(), before), 0);
    auto data = load_state(dir, ManualClock());
    ASSERT_TRUE(data.ok()) << data.error();
    EXPECT_EQ(mode_of(dir), after) << fmt::format("{:o}", before);
    EXPECT_TRUE(data->queuedErrors.empty());
  }
}

TEST(LoadState, DirectoryThatCannotBeMadeStopsTheStart) {
  TempDir tmp;
  write_file(tmp / "file", "x");
  auto data = load_state(tmp / "file" / "data", ManualClock());
  ASSERT_FALSE(data.ok());
  EXPECT_NE(data.error().find("(os error "), std::string::npos) << data.error();
  EXPECT_EQ(read_file(tmp / "file"), "x");
}

}  // namespace
}  // namespace pelmar
