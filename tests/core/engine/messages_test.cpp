/*
 * Drives handle_message with one line of modem text after another and compares the engine's whole
 * log, device table, record store and poll state with what each line should leave behind. The
 * fixture builds an engine around given devices and records on a manual clock, so each table case
 * starts at the same instant from a fresh state. The gap tests add the polling side: begin_answer
 * names the record to ask from and opens an answer, and the lines that follow are judged against
 * it, so it has to run before each answer. No poll thread or port takes part, which leaves the
 * order of events wholly to the test.
 */
#include "core/engine/messages.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/engine/device_table.hpp"
#include "core/support/engine_harness.hpp"

namespace pelmar {
namespace {

using test::frame;
using Lines = std::vector<std::string>;

// 2025-06-01 14:05:09.120 UTC; the tests run with TZ=UTC.
constexpr int64_t kMidnightUs = int64_t{1748736000} * 1'000'000;
// 14 * 3600 + 5 * 60 + 9 = 50709 seconds past midnight, plus 120 ms so that the fraction shows in
// timestamps.
constexpr int64_t kNowUs = kMidnightUs + int64_t{50709} * 1'000'000 + 120'000;
// Poll state, sync times and re-stamp deadlines are compared in milliseconds, while record times
// are in microseconds.
constexpr int64_t kNowMs = kNowUs / 1000;

// Builds the eight TAB-separated fields of a record line, the third and fourth fixed at 1. The
// number is text so that a case can send one that is 0 or does not fit 32 bits.
std::string record_line(uint32_t device, std::string number, const std::string& bib, const std::string& time,
                        const std::string& channel = "1", const std::string& type = "0") {
  return fmt::format("{}\t{}\t1\t1\t{}\t{}\t{}\t{}", device, number, channel, type, bib, time);
}

// Derives bib and time from the number: record 3 gets bib 103 and 9:00:03.0000. The same number
// thus gives the same line each time, which lets a test send an exact copy of a stored record.
std::string record_line(uint32_t device, uint32_t number) {
  return record_line(device, std::to_string(number), std::to_string(100 + number),
                     fmt::format("9:00:{:02}.0000", number % 60));
}

// A timer already part-way through its records. The day is filled in only along with a record
// number, so the end-of-records case has all three progress fields to see cleared.
Device with_progress(uint32_t num, std::optional<uint32_t> last, std::optional<std::string> time) {
  Device d;
  d.deviceNum = num;
  d.lastRecord = last;
  d.lastTime = std::move(time);
  if (last) d.lastDay = "2025-06-01T10:00:00.000Z";
  return d;
}

// Member order matters here: the time zone is set before the engine exists, and on destruction the
// engine goes first, while its data directory and clock are still there.
class Messages : public ::testing::Test {
 protected:
  void SetUp() override { reset({}); }

  // Replaces the engine by a new one holding just these devices and records. The old one is let go
  // before the clock is set back, so time advanced by an earlier case does not leak into the next.
  void reset(std::vector<Device> devices, std::vector<Record> records = {}) {
    engine.reset();
    clock->set_us(kNowUs);
    EngineData data;
    data.dataDir = dir.path;
    data.devices = std::move(devices);
    for (Record& r : records) {
      // The key has to be taken before the move below empties the record. Keys and records are
      // filled together, as the store would otherwise hold a record that its key set does not
      // know.
      data.keys.insert(key_of(r));
      data.records.push_back(std::move(r));
    }
    engine = test::make_engine(clock, nullptr, std::move(data));
  }

  // Wraps the payload in a valid frame. Lines meant to arrive damaged bypass this and go to
  // handle_message as raw text.
  void line(std::string_view payload) { handle_message(*engine, frame(payload)); }
  Lines logs() { return test::log_lines(*engine); }
  const Device* device(uint32_t n) { return find_device(engine->data, n); }
  // Numbers come back in store order and unsorted, so comparing them also catches a record stored
  // twice or out of turn.
  std::vector<uint32_t> stored_numbers(uint32_t dev) {
    std::vector<uint32_t> out;
    for (const Record& r : engine->data.records) {
      if (r.deviceNum == dev) out.push_back(r.recordNum);
    }
    return out;
  }

  test::ScopedTz tz{"UTC"};
  test::DirGuard dir{test::temp_dir()};
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(kNowUs);
  std::shared_ptr<Engine> engine;
};

// ---- one line of each kind -------------------------------------------------------------------

struct PayloadCase {
  const char* name;
  std::string raw;  // the line as received
  std::vector<Device> devices;
  // The complete log expected, in order; an empty list means that the line must pass without a
  // word.
  Lines logs;
  std::function<void(Engine&)> check;
};

TEST_F(Messages, EachKindOfLineHasItsLogLinesAndEffects) {
  const std::vector<PayloadCase> cases = {
      {"battery notice from a new timer", frame("TX 3: Low Battery"), {},
       {"INFO Discovered device #3 (via battery warning)", "WARN Pelmar #3: Low Battery"},
       [](Engine& e) {
         // Asked with count first, because operator[] on the map would create the missing entry.
         // The notice fills only the main time; the auxiliary one is kept apart so that each
         // warning can be raised and cleared by itself.
         ASSERT_TRUE(e.poll.battery.count(3));
         EXPECT_EQ(e.poll.battery[3].main, kNowMs);
         EXPECT_FALSE(e.poll.battery[3].aux);
         EXPECT_EQ(e.poll.heard[3], kNowMs);
       }},
      {"auxiliary battery notice", frame("TX 3: AUX battery low"), {with_progress(3, 4, "1:00:00.0")},
       {"WARN Pelmar #3: AUX battery low"},
       [](Engine& e) {
         EXPECT_FALSE(e.poll.battery[3].main);
         EXPECT_EQ(e.poll.battery[3].aux, kNowMs);
       }},
      {"identity notice from a new timer", frame("TX 7: ID ABC123"), {}, {"INFO TX 7: ID ABC123"},
       [](Engine& e) {
         ASSERT_EQ(e.data.devices.size(), 1u);
         EXPECT_EQ(e.data.devices[0].deviceID, "ABC123");
       }},
      {"identity notice keeps progress, clears the sync status", frame("TX 5:  ID  XY-9 "),
       {[] {
         // Progress and sync status are both set beforehand, so the check can tell that the
         // identity notice drops the sync fields and leaves the progress as it was. The extra
         // blanks around the identity are expected to be gone in both the log line and the table.
         Device d = with_progress(5, 12, "9:00:00.0");
         d.syncTime = "1:00:00 PM (adjusted 0:00:01.0000)";
         d.syncAt = 1;
         return d;
       }()},
       {"INFO TX 5: ID XY-9"},
       [](Engine& e) {
         const Device& d = e.data.devices.at(0);
         EXPECT_EQ(d.deviceID, "XY-9");
         EXPECT_EQ(d.lastRecord, 12u);
         EXPECT_EQ(d.lastTime, "9:00:00.0");
         EXPECT_FALSE(d.syncTime);
         EXPECT_FALSE(d.syncAt);
       }},
      {"other notice", frame("TX 4: Door open"), {},
       {"INFO Discovered device #4 (via TX)", "INFO Pelmar #4: Door open"}, nullptr},
      {"notice without a blank after TX", frame("TXX 1: hello"), {}, {},
       [](Engine& e) { EXPECT_TRUE(e.data.devices.empty()); }},
      {"bare TX", frame("TX"), {}, {}, nullptr},
      {"notice without a colon", frame("TX 1 hello"), {}, {}, nullptr},
      {"notice with a number beyond 32 bits", frame("TX 4294967296: Low Battery"), {}, {},
       [](Engine& e) { EXPECT_TRUE(e.poll.heard.empty()); }},
      {"end of records from a new timer", frame("AK 2"), {},
       {"INFO Discovered device #2 (via AK)", "INFO Device 2 responded with AK (no more records)"},
       [](Engine& e) { EXPECT_EQ(e.poll.caughtUp[2], true); }},
      {"end of records clears the progress", frame("AK 1"), {with_progress(1, 9, "9:00:09.0")},
       {"INFO Device 1 responded with AK (no more records)"},
       [](Engine& e) {
         // With the progress empty, the next poll asks from record 1 again; records the store
         // already has are then recognised as copies.
         const Device& d = e.data.devices.at(0);
         EXPECT_FALSE(d.lastRecord);
         EXPECT_FALSE(d.lastTime);
         EXPECT_FALSE(d.lastDay);
         EXPECT_TRUE(e.data.devicesDirty);
       }},
      {"end of records without a number", frame("AK x"), {}, {}, nullptr},
      {"end of records with a negative number", frame("AK -1"), {}, {}, nullptr},
      {"record line from a new timer", frame(record_line(1, "1", "12", "01:00:00.5000")), {},
       {"INFO Auto-created device entry for #1 (no TX message received)",
        "INFO Stored record: Device 1, Record 1, Bib 12, Time 01:00:00.5000"},
       [](Engine& e) {
         ASSERT_EQ(e.data.records.size(), 1u);
         const Record& r = e.data.records[0];
         // The line carries only a time of day, and the date comes from the clock: 01:00:00.5 is
         // 3600.5 s, or 3'600'500'000 µs, after midnight of the current day. The moment of arrival
         // is kept separately in acquired.
         EXPECT_EQ(r.microseconds, kMidnightUs + 3'600'500'000);
         EXPECT_EQ(r.acquired, kNowUs);
         EXPECT_EQ(r.chnlNum, "1");
         EXPECT_EQ(r.recordType, "0");
         EXPECT_EQ(r.status, RecordStatus::Local);
         EXPECT_FALSE(r.syncTime);
         EXPECT_TRUE(e.data.recordsDirty);
         EXPECT_EQ(e.data.devices.at(0).lastRecord, 1u);
         EXPECT_EQ(e.data.devices.at(0).lastTime, "01:00:00.5000");
         EXPECT_EQ(e.data.devices.at(0).lastDay, "2025-06-01T14:05:09.120Z");
         // Storing a record ends the caught-up state, which is what lets the next AK be logged
         // again.
         EXPECT_EQ(e.poll.caughtUp[1], false);
       }},
      {"record number 0", frame(record_line(1, "0", "12", "01:00:00.5")), {}, {},
       [](Engine& e) { EXPECT_TRUE(e.data.records.empty()); }},
      {"timer number beyond 32 bits", frame(record_line(1, "1", "12", "01:00:00.5").replace(0, 1, "4294967296")),
       {}, {}, [](Engine& e) { EXPECT_TRUE(e.data.devices.empty()); }},
      {"sync confirmation", frame("SY-4:   -0:00:01.25"), {},
       {"INFO Discovered device #4 (via sync ack)", "SUCCESS Device 4 sync confirmed: clock adjusted -0:00:01.25"},
       [](Engine& e) {
         const Device& d = e.data.devices.at(0);
         // The text joins the local time of arrival, 14:05:09 on the 12-hour clock, with the
         // adjustment exactly as the timer sent it, sign included.
         EXPECT_EQ(d.syncTime, "2:05:09 PM (adjusted -0:00:01.25)");
         EXPECT_EQ(d.syncAt, kNowMs);
         EXPECT_EQ(e.data.config.lastClockSync, kNowMs);
       }},
      {"sync confirmation with trailing text", frame("SY-1:   8:20:00.0100 ok"), {with_progress(1, 3, "1:0:0.1")},
       {"SUCCESS Device 1 sync confirmed: clock adjusted 8:20:00.0100"}, nullptr},
      {"sync confirmation with one-digit minutes", frame("SY-4: 0:0:01.25"), {},
       {"WARN Unknown message format: SY-4: 0:0:01.25"},
       [](Engine& e) { EXPECT_TRUE(e.data.devices.empty()); }},
      {"sync confirmation with a blank before the number", frame("SY- 4:0:00:01.25"), {},
       {"WARN Unknown message format: SY- 4:0:00:01.25"}, nullptr},
      {"unknown payload", frame("TK 1 1"), {}, {"WARN Unknown message format: TK 1 1"}, nullptr},
      {"bad CRC", "{TK 1 1}zzzz\r\n", {},
       {"WARN Failed to parse message: CRC mismatch (received zzzz, calculated c12b)"}, nullptr},
      {"no frame", "noise\r\n", {}, {"WARN Failed to parse message: no CRC frame in noise"}, nullptr},
      {"seven fields", frame("1\t1\t1\t1\t1\t0\t01:00:00.5"), {}, {"WARN Unknown message format: 1"},
       [](Engine& e) { EXPECT_TRUE(e.data.records.empty()); }},
      {"nine fields", frame(record_line(1, 1) + "\textra"), {}, {"WARN Unknown message format: 1"}, nullptr},
      {"eight fields without a time of day", frame("1\t1\t1\t1\t1\t0\t12\t01:00"), {},
       {"WARN Unknown message format: 1"}, nullptr},
  };
  for (const PayloadCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh engine per case keeps discoveries and log lines of one case out of the next.
    reset(c.devices);
    handle_message(*engine, c.raw);
    EXPECT_EQ(logs(), c.logs);
    if (c.check) c.check(*engine);
  }
}

// ---- the progress rules of a record line -----------------------------------------------------

struct ProgressCase {
  const char* name;
  // The deadline is an offset in ms that the loop adds to now: 30'000 is still open, -1 has just
  // passed. The record is the one whose time may change without counting as out of sync.
  std::optional<RestampWindow> window;  // deadline relative to now
  bool stored_record;                   // record 5 is in the store (channel 1, type 0, bib 20)
  std::string line;
  Lines logs;
  // Empty means that the progress was thrown away, so fetching starts over from record 1.
  std::optional<uint32_t> last_after;
  std::optional<std::string> time_after;
  size_t records_after;
  // Whether the timer's window is still there afterwards. It is used up by an accepted re-stamp
  // and removed once its deadline has passed, but a line that does not match its record or the bib
  // leaves it open.
  bool window_after;
};

// Every case starts with timer 1 at record 5, time 9:05:12.3456, so 6 is the next number. The same
// number with a different time is either a re-stamp after a clock sync, which moves the progress
// time and stores nothing, or a sign of other records, which clears the progress. The window, the
// record number and the bib decide between the two.
TEST_F(Messages, ProgressRulesOfRecordLines) {
  const std::string stamped = "9:05:12.3456";
  const std::string moved = "10:05:12.3456";
  const std::vector<ProgressCase> cases = {
      {"the next record is stored", std::nullopt, true, record_line(1, "6", "21", "9:06:00.0"),
       {"INFO Stored record: Device 1, Record 6, Bib 21, Time 9:06:00.0"}, 6u, "9:06:00.0", 2, false},
      {"the last record repeated unchanged", std::nullopt, true, record_line(1, "5", "20", stamped), {}, 5u,
       stamped, 1, false},
      {"re-stamp inside its window", RestampWindow{30'000, 5}, true, record_line(1, "5", "20", moved),
       {"INFO Device 1 re-stamped its records after sync (record 5: 9:05:12.3456 \u2192 10:05:12.3456); keeping "
        "original times"},
       5u, moved, 1, false},
      {"re-stamp without a stored record", RestampWindow{30'000, 5}, false, record_line(1, "5", "20", moved),
       {"INFO Device 1 re-stamped its records after sync (record 5: 9:05:12.3456 \u2192 10:05:12.3456); keeping "
        "original times"},
       5u, moved, 0, false},
      {"re-stamp after the deadline", RestampWindow{-1, 5}, true, record_line(1, "5", "20", moved),
       {"WARN Out of sync with device 1, re-fetching from beginning"}, std::nullopt, std::nullopt, 1, false},
      {"re-stamp window of another record", RestampWindow{30'000, 4}, true, record_line(1, "5", "20", moved),
       {"WARN Out of sync with device 1, re-fetching from beginning"}, std::nullopt, std::nullopt, 1, true},
      {"re-stamp with another bib", RestampWindow{30'000, 5}, true, record_line(1, "5", "99", moved),
       {"WARN Out of sync with device 1, re-fetching from beginning"}, std::nullopt, std::nullopt, 1, true},
      {"out of sync without a window", std::nullopt, true, record_line(1, "5", "20", moved),
       {"WARN Out of sync with device 1, re-fetching from beginning"}, std::nullopt, std::nullopt, 1, false},
      // A gap: asked again from record 6, the progress stays.
      {"a number ahead of the next", std::nullopt, true, record_line(1, "8", "23", "9:08:00.0"), {}, 5u, stamped, 1,
       false},
      {"a number behind the last", std::nullopt, true, record_line(1, "3", "18", "9:03:00.0"),
       {"WARN Unexpected record number: 3 (expected 6), resetting to start"}, std::nullopt, std::nullopt, 1,
       false},
  };
  for (const ProgressCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Record> records;
    if (c.stored_record) {
      Record r;
      r.deviceNum = 1;
      r.recordNum = 5;
      r.chnlNum = "1";
      r.recordType = "0";
      r.enteredBib = "20";
      r.microseconds = kMidnightUs + 1;
      records.push_back(r);
    }
    reset({with_progress(1, 5, stamped)}, records);
    if (c.window) {
      // Put straight into the poll state, as no sync is sent here.
      engine->poll.restamp[1] = RestampWindow{kNowMs + c.window->deadline, c.window->record};
    }
    line(c.line);
    EXPECT_EQ(logs(), c.logs);
    ASSERT_NE(device(1), nullptr);
    EXPECT_EQ(device(1)->lastRecord, c.last_after);
    EXPECT_EQ(device(1)->lastTime, c.time_after);
    EXPECT_EQ(engine->data.records.size(), c.records_after);
    // Looked up with count, since operator[] would create the window that the check is asking
    // about.
    EXPECT_EQ(engine->poll.restamp.count(1) == 1, c.window_after);
  }
}

TEST_F(Messages, NextNumberIsComputedIn64Bits) {
  // In 32 bits, 4294967295 + 1 would wrap to 0 and the oversized field, read as 0, would pass as
  // the next record. The expected number in the warning shows that the sum did not wrap.
  reset({with_progress(1, 4294967295u, "9:00:00.0")});
  // Record field 4294967296 does not fit 32 bits and reads as record 0, which is not "the next".
  line(record_line(1, "4294967296", "7", "9:00:01.0"));
  EXPECT_EQ(logs(), Lines{"WARN Unexpected record number: 0 (expected 4294967296), resetting to start"});
  EXPECT_TRUE(engine->data.records.empty());
}

// The AK empties the progress while the store keeps record 1. The same line is then a copy: it is
// neither stored nor logged, and it must not set the progress, which stays empty.
TEST_F(Messages, CopyOfAStoredRecordLeavesTheProgressAlone) {
  reset({});
  line(record_line(1, 1));
  line("AK 1");  // progress cleared
  const size_t before = logs().size();
  line(record_line(1, 1));
  EXPECT_EQ(logs().size(), before);
  EXPECT_EQ(stored_numbers(1), (std::vector<uint32_t>{1}));
  EXPECT_FALSE(device(1)->lastRecord);
}

// ---- gaps in an answer -----------------------------------------------------------------------

// One timer answering polls: each answer starts with begin_answer, as the poll loop does.
class Answers : public Messages {
 protected:
  // Opens a new answer and returns the record number that the poll would ask from. Gaps are
  // counted per answer, so a test that skipped this call would run two answers into one.
  uint32_t poll(uint32_t dev) { return begin_answer(*engine, dev); }
  // Lines of one answer; an entry of 0 stands for a damaged frame.
  void answer(uint32_t dev, const std::vector<uint32_t>& numbers) {
    for (uint32_t r : numbers) {
      if (r == 0) {
        // The text is the same whichever timer or record the test means to lose, because the wrong
        // checksum has the frame refused before its fields count.
        handle_message(*engine, "{1\t3\t1\t1\t1\t0\t103\t9:00:03.0000}0000\r\n");
      } else {
        line(record_line(dev, r));
      }
    }
  }
  // Both ends are included.
  std::vector<uint32_t> range(uint32_t first, uint32_t last) {
    std::vector<uint32_t> out;
    for (uint32_t r = first; r <= last; ++r) out.push_back(r);
    return out;
  }
  size_t given_up_lines() {
    size_t n = 0;
    // rfind with position 0 tests for a prefix; the resulting bool adds 1 for each match.
    for (const std::string& l : logs()) n += l.rfind("WARN Giving up", 0) == 0;
    return n;
  }
};

TEST_F(Answers, GapIsAskedAgainFromItsFirstMissingNumberAndNothingIsGivenUp) {
  EXPECT_EQ(poll(1), 1u);
  answer(1, {1, 2, 0, 4, 5});  // record 3 damaged on the radio
  EXPECT_EQ(stored_numbers(1), (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(device(1)->lastRecord, 2u);  // the progress stays
  // Normally a poll asks from the last record held, here 2. After a gap it asks from the first
  // missing one, 3, since 4 and 5 were dropped to keep the store in order and have to come again
  // with it.
  EXPECT_EQ(poll(1), 3u);
  answer(1, {3, 4, 5});
  EXPECT_EQ(stored_numbers(1), range(1, 5));
  EXPECT_EQ(device(1)->lastRecord, 5u);
  EXPECT_EQ(poll(1), 5u);  // back to asking from the last record held
  answer(1, {5, 6});
  EXPECT_EQ(stored_numbers(1), range(1, 6));
  EXPECT_EQ(given_up_lines(), 0u);
  for (const std::string& l : logs()) {
    EXPECT_EQ(l.find("WARN Unexpected record number"), std::string::npos) << l;
    EXPECT_EQ(l.find("WARN Out of sync"), std::string::npos) << l;
  }
}

// A gap that three answers in a row show at the same place is given up with one warning, and the
// lines after it are stored; one that a later answer fills or moves is not.
TEST_F(Answers, GapSeenThreeTimesInARowAtTheSamePlaceIsGivenUp) {
  struct Case {
    const char* name;
    uint32_t dev;
    std::vector<std::vector<uint32_t>> answers;  // 0: a damaged frame
    std::vector<uint32_t> stored;
    Lines warnings;
    // A gap at 3 after record 2 gives 1, 3, 3: the third answer showing it gives the record up and
    // has its remaining lines stored, so no fourth poll is needed.
    std::vector<uint32_t> asked;  // what each poll asked from
  };
  const std::vector<Case> cases = {
      {"a hole in the numbering", 1, {{1, 2, 4, 5}, {4, 5}, {4, 5}}, {1, 2, 4, 5},
       {"WARN Giving up record 3 of device 1: missing from three answers in a row"}, {1, 3, 3}},
      {"a wider hole", 1, {{1, 2, 6}, {6, 7}, {6, 7}}, {1, 2, 6, 7},
       {"WARN Giving up records 3 to 5 of device 1: missing from three answers in a row"}, {1, 3, 3}},
      {"memory starting above 1", 2, {range(37, 40), range(37, 40), range(37, 40)}, range(37, 40),
       {"WARN Giving up records 1 to 36 of device 2: missing from three answers in a row"}, {1, 1, 1}},
      {"a damaged first frame is asked again once", 2, {{0, 2, 3}, {1, 2, 3}}, {1, 2, 3}, {}, {1, 1}},
      {"the second answer shows another gap", 1, {{1, 2, 4, 5}, {5, 6}, {3, 4, 5, 6}}, range(1, 6), {}, {1, 3, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset({});
    std::vector<uint32_t> asked;
    for (const auto& a : c.answers) {
      // The poll comes first, as it starts the answer to which the lines below belong.
      asked.push_back(poll(c.dev));
      answer(c.dev, a);
    }
    EXPECT_EQ(asked, c.asked);
    EXPECT_EQ(stored_numbers(c.dev), c.stored);
    Lines warnings;
    for (const std::string& l : logs()) {
      if (l.rfind("WARN Giving up", 0) == 0) warnings.push_back(l);
    }
    EXPECT_EQ(warnings, c.warnings);
    ASSERT_NE(device(c.dev), nullptr);
    // The progress must end at the last stored record, past any gap given up; otherwise the next
    // poll would ask for the missing numbers again.
    EXPECT_EQ(device(c.dev)->lastRecord, c.stored.back());
  }
}

TEST_F(Answers, UnreadableRecordIsGivenUpAfterThreeAnswers) {
  // Record 3's bib holds a TAB (nine fields) and record 5's time has no fraction: neither passes
  // the record check.
  const std::string tab_in_bib = "1\t3\t1\t1\t1\t0\t10\t3\t9:00:03.0000";
  const std::string no_fraction = record_line(1, "5", "105", "9:00:05");
  // Plays a timer that sends its memory from the number asked for up to record 6, with 3 and 5
  // always in their unreadable form.
  auto send = [&](uint32_t from) {
    for (uint32_t r = from; r <= 6; ++r) {
      if (r == 3) {
        line(tab_in_bib);
      } else if (r == 5) {
        line(no_fraction);
      } else {
        line(record_line(1, r));
      }
    }
  };
  std::vector<uint32_t> asked;
  for (int i = 0; i < 6; ++i) {
    asked.push_back(poll(1));
    send(asked.back());
  }
  // Answers 1 to 3 show the gap at 3. The third gives it up, stores 4 and, in the same answer,
  // meets the gap at 5 for the first time. Answers 4 and 5 make it three, so 5 is given up and 6
  // stored, and the sixth poll asks from 6 as usual.
  EXPECT_EQ(asked, (std::vector<uint32_t>{1, 3, 3, 5, 5, 6}));
  EXPECT_EQ(stored_numbers(1), (std::vector<uint32_t>{1, 2, 4, 6}));
  EXPECT_EQ(test::count_lines(*engine, "WARN Giving up record 3 of device 1: missing from three answers in a row"), 1u);
  EXPECT_EQ(test::count_lines(*engine, "WARN Giving up record 5 of device 1: missing from three answers in a row"), 1u);
  EXPECT_EQ(device(1)->lastRecord, 6u);
}

TEST_F(Answers, NumberBelowTheProgressStillResetsToTheStart) {
  // Record 5 is the last one held, so 3 lies behind the progress. That is no gap to wait for but a
  // sign that the numbering no longer fits, hence the restart from 1.
  reset({with_progress(1, 5, "9:00:05.0000")});
  EXPECT_EQ(poll(1), 5u);
  answer(1, {3, 4, 5, 6});
  EXPECT_EQ(logs(), Lines{"WARN Unexpected record number: 3 (expected 6), resetting to start"});
  EXPECT_FALSE(device(1)->lastRecord);
  EXPECT_TRUE(stored_numbers(1).empty());  // the rest of that answer was dropped
  EXPECT_EQ(poll(1), 1u);
  answer(1, range(1, 6));
  EXPECT_EQ(stored_numbers(1), range(1, 6));
}

// After an end of records the progress is empty and the timer sends its stored records again as
// copies; a frame lost among them is asked again from there, and nothing is stored out of order.
TEST_F(Answers, FrameLostAmongCopiesIsAskedAgainFromThere) {
  poll(1);
  answer(1, {1, 2, 3});
  line("AK 1");
  EXPECT_FALSE(device(1)->lastRecord);
  EXPECT_EQ(poll(1), 1u);
  // Copies do not move the progress, so it cannot say how far this answer has come; the place is
  // followed within the answer itself. That is how the next poll knows to ask from 3, although
  // record 3 is already stored.
  answer(1, {1, 2, 4, 5});  // 3 lost; 4 and 5 are new
  EXPECT_EQ(stored_numbers(1), range(1, 3));
  EXPECT_EQ(poll(1), 3u);
  answer(1, {3, 4, 5});
  EXPECT_EQ(stored_numbers(1), range(1, 5));
  EXPECT_EQ(device(1)->lastRecord, 5u);
  EXPECT_EQ(given_up_lines(), 0u);
}

// A timer whose memory was cleared and has filled up past the stored progress again: asked from
// its last record, it sends that number with another time and then the records after it. The
// records before that number must still be fetched, wherever its memory starts.
TEST_F(Answers, RecordsBeforeAnOutOfSyncRepeatAreFetchedAgain) {
  for (uint32_t first : {1u, 37u}) {
    SCOPED_TRACE(first);
    reset({with_progress(4, 50, "8:00:00.0000")});
    // The refilled memory reaches record 52, with bibs and times unlike the old ones: record 50
    // now reads 12:50:00.0000 against the 8:00:00.0000 in the progress.
    auto new_answer = [&](uint32_t from) {
      for (uint32_t r = from; r <= 52; ++r) {
        line(record_line(4, std::to_string(r), std::to_string(900 + r), fmt::format("12:{:02}:00.0000", r % 60)));
      }
    };
    EXPECT_EQ(poll(4), 50u);
    new_answer(50);
    EXPECT_EQ(test::count_lines(*engine, "WARN Out of sync with device 4, re-fetching from beginning"), 1u);
    // Records 51 and 52 of this answer must be dropped too. Storing them would put the progress at
    // 52, and the records before 50 would not be asked for again.
    EXPECT_TRUE(stored_numbers(4).empty());
    EXPECT_FALSE(device(4)->lastRecord);

    // Asked from record 1, the timer starts at its first record; one that starts above 1 does
    // so in three answers in a row.
    for (int i = 0; i < (first == 1 ? 1 : 3); ++i) {
      EXPECT_EQ(poll(4), 1u);
      new_answer(first);
    }
    // With a memory starting at 37, the numbers 1 to 36 are a gap like any other, so it takes
    // three answers before anything is stored.
    EXPECT_EQ(stored_numbers(4), range(first, 52));
    EXPECT_EQ(device(4)->lastRecord, 52u);
  }
}

// ---- battery warnings over time --------------------------------------------------------------

TEST_F(Messages, BatteryWarningIsLoggedAgainOnlyAfterNinetySecondsOfSilence) {
  const std::string warn = "WARN Pelmar #3: Low Battery";
  line("TX 3: Low Battery");
  clock->advance(std::chrono::seconds(10));
  line("TX 3: Low Battery");
  EXPECT_EQ(test::count_lines(*engine, warn), 1u);
  // This is 99.999 s after the first notice but just under 90 s after the second. The silence is
  // measured from the latest notice, including one that was not logged.
  clock->advance(std::chrono::microseconds(89'999'000));  // 89.999 s after the last one
  line("TX 3: Low Battery");
  EXPECT_EQ(test::count_lines(*engine, warn), 1u);
  // Exactly 90 s of silence is enough for the warning to be given again.
  clock->advance(std::chrono::seconds(90));
  line("TX 3: Low Battery");
  EXPECT_EQ(test::count_lines(*engine, warn), 2u);
  line("TX 3: aux Battery");  // the auxiliary warning is its own
  EXPECT_EQ(test::count_lines(*engine, "WARN Pelmar #3: aux Battery"), 1u);
  EXPECT_EQ(test::count_lines(*engine, "INFO Discovered device #3 (via battery warning)"), 1u);
}

// The first AK marks the timer as caught up and the second stays silent. A stored record takes the
// mark away, so the AK after it is news again.
TEST_F(Messages, EndOfRecordsIsLoggedOncePerCatchUp) {
  const std::string ak = "INFO Device 1 responded with AK (no more records)";
  line("AK 1");
  line("AK 1");
  EXPECT_EQ(test::count_lines(*engine, ak), 1u);
  line(record_line(1, 1));
  line("AK 1");
  EXPECT_EQ(test::count_lines(*engine, ak), 2u);
}

TEST_F(Messages, SyncConfirmationSavesTheSettings) {
  line("SY-4:   -0:00:01.25");
  const std::string file = dir.path / "pelmar_config.json";
  // The settings file is there as soon as the line has been handled, without a save requested by
  // the test.
  ASSERT_TRUE(std::filesystem::exists(file));
  EXPECT_EQ(engine->data.config.lastClockSync, kNowMs);
  // Read after the first confirmation, so the difference belongs to the second one alone: exactly
  // one more notice.
  const uint64_t before = engine->revision.load();
  line("SY-4:   -0:00:01.25");  // same moment: no settings change, still a notice
  EXPECT_EQ(engine->revision.load(), before + 1);
}

}  // namespace
}  // namespace pelmar
