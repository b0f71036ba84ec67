/*
 * Checks how settings, devices and records become JSON text and how that text reaches disk. The
 * format tests compare exact bytes and, for devices and records, parse the text back to the same
 * values. The disk tests each work in their own temporary directory. They follow a write through a
 * ".tmp" neighbour that replaces the target, then the dirty flags that decide which file is
 * written, and last the settings changes that write only when a value differs. Failures are
 * provoked by putting a directory where a file should go.
 */
#include "core/store/store_writer.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "core/base/files.hpp"
#include "core/engine/device_table.hpp"
#include "core/engine/record_table.hpp"
#include "core/engine/settings.hpp"
#include "core/store/store_parse.hpp"
#include "core/support/store_test_util.hpp"

namespace pelmar {
namespace {

using testing::mode_of;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The 64-bit extremes catch a writer or parser that passes numbers through a double:
// 9223372036854775807 has no exact double and would come back changed.
constexpr int64_t kMin64 = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax64 = std::numeric_limits<int64_t>::max();

// Texts with every kind of character the writer treats specially, and the bytes it must write.
const std::string kTricky = std::string("q\"b\\t\tc\x01") + "d\x7f" + "/\b\f\n\r\x1f" + "\xc3\xb6\xe2\x82\xac\xf0\x9f\x98\x80";
// The ordinary literals are split after \x01 because a hex escape swallows following hex digits,
// so "\x01d" would be one character. Here \x7f and the UTF-8 bytes stand outside the raw strings,
// where escapes still work. Expected result: control characters below 0x20 are escaped, while
// 0x7f, the slash and valid multi-byte characters pass through unchanged.
const std::string kTrickyJson = R"("q\"b\\t\tc\u0001d)" "\x7f" R"(/\b\f\n\r\u001f)" "\xc3\xb6\xe2\x82\xac\xf0\x9f\x98\x80\"";

// Pins key names, key order and spacing. An unset optional is still written, as null, so the set
// of keys never depends on the values.
TEST(StoreFormat, ConfigGoldenBytes) {
  Config empty;
  EXPECT_EQ(config_to_json(empty),
            R"({"maxDevices":null,"selectedPortPath":null,"manualPort":null,"apiUrl":null,"clubUUID":null,)"
            R"("clubName":null,"devicePin":null,"installId":null,"alwaysOnTop":false,"lastClockSync":null,)"
            R"("modemNetwork":null,"wasRunning":false,"theme":null})");

  Config full;
  // The largest 32-bit unsigned value; a writer going through a signed 32-bit type would print -1.
  full.maxDevices = 4294967295u;
  full.selectedPortPath = "/dev/ttyUSB0";
  // Empty text must come out as "" and not as null, because unset and empty are different
  // settings. The zero in modemNetwork below makes the same point for numbers.
  full.manualPort = "";
  full.apiUrl = "http://10.0.0.2:8080";
  full.clubUUID = "c-1";
  full.clubName = kTricky;
  full.devicePin = "0042";
  full.installId = "5b0f4c1e-8d7a-4f3b-9c2d-1a2b3c4d5e6f";
  full.alwaysOnTop = true;
  full.lastClockSync = kMin64;
  full.modemNetwork = 0;
  full.wasRunning = true;
  full.theme = "light";
  EXPECT_EQ(config_to_json(full),
            R"({"maxDevices":4294967295,"selectedPortPath":"/dev/ttyUSB0","manualPort":"",)"
            R"("apiUrl":"http://10.0.0.2:8080","clubUUID":"c-1","clubName":)" + kTrickyJson +
                R"(,"devicePin":"0042","installId":"5b0f4c1e-8d7a-4f3b-9c2d-1a2b3c4d5e6f","alwaysOnTop":true,)"
                R"("lastClockSync":-9223372036854775808,"modemNetwork":0,"wasRunning":true,"theme":"light"})");
}

// Each case runs both ways: values to exact bytes, then those bytes back to equal values. A change
// to the format has to keep both directions in step.
TEST(StoreFormat, DeviceAndRecordGoldenBytes) {
  struct Case {
    const char* name;
    std::vector<Device> devices;
    std::string json;
  };
  Device bare;
  bare.deviceNum = 0;
  Device full;
  full.deviceNum = 4294967295u;
  full.deviceID = kTricky;
  full.lastRecord = 17;
  full.lastTime = "9:05:12.3456";
  full.lastDay = "2025-06-01T14:03:07.120Z";
  full.syncTime = "14:03:07 (adjusted 0.2s)";
  full.syncAt = kMax64;
  // The syncTime line uses the raw string delimiter x because its text contains a closing
  // parenthesis followed by a quote, which would end a plain raw string early.
  const Case devices[] = {
      {"empty list", {}, "[]"},
      {"every optional absent", {bare},
       R"([{"deviceNum":0,"deviceID":null,"lastRecord":null,"lastTime":null,"lastDay":null,"syncTime":null,"syncAt":null}])"},
      {"every value present, list order kept", {full, bare},
       R"([{"deviceNum":4294967295,"deviceID":)" + kTrickyJson +
           R"(,"lastRecord":17,"lastTime":"9:05:12.3456","lastDay":"2025-06-01T14:03:07.120Z",)"
           R"x("syncTime":"14:03:07 (adjusted 0.2s)","syncAt":9223372036854775807},)x"
           R"({"deviceNum":0,"deviceID":null,"lastRecord":null,"lastTime":null,"lastDay":null,"syncTime":null,"syncAt":null}])"},
  };
  for (const Case& c : devices) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(devices_to_json(c.devices), c.json);
    auto back = parse_devices(c.json);
    // Stops the test before the result is dereferenced below; a failed parse holds an error and no
    // value.
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, c.devices);
  }

  // No status is set here, so the expected "local" also pins the default of a new record.
  Record local;
  local.deviceNum = 3;
  local.recordNum = 4294967295u;
  local.chnlNum = "1";
  local.enteredBib = "";
  local.microseconds = -5;
  local.acquired = 1750000000123456;
  local.recordType = "0";
  // The variants are copies, so a field changed on the base record after this point would not
  // reach them.
  Record synced = local;
  synced.status = RecordStatus::Synced;
  synced.syncTime = 1750000001000000;
  synced.enteredBib = kTricky;
  Record skipped = local;
  skipped.status = RecordStatus::Skipped;
  skipped.microseconds = kMin64;
  skipped.acquired = kMax64;
  // Unlike a device, whose unset syncTime is written as null, a record without a sync time has no
  // such key at all.
  const std::string localJson =
      R"({"deviceNum":3,"recordNum":4294967295,"chnlNum":"1","enteredBib":"","microseconds":-5,)"
      R"("acquired":1750000000123456,"recordType":"0","status":"local"})";
  struct RecordCase {
    const char* name;
    std::vector<Record> records;
    std::string json;
  };
  const RecordCase records[] = {
      {"empty list", {}, "[]"},
      {"no sync time: key left out", {local}, "[" + localJson + "]"},
      {"sync time as ninth key, escapes",
       {synced},
       R"([{"deviceNum":3,"recordNum":4294967295,"chnlNum":"1","enteredBib":)" + kTrickyJson +
           R"(,"microseconds":-5,"acquired":1750000000123456,"recordType":"0","status":"synced","syncTime":1750000001000000}])"},
      {"skipped, extreme times",
       {skipped, local},
       R"([{"deviceNum":3,"recordNum":4294967295,"chnlNum":"1","enteredBib":"","microseconds":-9223372036854775808,)"
       R"("acquired":9223372036854775807,"recordType":"0","status":"skipped"},)" + localJson + "]"},
  };
  for (const RecordCase& c : records) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(records_to_json(c.records), c.json);
    auto back = parse_records(c.json);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, c.records);
  }
}

// Bad bytes in a text must not make the whole list impossible to save. They are replaced on
// writing, so reading back gives the replaced text, not the original bytes.
TEST(StoreFormat, IllFormedUtf8IsReplacedNotThrown) {
  struct Case {
    std::string in;
    std::string out;  // inside the quotes
  };
  // The UTF-8 form of U+FFFD, the replacement character.
  const std::string R = "\xEF\xBF\xBD";
  // The number of replacements follows how far a sequence stays valid. E2 82 is a proper start of
  // a three-byte character, so the pair gives one. After ED the byte A0 is not allowed, so ED, A0
  // and 80 each give their own, three in total.
  const Case cases[] = {
      {"a\xFFz", "a" + R + "z"},
      {"\xE2\x82", R},                          // cut short at the end
      {"\xE2\x82z", R + "z"},                   // cut short before ASCII: one replacement
      {"\xC0\xAF", R + R},                      // overlong form
      {"\xED\xA0\x80", R + R + R},              // encoded surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},      // beyond U+10FFFF
      {"\x80\xC3\xA9", R + "\xC3\xA9"},         // stray continuation, then a good letter
  };
  for (const Case& c : cases) {
    Record r = testing::make_record(1, 1, c.in);
    std::string json = records_to_json({r});
    // Including the closing quote and comma in the search makes it match the whole value and not
    // just its beginning.
    EXPECT_NE(json.find("\"enteredBib\":\"" + c.out + "\","), std::string::npos) << json;
    auto back = parse_records(json);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ((*back)[0].enteredBib, c.out);
  }
}

TEST(WriteRule, WritesExactBytesPrivatelyAndLeavesNoTemporaryFile) {
  TempDir dir;
  auto target = dir / "pelmar_config.json";
  // A temporary file left by an earlier attempt, readable by others: replaced by a private one.
  write_file(dir / "pelmar_config.json.tmp", std::string(1000, 'x'));
  ::chmod((dir / "pelmar_config.json.tmp").c_str(), 0644);
  // The new content is 7 bytes against the 1000 left over, so reusing the old file without
  // emptying it would show up as trailing x characters.
  ASSERT_TRUE(write_file_atomically(target, "{\"a\":1}").ok());
  EXPECT_EQ(read_file(target), "{\"a\":1}");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_FALSE(std::filesystem::exists(dir / "pelmar_config.json.tmp"));

  // The target exists by now, so this also covers replacing a longer file with an empty one.
  ASSERT_TRUE(write_file_atomically(target, "").ok());
  EXPECT_EQ(read_file(target), "");
}

// Writing through a link at the temporary path would overwrite or create a file elsewhere. Both a
// link to an existing file and a dangling one are tried, since opening for creation can follow
// either.
TEST(WriteRule, PlantedTemporaryLinkIsNeverFollowed) {
  TempDir dir;
  TempDir elsewhere;
  const auto victim = elsewhere / "victim";
  write_file(victim, "keep me");
  const struct {
    const char* name;
    std::filesystem::path to;
  } links[] = {{"to a file", victim}, {"to nothing yet", elsewhere / "made-by-us"}};
  for (const auto& l : links) {
    SCOPED_TRACE(l.name);
    auto target = dir / "pelmar_config.json";
    // Creating a symlink fails if the path is taken; removing a path that does not exist is
    // harmless.
    std::filesystem::remove(dir / "pelmar_config.json.tmp");
    std::filesystem::create_symlink(l.to, dir / "pelmar_config.json.tmp");
    ASSERT_TRUE(write_file_atomically(target, "{\"a\":1}").ok());
    EXPECT_EQ(read_file(target), "{\"a\":1}");
    // symlink_status looks at the entry itself. A plain is_regular_file on the path would follow a
    // link and pass even if the link had been renamed onto the target.
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(target)));
    EXPECT_EQ(mode_of(target), 0600u);
  }
  EXPECT_EQ(read_file(victim), "keep me");
  EXPECT_FALSE(std::filesystem::exists(elsewhere / "made-by-us"));
}

TEST(WriteRule, FailedRenameKeepsTargetAndReportsSystemText) {
  TempDir dir;
  auto target = dir / "pelmar_records.json";
  // A file cannot be renamed over a directory, so the write fails at its last step, whatever the
  // user's permissions.
  std::filesystem::create_directory(target);
  write_file(target / "inside", "keep");
  Status st = write_file_atomically(target, "[]");
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().find("(os error "), std::string::npos) << st.error();
  EXPECT_EQ(read_file(target / "inside"), "keep");
  EXPECT_EQ(read_file(dir / "pelmar_records.json.tmp"), "[]");  // left where it is
}

// Sets only the directory; everything else keeps its default, so a test must itself make dirty
// whatever it wants written.
EngineData data_in(const TempDir& dir) {
  EngineData d;
  d.dataDir = dir.path();
  return d;
}

TEST(SaveDevicesAndRecords, WritesOnlyDirtyFilesAndClearsFlags) {
  TempDir dir;
  EngineData data = data_in(dir);
  upsert_device(data, testing::make_device(2));
  // The save returns one text per failed write, so an empty list means success.
  EXPECT_TRUE(save_devices_and_records(data).empty());
  EXPECT_EQ(read_file(dir / kDevicesFile).substr(0, 14), "[{\"deviceNum\":");
  EXPECT_FALSE(std::filesystem::exists(dir / kRecordsFile));
  EXPECT_FALSE(data.devicesDirty);

  ASSERT_TRUE(store_record(data, testing::make_record(2, 1)));
  // Storing a record must not mark devices dirty. The sentinel survives only if the save leaves
  // the devices file alone.
  write_file(dir / kDevicesFile, "sentinel");
  EXPECT_TRUE(save_devices_and_records(data).empty());
  EXPECT_EQ(read_file(dir / kDevicesFile), "sentinel");
  EXPECT_EQ(read_file(dir / kRecordsFile), records_to_json(data.records));
  EXPECT_EQ(mode_of(dir / kRecordsFile), 0600u);
  EXPECT_FALSE(data.recordsDirty);

  // Nothing dirty: nothing touched.
  std::filesystem::remove(dir / kRecordsFile);
  EXPECT_TRUE(save_devices_and_records(data).empty());
  EXPECT_FALSE(std::filesystem::exists(dir / kRecordsFile));
}

// A device row carries the last record reached, so on disk it must never be ahead of the records.
// Records are written first, and if that fails the devices write is held back.
TEST(SaveDevicesAndRecords, DevicesWaitUntilRecordsAreSaved) {
  TempDir dir;
  EngineData data = data_in(dir);
  ManualClock clock;
  upsert_device(data, testing::make_device(1));
  ASSERT_TRUE(store_record(data, testing::make_record(1, 1)));
  update_device_progress(data, 1, 1, "9:00:00.0", clock);
  std::filesystem::create_directory(dir / kRecordsFile);  // the records write fails

  auto errors = save_devices_and_records(data);
  // Only the failed write is reported; the devices write that was held back adds no error of its
  // own.
  ASSERT_EQ(errors.size(), 1u);
  // Searching backwards from position 0 can match only at the start, so this is a prefix check.
  EXPECT_EQ(errors[0].rfind("Error writing pelmar_records.json: ", 0), 0u) << errors[0];
  EXPECT_FALSE(std::filesystem::exists(dir / kDevicesFile)) << "progress saved ahead of its records";
  EXPECT_TRUE(data.devicesDirty);
  EXPECT_TRUE(data.recordsDirty);

  // Both flags stayed set after the failure, so once the obstacle is gone a plain second save
  // writes everything.
  std::filesystem::remove(dir / kRecordsFile);
  EXPECT_TRUE(save_devices_and_records(data).empty());
  EXPECT_FALSE(data.devicesDirty || data.recordsDirty);
  EXPECT_EQ(read_file(dir / kDevicesFile), devices_to_json(data.devices));

  // A failing devices write does not undo the records that were saved.
  ASSERT_TRUE(store_record(data, testing::make_record(1, 2)));
  update_device_progress(data, 1, 2, "9:00:01.0", clock);
  std::filesystem::remove(dir / kDevicesFile);
  std::filesystem::create_directory(dir / kDevicesFile);
  errors = save_devices_and_records(data);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("Error writing pelmar_devices.json: ", 0), 0u) << errors[0];
  EXPECT_FALSE(data.recordsDirty);
  EXPECT_TRUE(data.devicesDirty);
  // The file holds the full list, the earlier record and the new one, not just what was added
  // since the last save.
  EXPECT_EQ(parse_records(read_file(dir / kRecordsFile))->size(), 2u);
}

TEST(Settings, ChangeRuleWritesOnlyRealChanges) {
  TempDir dir;
  EngineData data = data_in(dir);
  save_settings(data, Config{});
  ASSERT_TRUE(data.queuedErrors.empty());
  // With the file gone, any later write shows as the file reappearing.
  std::filesystem::remove(dir / kConfigFile);

  // The same value: nothing is written, not even the temporary file.
  EXPECT_FALSE(change_settings_locked(data, [](Config& c) { c.theme.reset(); }));
  EXPECT_FALSE(std::filesystem::exists(dir / kConfigFile));
  EXPECT_FALSE(std::filesystem::exists(dir / "pelmar_config.json.tmp"));

  EXPECT_TRUE(change_settings_locked(data, [](Config& c) { c.theme = "light"; }));
  EXPECT_EQ(parse_config(read_file(dir / kConfigFile))->theme, "light");
  EXPECT_EQ(mode_of(dir / kConfigFile), 0600u);
  // Letter case counts.
  EXPECT_TRUE(change_settings_locked(data, [](Config& c) { c.theme = "LIGHT"; }));
  EXPECT_EQ(parse_config(read_file(dir / kConfigFile))->theme, "LIGHT");
}

TEST(Settings, FailedWriteKeepsValueInMemoryAndQueuesText) {
  TempDir dir;
  EngineData data = data_in(dir);
  std::filesystem::create_directory(dir / kConfigFile);
  // True means the value changed, not that it reached the disk. The write error goes to the queue
  // and the new value stays in effect.
  EXPECT_TRUE(change_settings_locked(data, [](Config& c) { c.maxDevices = 12; }));
  EXPECT_EQ(data.config.maxDevices, 12u);
  ASSERT_EQ(data.queuedErrors.size(), 1u);
  EXPECT_EQ(data.queuedErrors[0].rfind("Couldn't save settings: ", 0), 0u) << data.queuedErrors[0];
}

TEST(Settings, CurrentSettingsAndChangeTakeTheDataLock) {
  TempDir dir;
  ManualClock* raw = new ManualClock();
  std::shared_ptr<Clock> clock(raw);
  auto engine = testing::make_engine(data_in(dir), clock);
  EXPECT_TRUE(change_settings(*engine, [](Config& c) { c.clubName = "Kalev"; }));
  Config copy = current_settings(*engine);
  EXPECT_EQ(copy.clubName, "Kalev");
  EXPECT_TRUE(settings_equal(copy, engine->data.config));
  // Editing the copy leaves the engine's settings alone, so the two now differ in this one field
  // and the comparison must notice it.
  copy.clubName = "Other";
  EXPECT_FALSE(settings_equal(copy, engine->data.config));
}

}  // namespace
}  // namespace pelmar
