/*
 * Runs change_club on a real engine and checks the state it may touch: record statuses, log,
 * stored club settings, settings file, counters and upload state. A table gives the state before,
 * the call and the state expected after, and one loop builds a fresh engine for each row. A
 * refused or cancelled change must leave everything but the log as it was. A second test makes
 * three calls on one engine, where each call starts from what the last one left.
 */
#include <gtest/gtest.h>

#include "core/service/club_change.hpp"
#include "core/service/clubs.hpp"
#include "core/store/store_writer.hpp"
#include "core/support/store_test_util.hpp"

namespace pelmar {
namespace {

using testing::make_record;
using testing::TempDir;

constexpr const char* kOld = "11111111-2222-3333-4444-555555555555";
constexpr const char* kNew = "0123abcd-4567-89ab-cdef-0123456789ab";
using S = RecordStatus;

// One case, filled by position in the table below, so the order of the fields matters. A new field
// in the middle shifts the values of every row.
struct Row {
  const char* what;
  // Before.
  std::optional<std::string> clubUUID, clubName, devicePin;
  // Only the statuses are given; the loop makes one record for each, in this order.
  std::vector<S> records;
  // The call.
  std::string uuid;
  // No name and an empty name are separate inputs. For the club already stored, both keep its
  // stored name.
  std::optional<std::string> name;
  std::string pin;
  // The answer to what happens with stored times: "resend", "new" or none. Any other text, such as
  // "Resend", cancels like no answer.
  std::optional<std::string> times;
  // After.
  std::vector<S> statuses;
  // The whole log in order, so one extra message fails the row.
  std::vector<std::string> log;
  std::optional<std::string> expUUID, expName, expPin;
  // Can be false while applied is true: choosing the same club, name and PIN again counts as
  // applied but writes no file.
  bool written;       // the settings file was written
  bool applied;       // upload status cleared, change notice, generation bumped
  // A cancelled change is a success too: its error is "" and only the log and the unchanged state
  // tell it apart.
  const char* error;  // the call's error, "" for success
};

// Two local, two synced and one skipped. "resend" counts all five and makes them local, while
// "new" turns just the two local ones into skipped, hence the "2 unsent times" in its message.
const std::vector<S> kMix = {S::Local, S::Synced, S::Skipped, S::Local, S::Synced};

// An answer is needed only when a club with a non-empty PIN is stored, the identifier differs and
// there are stored times. If one of these doesn't hold, the call goes through without an answer.
// The identifier is compared in its normal form: 32 digits without hyphens still match kOld.
const Row kRows[] = {
    {"first club with stored times: no question", std::nullopt, std::nullopt, std::nullopt, kMix, kNew, "Alpha", "42",
     std::nullopt, kMix, {"Club set: Alpha"}, kNew, "Alpha", "42", true, true, ""},
    {"resend makes every time local again", kOld, "Old", "1", kMix, kNew, "Beta", "42", "resend",
     {S::Local, S::Local, S::Local, S::Local, S::Local},
     {"Changing club: 5 existing times will be sent to Beta", "Club set: Beta"}, kNew, "Beta", "42", true, true, ""},
    {"new skips the unsent times", kOld, "Old", "1", kMix, kNew, "Beta", "42", "new",
     {S::Skipped, S::Synced, S::Skipped, S::Skipped, S::Synced},
     {"Changing club: only new times will be sent to Beta (2 unsent times from the old club won't be sent)",
      "Club set: Beta"},
     kNew, "Beta", "42", true, true, ""},
    {"new with nothing unsent", kOld, "Old", "1", {S::Synced, S::Skipped}, kNew, "Beta", "42", "new",
     {S::Synced, S::Skipped}, {"Changing club: only new times will be sent to Beta", "Club set: Beta"}, kNew, "Beta",
     "42", true, true, ""},
    {"no answer cancels", kOld, "Old", "1", kMix, kNew, "Beta", "42", std::nullopt, kMix, {"Club change cancelled"},
     kOld, "Old", "1", false, false, ""},
    {"answers are case-sensitive", kOld, "Old", "1", kMix, kNew, "Beta", "42", "Resend", kMix,
     {"Club change cancelled"}, kOld, "Old", "1", false, false, ""},
    {"club change without stored times", kOld, "Old", "1", {}, kNew, "Beta", "42", std::nullopt, {},
     {"Club set: Beta"}, kNew, "Beta", "42", true, true, ""},
    {"same club without a name keeps the stored name", kOld, "Old", "1", kMix, "11111111222233334444555555555555",
     std::nullopt, "2", std::nullopt, kMix, {"Club set: 11111111-2222-3333-4444-555555555555"}, kOld, "Old", "2", true,
     true, ""},
    {"same club, same everything: nothing written", kOld, "Old", "1", kMix, kOld, "", "1", std::nullopt, kMix,
     {"Club set: 11111111-2222-3333-4444-555555555555"}, kOld, "Old", "1", false, true, ""},
    {"empty stored PIN counts as no club", kOld, "Old", "", kMix, kNew, std::nullopt, "42", std::nullopt, kMix,
     {"Club set: 0123abcd-4567-89ab-cdef-0123456789ab"}, kNew, std::nullopt, "42", true, true, ""},
    {"different club without a name drops the old name", kOld, "Old", "1", kMix, kNew, std::nullopt, "", "resend",
     {S::Local, S::Local, S::Local, S::Local, S::Local},
     {"Changing club: 5 existing times will be sent to 0123abcd-4567-89ab-cdef-0123456789ab",
      "Club set: 0123abcd-4567-89ab-cdef-0123456789ab"},
     kNew, std::nullopt, "", true, true, ""},
    {"no club identifier in the text", kOld, "Old", "1", kMix, "0123abcd-4567-89ab-cdef-0123456789a", "Beta", "42",
     "resend", kMix, {}, kOld, "Old", "1", false, false, "That doesn't contain a club ID."},
};

TEST(ClubChange, ChoiceByClubChangeAndStoredTimes) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.what);
    TempDir dir;
    EngineData data;
    data.dataDir = dir.path();
    data.config.clubUUID = row.clubUUID;
    data.config.clubName = row.clubName;
    data.config.devicePin = row.devicePin;
    uint32_t n = 0;
    for (S s : row.records) {
      Record r = make_record(3, ++n);
      r.status = s;
      data.records.push_back(r);
      data.keys.insert(key_of(r));
    }
    auto engine = testing::make_engine(std::move(data), std::make_shared<ManualClock>());
    // Values unlike the defaults, so that both clearing them and leaving them alone can be seen
    // afterwards.
    engine->poll.upload = UploadStatus{1, "old error", 2, 3};
    engine->poll.uploadNextAttempt = 99'999;
    engine->poll.uploadBatch = 25;
    engine->poll.uploadBackoffMs = 8000;
    // Read after the engine is made, because only the step made by the call counts.
    const uint64_t revision = engine->revision.load();

    Status st = change_club(*engine, row.uuid, row.name, row.pin, row.times);
    if (*row.error) {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error(), row.error);
    } else {
      ASSERT_TRUE(st.ok()) << st.error();
    }

    std::vector<S> statuses;
    for (const Record& r : engine->data.records) statuses.push_back(r.status);
    EXPECT_EQ(statuses, row.statuses);
    // A change of status must be marked for saving. An applied row whose statuses stay the same
    // makes no demand on the flag.
    if (statuses != row.records) {
      EXPECT_TRUE(engine->data.recordsDirty);
    }
    if (!row.applied) {
      EXPECT_FALSE(engine->data.recordsDirty);
    }
    std::vector<std::string> log;
    for (const auto& e : engine->log().entries()) log.push_back(e.message);
    EXPECT_EQ(log, row.log);
    EXPECT_EQ(engine->data.config.clubUUID, row.expUUID);
    EXPECT_EQ(engine->data.config.clubName, row.expName);
    EXPECT_EQ(engine->data.config.devicePin, row.expPin);
    // The directory is new for each row, so a file found here was not left by an earlier one.
    EXPECT_EQ(std::filesystem::exists(dir / kConfigFile), row.written);
    if (row.written) {
      // The file must match the settings in memory byte for byte, so neither may be updated
      // without the other.
      EXPECT_EQ(testing::read_file(dir / kConfigFile), config_to_json(engine->data.config));
    }
    // Only a new identifier voids an upload in flight; any applied choice voids its refusal.
    EXPECT_EQ(engine->clubGeneration.load(), row.applied && row.clubUUID != row.expUUID ? 1u : 0u);
    // Also moves when the same club is applied again, where clubGeneration stays at 0.
    EXPECT_EQ(engine->clubSettingsGeneration.load(), row.applied ? 1u : 0u);
    EXPECT_EQ(engine->revision.load(), row.applied ? revision + 1 : revision);
    if (row.applied) {
      EXPECT_EQ(engine->poll.upload, UploadStatus{});
      EXPECT_EQ(engine->poll.uploadNextAttempt, 0);
    } else {
      EXPECT_EQ(engine->poll.upload, (UploadStatus{1, "old error", 2, 3}));
      EXPECT_EQ(engine->poll.uploadNextAttempt, 99'999);
    }
    // The schedule's batch size and back-off stay.
    EXPECT_EQ(engine->poll.uploadBatch, 25u);
    EXPECT_EQ(engine->poll.uploadBackoffMs, 8000);
  }
}

// Pins the level of each message: a cancel is Info, the notice about existing times is Warn and
// the club set is Success. The three calls log one, two and two messages, five in all.
TEST(ClubChange, LogLevels) {
  TempDir dir;
  EngineData data;
  data.dataDir = dir.path();
  data.config.clubUUID = kOld;
  data.config.devicePin = "1";
  // One stored time is enough to make an answer necessary.
  data.records.push_back(make_record(1, 1));
  auto engine = testing::make_engine(std::move(data), std::make_shared<ManualClock>());
  ASSERT_TRUE(change_club(*engine, kNew, "B", "2", std::nullopt).ok());
  // The cancelled call left kOld in place, so this is still a change of club and logs the notice
  // again.
  ASSERT_TRUE(change_club(*engine, kNew, "B", "2", "new").ok());
  // Going back to kOld is a change once more. The PIN holds a word that no expected message has,
  // so the search below can find a leak.
  ASSERT_TRUE(change_club(*engine, kOld, "A", "pin-secret-77", "new").ok());
  std::vector<LogLevel> levels;
  for (const auto& e : engine->log().entries()) levels.push_back(e.level);
  EXPECT_EQ(levels, (std::vector<LogLevel>{LogLevel::Info, LogLevel::Warn, LogLevel::Success, LogLevel::Warn,
                                           LogLevel::Success}));
  // The PIN never reaches the log.
  for (const auto& e : engine->log().entries()) EXPECT_EQ(e.message.find("secret"), std::string::npos) << e.message;
}

}  // namespace
}  // namespace pelmar
