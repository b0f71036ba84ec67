/*
 * Checks how the stored devices, records and settings are parsed and how load_state turns the
 * three files into a running state. The parser tests feed text straight in and look at acceptance,
 * the fault's description and the values. The load tests prepare a temporary directory, call
 * load_state and compare both the returned state and the bytes left on disk. A rejected file does
 * not fail the load: it is renamed with a time stamp, or held and left unwritten if that cannot be
 * done, and a message is queued. A data directory that cannot be created does fail it.
 */
#include "core/load.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "core/devices.hpp"
#include "core/store.hpp"
#include "core/settings.hpp"
#include "core/store_parse.hpp"
#include "store_test_util.hpp"

namespace pelmar {
namespace {

using testing::mode_of;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Selects the parser for a case, since the three parsers return different types and cannot share
// one function pointer in the table.
enum class Kind { Devices, Records, Config };

// Runs the parser chosen by kind and reduces its result to yes or no. The fault's description goes
// to why, which stays untouched when the text is accepted.
bool accepts(Kind kind, const std::string& text, std::string* why) {
  // Generic because each parser returns its own result type; just ok() and error() are needed from
  // it.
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
// The six required record keys other than deviceNum and recordNum, so a case can vary those two
// and add keys of its own. Cases that change one of these six write the record out in full,
// because repeating the key would be refused as a duplicate.
const std::string kRecTail =
    R"("chnlNum":"1","enteredBib":"7","microseconds":1,"acquired":2,"recordType":"0","status":"local")";
// The case's keys come first, and the comma is added here, so the argument must hold at least one
// key and must not end with a comma. Being first also keeps the columns in fault messages easy to
// count.
std::string rec_with(const std::string& first) { return rec(first + "," + kRecTail); }

// The columns count from 1. In the duplicate-key case the bracket and brace take columns 1 and 2,
// the first key with its value 3 to 15, a comma 16, recordNum 17 to 29 and another comma 30, so
// the second deviceNum begins at 31.
TEST(StoreParse, AcceptRejectTable) {
  struct Case {
    const char* name;
    Kind kind;
    std::string text;
    bool accept;
    const char* why = "";  // a part of the fault's description
  };
  // The nesting sits under an unknown key, so the depth limit has to hold while skipping values
  // nobody asked for. A parser that recursed once per bracket without a limit could run out of
  // stack at 100000 levels.
  const std::string deep = "{\"x\":" + std::string(100000, '[') + "}";
  // Three rules run through the table. Known keys are strict about type, range, case and
  // duplicates, while unknown keys may repeat but must still hold valid JSON. Integers must be
  // written as integers, so 1.0 and 1e2 are refused although their values are whole. Limits are
  // tested in pairs, as with 4294967295, which fits 32 unsigned bits, and 4294967296, which does
  // not.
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
      // Looks for a part of the description, so the wording around it can change without breaking
      // the table.
      EXPECT_NE(why.find(c.why), std::string::npos) << c.name << ": " << why;
    }
  }
}

// Acceptance alone would not show a wrongly converted value, so this checks what the parsers
// return, including keys that are missing or null.
TEST(StoreParse, ValuesComeBackAsWritten) {
  auto cfg = parse_config(R"({"theme":"\u00e9\ud83d\ude00","maxDevices":0,"lastClockSync":-1,"wasRunning":true})");
  ASSERT_TRUE(cfg.ok()) << cfg.error();
  // The surrogate pair d83d de00 must be joined into the single code point U+1F600 and written as
  // four UTF-8 bytes. Encoding the halves separately would give two invalid three-byte sequences.
  EXPECT_EQ(cfg->theme, "\xC3\xA9\xF0\x9F\x98\x80");
  // Zero is kept as written: the parser checks that a setting fits its type, not whether the value
  // is sensible.
  EXPECT_EQ(cfg->maxDevices, 0u);
  EXPECT_EQ(cfg->lastClockSync, -1);
  EXPECT_TRUE(cfg->wasRunning);
  EXPECT_FALSE(cfg->alwaysOnTop);
  // A missing id stays unset here; creating one is left to load_state.
  EXPECT_FALSE(cfg->installId);

  auto recs = parse_records(rec_with(R"("deviceNum":1,"recordNum":2,"syncTime":null)") );
  ASSERT_TRUE(recs.ok());
  EXPECT_FALSE((*recs)[0].syncTime);
  auto devs = parse_devices(R"([{"deviceNum":5}])");
  ASSERT_TRUE(devs.ok());
  // A device with nothing but its number must equal a freshly made one, so the absent keys take
  // the same defaults as in memory.
  EXPECT_EQ((*devs)[0], testing::make_device(5));
}

// Checks the form of a random UUID: lower-case hex, the version digit 4 at the start of the third
// group, and one of 8, 9, a or b at the start of the fourth.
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
  // The parents made on the way must be private too, not just the last directory.
  EXPECT_EQ(mode_of(tmp / "a"), 0700u);
  EXPECT_TRUE(first->devices.empty());
  EXPECT_TRUE(first->records.empty());
  EXPECT_TRUE(first->queuedErrors.empty());
  // Nothing was loaded, so nothing may be marked for saving.
  EXPECT_FALSE(first->devicesDirty || first->recordsDirty);
  ASSERT_TRUE(first->config.installId);
  const std::string id = *first->config.installId;
  EXPECT_TRUE(is_uuid_v4(id)) << id;

  Config expected;
  expected.installId = id;
  // The file holds the complete default settings plus the id, not the id alone.
  EXPECT_EQ(read_file(dir / kConfigFile), config_to_json(expected));
  EXPECT_EQ(mode_of(dir / kConfigFile), 0600u);

  auto second = load_state(dir, clock);
  ASSERT_TRUE(second.ok());
  // The same id on the second start shows that it was read back from the file and not created
  // anew.
  EXPECT_EQ(second->config.installId, id);
  EXPECT_TRUE(second->queuedErrors.empty());

  // Another installation gets another id.
  TempDir other;
  auto third = load_state(other.path(), clock);
  EXPECT_NE(third->config.installId, id);
}

// The file is written back in the program's own form: keys it lacked appear with their defaults
// and the unknown key extra is gone.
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

// Round trip: whatever the store functions put into memory and save must come back equal,
// including the key set, which is derived from the records.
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
  // The bib mixes characters that JSON must escape (quote, backslash, tab and another control
  // character) with DEL and a two-byte UTF-8 letter, so a fault in either the writer or the parser
  // shows up.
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
  // Covers devices and records; the settings were written by change_settings_locked above.
  ASSERT_TRUE(save_devices_and_records(*data).empty());

  auto again = load_state(dir.path(), clock);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->queuedErrors.empty());
  EXPECT_EQ(again->config, data->config);
  EXPECT_EQ(again->devices, data->devices);
  EXPECT_EQ(again->records, data->records);
  EXPECT_EQ(again->keys, data->keys);
}

// Three files with different faults at once: a list cut short, a text without a JSON value and a
// flag that is null. None of them may keep the others from being handled.
TEST(LoadState, RejectedFilesAreSetAsideInOrderByteForByte) {
  TempDir dir;
  const std::string badDevices = "[{\"deviceNum\":1}";
  const std::string badRecords = "";
  const std::string badConfig = "{\"alwaysOnTop\":null}";
  write_file(dir / kDevicesFile, badDevices);
  write_file(dir / kRecordsFile, badRecords);
  write_file(dir / kConfigFile, badConfig);
  // The stamp in the new names is in milliseconds while the clock counts microseconds, so
  // 1750000000123000 becomes 1750000000123.
  ManualClock clock(1'750'000'000'123'000);

  auto data = load_state(dir.path(), clock);
  ASSERT_TRUE(data.ok());
  ASSERT_EQ(data->queuedErrors.size(), 3u);
  const std::string stamp = ".unreadable-1750000000123";
  const std::pair<const char*, std::string> files[] = {
      {kDevicesFile, badDevices}, {kRecordsFile, badRecords}, {kConfigFile, badConfig}};
  // The messages are queued in the order devices, records, settings, and index i relies on that.
  for (size_t i = 0; i < 3; ++i) {
    const auto& [name, bytes] = files[i];
    std::string kept = (dir / name).string() + stamp;
    EXPECT_EQ(read_file(kept), bytes) << name;
    // Searching backwards from position 0 can match just the start of the text, so this tests that
    // the message begins with the file's name.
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

// Progress says which records of a timer are already stored. Once the records file is rejected
// that is no longer true, so lastRecord, lastTime and lastDay must go, while the timer's ID and
// sync fields stay.
TEST(LoadState, RejectedRecordsMakeTimersSendTheirRecordsAgain) {
  TempDir dir;
  Device cleared = testing::make_device(3);
  cleared.deviceID = "P3";
  cleared.syncTime = "s";
  cleared.syncAt = 7;
  // Built from the cleared device, so the two differ in exactly the three progress fields and the
  // comparison below shows that nothing else was touched.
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
  // Clearing the progress changed the devices, but they are already written, so no save is
  // pending.
  EXPECT_FALSE(data->devicesDirty);
  ASSERT_EQ(data->queuedErrors.size(), 1u);
  EXPECT_NE(data->queuedErrors[0].find("missing key `recordNum`"), std::string::npos) << data->queuedErrors[0];

  // The timer's records are taken in again: the emptied key set does not refuse them.
  EXPECT_TRUE(store_record(*data, testing::make_record(3, 1)));
}

// Pins the order of steps: the cleared progress is written first and the records file is renamed
// after that. The other way round, a failure in between would leave old progress on disk without
// the records it stands for, and they would not be asked for again.
TEST(LoadState, RejectedRecordsStayInPlaceUntilTheProgressIsCleared) {
  TempDir dir;
  Device withProgress = testing::make_device(3);
  withProgress.lastRecord = 40;
  withProgress.lastTime = "9:00:00.0";
  const std::string devicesBytes = devices_to_json({withProgress});
  const std::string badRecords = "[{\"deviceNum\":3}]";
  write_file(dir / kDevicesFile, devicesBytes);
  write_file(dir / kRecordsFile, badRecords);
  // A directory where the temporary file goes: the cleared progress cannot be written.
  const std::filesystem::path blocker = (dir / kDevicesFile).string() + ".tmp";
  std::filesystem::create_directory(blocker);

  {
    auto data = load_state(dir.path(), ManualClock());
    ASSERT_TRUE(data.ok());
    ASSERT_EQ(data->queuedErrors.size(), 2u);
    EXPECT_NE(data->queuedErrors[0].find("It was left as it is because the timers' progress could not be cleared"),
              std::string::npos)
        << data->queuedErrors[0];
    // The second message gives the cause, the failed write of the devices file, after the first
    // has told what happened to the records.
    EXPECT_EQ(data->queuedErrors[1].rfind(std::string("Error writing ") + kDevicesFile + ": ", 0), 0u);
    EXPECT_TRUE(data->recordsHeld);
    // In memory the progress is cleared even though the write failed.
    EXPECT_FALSE(data->devices[0].lastRecord);
    // Nothing on disk moves: the old progress and the file of the records it covers stay together.
    ASSERT_TRUE(store_record(*data, testing::make_record(3, 41)));
    (void)save_devices_and_records(*data);
    // Still the rejected bytes, although a new record was stored and a save was tried: recordsHeld
    // keeps both files out of reach of this run.
    EXPECT_EQ(read_file(dir / kRecordsFile), badRecords);
    EXPECT_EQ(read_file(dir / kDevicesFile), devicesBytes);
  }

  // The next start can write again: it clears the progress and only then sets the file aside.
  std::filesystem::remove(blocker);
  auto data = load_state(dir.path(), ManualClock());
  ASSERT_TRUE(data.ok());
  ASSERT_EQ(data->queuedErrors.size(), 1u);
  EXPECT_NE(data->queuedErrors[0].find("It was kept as "), std::string::npos) << data->queuedErrors[0];
  EXPECT_FALSE(data->devices[0].lastRecord);
  EXPECT_EQ(read_file(dir / kDevicesFile), devices_to_json(data->devices));
  EXPECT_FALSE(std::filesystem::exists(dir / kRecordsFile));
}

// When a rejected file cannot be renamed it is the one copy of the data, so the run goes on in
// memory and leaves that file alone.
TEST(LoadState, StoreThatCannotBeSetAsideIsNeverWrittenOver) {
  TempDir dir;
  ManualClock clock(1'750'000'000'000'000);
  const std::string badRecords = "[{\"status\":\"local\"}]";
  const std::string badConfig = "{\"theme\":1}";
  write_file(dir / kRecordsFile, badRecords);
  write_file(dir / kConfigFile, badConfig);
  // The new names are taken by directories, so both renames fail.
  const std::string stamp = ".unreadable-1750000000000";
  std::filesystem::create_directory((dir / kRecordsFile).string() + stamp);
  std::filesystem::create_directory((dir / kConfigFile).string() + stamp);
  // This directory is given content, so the two failed renames cover an empty directory and one
  // that is not.
  write_file((dir / kConfigFile).string() + stamp + "/x", "");

  auto data = load_state(dir.path(), clock);
  ASSERT_TRUE(data.ok());
  ASSERT_EQ(data->queuedErrors.size(), 2u);
  for (const std::string& text : data->queuedErrors) {
    EXPECT_EQ(text.find("It was kept"), std::string::npos) << text;
    EXPECT_NE(text.find("It could not be kept as "), std::string::npos) << text;
  }
  // The held flags outlast the load; the saves below depend on them.
  EXPECT_TRUE(data->recordsHeld);
  EXPECT_TRUE(data->configHeld);
  EXPECT_TRUE(is_uuid_v4(data->config.installId.value_or("")));

  // Saving and changing settings in this run leave both originals as they were.
  upsert_device(*data, testing::make_device(1));
  ASSERT_TRUE(store_record(*data, testing::make_record(1, 1)));
  // No error is returned although nothing is written: a held store is skipped and its fault was
  // already queued at load.
  EXPECT_TRUE(save_devices_and_records(*data).empty());
  // The change takes effect for this run and returns true, and the failure to store it is reported
  // through the queue, as its third entry.
  EXPECT_TRUE(change_settings_locked(*data, [](Config& c) { c.theme = "dark"; }));
  EXPECT_EQ(read_file(dir / kRecordsFile), badRecords);
  EXPECT_EQ(read_file(dir / kConfigFile), badConfig);
  EXPECT_FALSE(std::filesystem::exists(dir / kDevicesFile)) << "devices saved ahead of records";
  ASSERT_EQ(data->queuedErrors.size(), 3u);
  EXPECT_EQ(data->queuedErrors[2].rfind("Couldn't save settings: ", 0), 0u);
}

// The two records differ in record number and channel and still have the same key, so neither is
// part of it. Loading keeps both, because the key set decides about new records, not about those
// already on file.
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

// A regular file stands where a parent directory is needed. Unlike a rejected store this ends the
// load with an error, since there would be nowhere to save to, and the file in the way must
// survive.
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
