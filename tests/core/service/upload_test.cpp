#include "core/service/upload_worker.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/engine/control.hpp"
#include "core/engine/upload_gate.hpp"
#include "core/service/club_change.hpp"
#include "core/service/clubs.hpp"
#include "core/service/upload_pass.hpp"
#include "core/service/upload_request.hpp"
#include "core/store/store_writer.hpp"
#include "core/support/fake_service.hpp"
#include "core/support/hooked_clock.hpp"
#include "core/support/store_test_util.hpp"
#include "core/support/thread_park.hpp"

namespace pelmar {
namespace {

using test::FakeService;
using testing::make_record;
using testing::ScopedTz;
using testing::TempDir;

constexpr const char* kClub = "0123abcd-4567-89ab-cdef-0123456789ab";

// A times target whose answer to an upload waits until the test releases it.
struct GatedTarget {
  explicit GatedTarget(int status = 200, std::string body = "{}") {
    service.on("POST", "/api/v1/records", [this, status, body](const test::SeenRequest&, httplib::Response& res) {
      entered = true;
      test::eventually([this] { return release.load(); });
      res.status = status;
      res.set_content(body, "application/json");
    });
  }
  FakeService service;
  std::atomic<bool> entered{false}, release{false};
};

class Uploader : public ::testing::Test {
 protected:
  void SetUp() override {
    EngineData data;
    data.dataDir = dir.path();
    data.config.apiUrl = target.base() + "//";
    data.config.clubUUID = kClub;
    data.config.devicePin = "0042";
    data.config.installId = "inst-1";
    engine = testing::make_engine(std::move(data), clock);
    engine->http.timeout = std::chrono::seconds(5);
    target.on("POST", "/api/v1/records", [this](const test::SeenRequest&, httplib::Response& res) {
      std::pair<int, std::string> next{200, "{}"};
      {
        std::lock_guard lock(mu);
        if (!replies.empty()) {
          next = replies.front();
          replies.pop_front();
        }
      }
      res.status = next.first;
      if (next.first == 302) res.set_header("Location", "/elsewhere");
      if (!next.second.empty()) res.set_content(next.second, "application/json");
    });
  }
  void script(std::vector<std::pair<int, std::string>> r) {
    std::lock_guard lock(mu);
    replies.assign(r.begin(), r.end());
  }
  void add(Record r) {
    std::lock_guard lock(engine->data_mu);
    engine->data.keys.insert(key_of(r));
    engine->data.records.push_back(std::move(r));
  }
  int64_t pass() { return upload_pass(*engine, "http://127.0.0.1:9"); }
  // Two records of timer 7 whose upload pass is in flight: the worker that runs it, once the
  // gated target holds the request.
  std::jthread pass_in_flight(GatedTarget& gated) {
    {
      std::lock_guard lock(engine->data_mu);
      engine->data.config.apiUrl = gated.service.base();
      engine->data.recordsDirty = true;
    }
    add(make_record(7, 1));
    add(make_record(7, 2));
    std::jthread worker([w = std::weak_ptr<Engine>(engine)] { run_uploader(w, "http://127.0.0.1:9"); });
    if (!test::eventually([&] { return gated.entered.load(); })) ADD_FAILURE() << "the pass never reached the target";
    return worker;
  }
  std::vector<nlohmann::json> bodies() {
    std::vector<nlohmann::json> out;
    for (const auto& r : target.requests()) out.push_back(nlohmann::json::parse(r.body));
    return out;
  }
  std::vector<RecordStatus> statuses() {
    std::vector<RecordStatus> out;
    for (const auto& r : engine->data.records) out.push_back(r.status);
    return out;
  }
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    for (const auto& e : engine->log().entries()) out.push_back(e.message);
    return out;
  }

  ScopedTz tz{"UTC"};
  TempDir dir;
  FakeService target;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<Engine> engine;
  std::mutex mu;
  std::deque<std::pair<int, std::string>> replies;
};

TEST_F(Uploader, GoldenRequestAndAcceptedReply) {
  add(make_record(7, 1));
  script({{200, R"({"club_name":"Tartu SK"})"}});
  EXPECT_EQ(pass(), 1000);
  auto reqs = target.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/api/v1/records");  // both trailing slashes of the target dropped
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].header("User-Agent"), "pelmar-app/0.1.0");
  EXPECT_EQ(reqs[0].body,
            R"({"application_id":"pelmar-bridge","classname":"Pelmar","club":"0123abcd-4567-89ab-cdef-0123456789ab",)"
            R"("device_num":7,"install_id":"inst-1","name":"Pelmar #7","pin":"0042","records":[{"bib":"7","ch":"1",)"
            R"("microseconds":1750000000001000,"record_num":1,"record_type":"0"}],"time":1750000000,)"
            R"("uuid":"0123abcd-4567-89ab-cdef-000200000007"})");
  EXPECT_EQ(engine->data.records[0].status, RecordStatus::Synced);
  EXPECT_EQ(engine->data.records[0].syncTime, clock->now_us());
  EXPECT_TRUE(engine->data.recordsDirty);
  EXPECT_EQ(engine->poll.upload, (UploadStatus{clock->now_ms(), std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(messages(), std::vector<std::string>{"Synced 1 times for Pelmar #7"});
  EXPECT_EQ(engine->data.config.clubName, "Tartu SK");
  EXPECT_EQ(testing::read_file(dir / kConfigFile), config_to_json(engine->data.config));
  EXPECT_EQ(engine->revision.load(), 2u);
  // Nothing left: idle, no request.
  EXPECT_EQ(pass(), 1000);
  EXPECT_EQ(target.requests().size(), 1u);
}

TEST_F(Uploader, BodyDetails) {
  Config c;
  c.clubUUID = "ABCDEF0123";  // ten hexadecimal digits only
  c.devicePin = "9";
  EXPECT_EQ(device_uuid("0123abcd-4567-89ab-cdef-0123456789ab", 12), "0123abcd-4567-89ab-cdef-000200000012");
  EXPECT_EQ(device_uuid("ABCDEF0123", 12), "abcdef01-2300-0000-0000-000200000012");
  auto body = nlohmann::json::parse(upload_body(c, 12, {}, 5));
  EXPECT_EQ(body["install_id"], "pelmar-bridge");
  EXPECT_EQ(body["name"], "Pelmar #12");
  EXPECT_EQ(body["club"], "ABCDEF0123");
}

TEST_F(Uploader, OldestDeviceFirstThenBatchesOfOneDevice) {
  auto rec = [](uint32_t dev, uint32_t num, int64_t acquired) {
    Record r = make_record(dev, num);
    r.acquired = acquired;
    return r;
  };
  add(rec(2, 1, 100));
  add(rec(2, 2, 200));
  add(rec(1, 5, 50));
  add(rec(2, 3, 300));
  add(rec(1, 4, 50));  // same time as record 5: the lower number goes first
  EXPECT_EQ(pass(), 500);
  EXPECT_EQ(pass(), 1000);
  auto b = bodies();
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0]["device_num"], 1);
  EXPECT_EQ(b[0]["records"][0]["record_num"], 4);
  EXPECT_EQ(b[0]["records"][1]["record_num"], 5);
  EXPECT_EQ(b[1]["device_num"], 2);
  ASSERT_EQ(b[1]["records"].size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(b[1]["records"][i]["record_num"], i + 1);
  EXPECT_EQ(messages(), (std::vector<std::string>{"Synced 2 times for Pelmar #1", "Synced 3 times for Pelmar #2"}));
}

TEST_F(Uploader, TwoHundredFiftyRecordsGoAsHundredHundredFifty) {
  for (uint32_t i = 1; i <= 250; ++i) add(make_record(5, i));
  EXPECT_EQ(pass(), 500);
  EXPECT_EQ(pass(), 500);
  EXPECT_EQ(pass(), 1000);
  auto b = bodies();
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b[0]["records"].size(), 100u);
  EXPECT_EQ(b[1]["records"].size(), 100u);
  EXPECT_EQ(b[2]["records"].size(), 50u);
  EXPECT_EQ(b[1]["records"][0]["record_num"], 101);
  EXPECT_EQ(b[2]["records"][49]["record_num"], 250);
  for (auto s : statuses()) EXPECT_EQ(s, RecordStatus::Synced);
}

TEST_F(Uploader, RefusalsBackOffOrWaitTheCodedDelay) {
  add(make_record(7, 1));
  struct Row {
    int status;
    std::string body;
    std::string text;
    int64_t delay;
    uint64_t batch;
    int64_t backoff;
  };
  const std::string club = "Invalid club or PIN; use Change club in Settings";
  const Row rows[] = {
      // Retryable, in a row: the back-off doubles to a minute, the batch halves down to ten.
      {500, "", "HTTP 500", 2000, 50, 2000},
      {503, R"({"error":2})", club, 4000, 25, 4000},
      {429, "", "HTTP 429", 8000, 12, 8000},
      {400, R"({"error":"7","message":"bad"})", "bad", 16000, 10, 16000},
      {400, R"({"error":7.5})", "HTTP 400", 32000, 10, 32000},
      {502, "<html>", "HTTP 502", 60000, 10, 60000},
      {500, R"({"message":""})", "", 60000, 10, 60000},
      {400, R"({"error":9223372036854775808})", "HTTP 400", 60000, 10, 60000},
      // Coded: the table's delay; batch size and back-off stay.
      {401, R"({"error":2})", club, 60000, 10, 60000},
      {400, R"({"error":1})", "This computer's clock is more than 3 minutes off; fix the system time", 60000, 10, 60000},
      {400, R"({"error":7,"message":"Bad bib"})", "Bad bib", 5000, 10, 60000},
      {400, R"({"error":3})", "HTTP 400", 5000, 10, 60000},
      {429, R"({"error":10,"message":"slow"})", "Tarvik says too many requests; will retry", 10000, 10, 60000},
      {400, R"({"error":11})", "HTTP 400", 60000, 10, 60000},
      {400, R"({"error":0})", "HTTP 400", 5000, 10, 60000},
      {400, R"({"error":-4})", "HTTP 400", 5000, 10, 60000},
      {409, R"({"error":12,"message":"x"})", "x", 5000, 10, 60000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.status);
    SCOPED_TRACE(row.body);
    script({{row.status, row.body}});
    // Before the next-attempt time nothing is sent.
    size_t before = target.requests().size();
    {
      std::lock_guard lock(engine->poll_mu);
      if (engine->poll.uploadNextAttempt > clock->now_ms()) {
        clock->set_us((engine->poll.uploadNextAttempt - 1) * 1000);
      }
    }
    if (before > 0) {
      EXPECT_EQ(pass(), 1000);
      EXPECT_EQ(target.requests().size(), before);
      clock->advance(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(pass(), 1000);
    ASSERT_EQ(target.requests().size(), before + 1);
    const int64_t T = clock->now_ms();
    EXPECT_EQ(engine->poll.upload, (UploadStatus{std::nullopt, row.text, T, T + row.delay}));
    EXPECT_EQ(engine->poll.uploadNextAttempt, T + row.delay);
    EXPECT_EQ(engine->poll.uploadBatch, row.batch);
    EXPECT_EQ(engine->poll.uploadBackoffMs, row.backoff);
    EXPECT_EQ(statuses(), std::vector<RecordStatus>{RecordStatus::Local});
    EXPECT_EQ(messages().back(), "Failed to sync 1 times for Pelmar #7: " + row.text);
    EXPECT_EQ(engine->log().entries().back().level, LogLevel::Error);
  }
  // An accepted batch resets the back-off and doubles the batch size; the next failure starts over.
  clock->set_us(engine->poll.uploadNextAttempt * 1000);
  script({{200, "not json"}});
  EXPECT_EQ(pass(), 1000);
  EXPECT_EQ(engine->poll.upload, (UploadStatus{clock->now_ms(), std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(engine->poll.uploadBatch, 20u);
  EXPECT_EQ(engine->poll.uploadBackoffMs, 0);
  EXPECT_EQ(engine->poll.uploadNextAttempt, 0);
  add(make_record(7, 2));
  script({{500, ""}});
  pass();
  EXPECT_EQ(engine->poll.uploadBackoffMs, 2000);
  EXPECT_EQ(engine->poll.uploadBatch, 10u);
}

TEST_F(Uploader, RedirectAndTimeOutLeaveRecordsLocal) {
  add(make_record(7, 1));
  script({{302, ""}});
  pass();
  EXPECT_EQ(statuses(), std::vector<RecordStatus>{RecordStatus::Local});
  EXPECT_EQ(engine->poll.upload.lastError, "HTTP 302");
  EXPECT_EQ(engine->poll.uploadBackoffMs, 2000);

  // An interim reply is no acceptance either; any 2xx is.
  for (long status : {100L, 101L, 199L, 301L, 304L, 399L}) {
    auto o = classify_upload_reply(HttpOutcome{HttpOutcome::Kind::Reply, status, "", "", false}, std::chrono::seconds(15));
    EXPECT_EQ(o.kind, UploadOutcome::Kind::Retryable) << status;
    EXPECT_EQ(o.text, "HTTP " + std::to_string(status));
  }
  for (long status : {200L, 201L, 204L, 299L}) {
    auto o = classify_upload_reply(HttpOutcome{HttpOutcome::Kind::Reply, status, "", "", false}, std::chrono::seconds(15));
    EXPECT_EQ(o.kind, UploadOutcome::Kind::Accepted) << status;
  }
  auto timedOut = classify_upload_reply(HttpOutcome{HttpOutcome::Kind::Transport, 0, "", "Operation timed out", true},
                                        std::chrono::seconds(15));
  EXPECT_EQ(timedOut.text, "no reply from Tarvik within 15 s");

  // A real time-out against a target that never answers.
  FakeService slow;
  std::atomic<bool> release{false};
  slow.on("POST", "/api/v1/records", [&](const test::SeenRequest&, httplib::Response& res) {
    test::eventually([&] { return release.load(); }, std::chrono::seconds(30));
    res.status = 200;
  });
  {
    std::lock_guard lock(engine->data_mu);
    engine->data.config.apiUrl = slow.base();
  }
  engine->http.timeout = std::chrono::milliseconds(200);
  clock->set_us(engine->poll.uploadNextAttempt * 1000);
  pass();
  release = true;
  EXPECT_EQ(engine->poll.upload.lastError, "no reply from Tarvik within 0.2 s");
  EXPECT_EQ(engine->poll.uploadBackoffMs, 4000);
  EXPECT_EQ(statuses(), std::vector<RecordStatus>{RecordStatus::Local});
}

TEST_F(Uploader, NoRequestWithoutAClubOrBeforeTheNextAttempt) {
  add(make_record(7, 1));
  engine->poll.upload = UploadStatus{1, "e", 2, 3};
  for (auto change : std::vector<std::function<void(Config&)>>{
           [](Config& c) { c.clubUUID.reset(); }, [](Config& c) { c.devicePin = ""; },
           [](Config& c) { c.clubUUID = ""; }}) {
    Config saved = engine->data.config;
    change(engine->data.config);
    EXPECT_EQ(pass(), 1000);
    engine->data.config = saved;
  }
  engine->poll.uploadNextAttempt = clock->now_ms() + 1;
  EXPECT_EQ(pass(), 1000);
  EXPECT_TRUE(target.requests().empty());
  EXPECT_TRUE(messages().empty());
  EXPECT_EQ(engine->poll.upload, (UploadStatus{1, "e", 2, 3}));
  EXPECT_EQ(engine->revision.load(), 1u);
}

TEST_F(Uploader, DefaultTargetWhenNoneIsSet) {
  engine->data.config.apiUrl = "";
  add(make_record(7, 1));
  EXPECT_EQ(upload_pass(*engine, target.base()), 1000);
  EXPECT_EQ(target.requests().size(), 1u);
}

TEST_F(Uploader, PrunesSyncedRecordsFromBeforeLocalMidnight) {
  ScopedTz tallinn("Europe/Tallinn");
  // 2025-06-15 12:00 in Tallinn (UTC+3); its midnight is 2025-06-14 21:00 UTC.
  const int64_t midnight = int64_t{1749934800} * 1'000'000;
  clock->set_us(midnight + int64_t{12} * 3600 * 1'000'000);
  engine->data.config.clubUUID.reset();  // pruning does not need a club
  auto rec = [&](uint32_t n, int64_t us, RecordStatus s) {
    Record r = make_record(1, n, std::to_string(n));
    r.microseconds = us;
    r.status = s;
    return r;
  };
  add(rec(1, midnight - 1, RecordStatus::Synced));
  add(rec(2, midnight, RecordStatus::Synced));
  add(rec(3, midnight - 86'400'000'000, RecordStatus::Local));
  add(rec(4, midnight - 86'400'000'000, RecordStatus::Skipped));
  pass();
  std::vector<uint32_t> left;
  for (const auto& r : engine->data.records) left.push_back(r.recordNum);
  EXPECT_EQ(left, (std::vector<uint32_t>{2, 3, 4}));
  EXPECT_EQ(engine->data.keys.size(), 3u);
  EXPECT_FALSE(engine->data.keys.count(RecordKey{1, midnight - 1, "1"}));
  EXPECT_TRUE(engine->data.recordsDirty);
}

TEST(PruneCutoff, MidnightThatRepeatsOrDoesNotExist) {
  // Summer time starts at 00:00 on the second Sunday of March and ends at 01:00 on the first
  // Sunday of November, so those days' midnights are missing and doubled.
  ScopedTz tz("AAA3BBB,M3.2.0/0,M11.1.0/1");
  auto utc = [](int y, int mo, int d, int h) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    return int64_t{timegm(&tm)} * 1'000'000;
  };
  EXPECT_EQ(prune_cutoff_us(utc(2025, 6, 15, 15)), utc(2025, 6, 15, 2));  // plain summer day: UTC-2
  EXPECT_EQ(prune_cutoff_us(utc(2025, 3, 9, 15)), 0);                    // midnight skipped
  EXPECT_EQ(prune_cutoff_us(utc(2025, 11, 2, 15)), utc(2025, 11, 2, 2));  // the earlier of two
}

TEST_F(Uploader, ClubChangeDuringTheRequestDropsItsOutcome) {
  for (int replyStatus : {200, 401}) {
    SCOPED_TRACE(replyStatus);
    GatedTarget gated(replyStatus, replyStatus == 200 ? R"({"club_name":"Old Club"})" : R"({"error":2})");
    {
      std::lock_guard lock(engine->data_mu);
      engine->data.records.clear();
      engine->data.keys.clear();
      engine->data.config.apiUrl = gated.service.base();
      engine->data.config.clubUUID = kClub;
      engine->data.config.clubName = "Old";
      engine->data.config.devicePin = "1";
    }
    add(make_record(7, 1));
    std::thread worker([&] { pass(); });
    ASSERT_TRUE(test::eventually([&] { return gated.entered.load(); }));
    ASSERT_TRUE(change_club(*engine, "99999999-2222-3333-4444-555555555555", "New", "2", "resend").ok());
    gated.release = true;
    worker.join();
    EXPECT_EQ(statuses(), std::vector<RecordStatus>{RecordStatus::Local});
    EXPECT_EQ(engine->poll.upload, UploadStatus{});
    EXPECT_EQ(engine->poll.uploadNextAttempt, 0);
    EXPECT_EQ(engine->data.config.clubName, "New");
    for (const auto& m : messages()) {
      EXPECT_EQ(m.find("Synced"), std::string::npos) << m;
      EXPECT_EQ(m.find("Failed to sync"), std::string::npos) << m;
    }
  }
}

TEST_F(Uploader, SameClubChosenAgainDuringTheRequestKeepsItsAcceptance) {
  struct Case {
    const char* what;
    const char* pin;  // the PIN of the choice made while the request runs
    int replyStatus;
    bool synced;
  };
  const Case cases[] = {
      {"the page stores the club again after a login", "1", 200, true},
      {"a new PIN of the same club", "2", 200, true},
      {"a refusal under the replaced PIN is not held against the new one", "2", 401, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    GatedTarget gated(c.replyStatus, c.replyStatus == 200 ? "{}" : R"({"error":2})");
    {
      std::lock_guard lock(engine->data_mu);
      engine->data.records.clear();
      engine->data.keys.clear();
      engine->data.config.apiUrl = gated.service.base();
      engine->data.config.clubUUID = kClub;
      engine->data.config.clubName = "Club";
      engine->data.config.devicePin = "1";
    }
    {
      std::lock_guard lock(engine->poll_mu);
      engine->poll.upload = UploadStatus{};
      engine->poll.uploadNextAttempt = 0;
    }
    add(make_record(7, 1));
    std::thread worker([&] { pass(); });
    ASSERT_TRUE(test::eventually([&] { return gated.entered.load(); }));
    ASSERT_TRUE(change_club(*engine, kClub, "Club", c.pin, "new").ok());
    gated.release = true;
    worker.join();
    if (c.synced) {
      EXPECT_EQ(statuses(), std::vector<RecordStatus>{RecordStatus::Synced});
      EXPECT_TRUE(engine->data.recordsDirty);
      EXPECT_TRUE(engine->poll.upload.lastOkAt.has_value());
      EXPECT_EQ(messages().back(), "Synced 1 times for Pelmar #7");
      // Nothing is posted again.
      clock->advance(std::chrono::seconds(5));
      pass();
      EXPECT_EQ(gated.service.requests().size(), 1u);
    } else {
      EXPECT_EQ(statuses(), std::vector<RecordStatus>{RecordStatus::Local});
      EXPECT_EQ(engine->poll.upload, UploadStatus{});
      EXPECT_EQ(engine->poll.uploadNextAttempt, 0);
    }
  }
}

// Runs a hook once, on the n-th reading of the time (from 1).
class HookedClock : public ManualClock {
 public:
  int64_t now_us() const override {
    if (++reads_ == fire_at_ && hook_) hook_();
    return ManualClock::now_us();
  }
  void arm(int n, std::function<void()> hook) {
    reads_ = 0;
    fire_at_ = n;
    hook_ = std::move(hook);
  }

 private:
  mutable int reads_ = 0;
  int fire_at_ = 0;
  std::function<void()> hook_;
};

TEST_F(Uploader, ClubChangeBetweenSettingsAndRecordsSendsNothingToTheOldClub) {
  auto hooked = std::make_shared<HookedClock>();
  {
    EngineData data;
    data.dataDir = dir.path();
    data.config.apiUrl = target.base();
    data.config.clubUUID = kClub;
    data.config.devicePin = "0042";
    engine = testing::make_engine(std::move(data), hooked);
  }
  add(make_record(7, 1));
  const std::string next = "99999999-2222-3333-4444-555555555555";
  // The pass reads the clock once to prune and once more, outside any lock, after it has copied
  // the settings: the club changes right there, and a new time comes in for the new club.
  hooked->arm(2, [&] {
    ASSERT_TRUE(change_club(*engine, next, "New", "7", "new").ok());
    add(make_record(7, 2));
  });
  pass();
  pass();
  auto reqs = bodies();
  ASSERT_FALSE(reqs.empty());
  for (const auto& body : reqs) EXPECT_EQ(body["club"], next) << body.dump();
  EXPECT_EQ(statuses(), (std::vector<RecordStatus>{RecordStatus::Skipped, RecordStatus::Synced}));
}

// The status of every record as the records file on disk has it.
std::vector<std::string> stored_statuses(const std::filesystem::path& file) {
  std::vector<std::string> out;
  for (const auto& r : nlohmann::json::parse(testing::read_file(file))) out.push_back(r["status"]);
  return out;
}

TEST_F(Uploader, ShutDownSavesWhatAnUploadInFlightHadAccepted) {
  GatedTarget gated;
  std::jthread worker = pass_in_flight(gated);

  std::atomic<bool> down{false};
  std::thread closer([&] {
    shutdown_engine(*engine);
    down = true;
  });
  // The stores are saved at once, before the pass in flight has its answer...
  const auto file = dir / kRecordsFile;
  ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(file); }));
  EXPECT_EQ(stored_statuses(file), (std::vector<std::string>{"local", "local"}));
  EXPECT_FALSE(down.load());
  // ...and once more after it: the accepted records reach the disk as synced.
  gated.release = true;
  closer.join();
  EXPECT_EQ(stored_statuses(file), (std::vector<std::string>{"synced", "synced"}));
  worker.join();  // the worker ends on the closing flag and begins no further pass
  EXPECT_FALSE(begin_upload_pass(*engine));
  EXPECT_EQ(gated.service.requests().size(), 1u);
}

// The pass in flight ends after the shut-down's first save and before its wait looks: the wait
// finds no pass, and what the service accepted must reach the disk all the same. The shut-down
// reads no time before its wait, so its first reading of the clock is where the wait begins.
TEST_F(Uploader, ShutDownSavesAPassThatEndedBetweenItsFirstSaveAndItsWait) {
  auto hooked = std::make_shared<test::ThreadHooked<ManualClock>>();
  GatedTarget gated;
  {
    EngineData data;
    data.dataDir = dir.path();
    data.config.clubUUID = kClub;
    data.config.devicePin = "0042";
    engine = testing::make_engine(std::move(data), hooked);
  }
  std::jthread worker = pass_in_flight(gated);

  const auto file = dir / kRecordsFile;
  std::vector<std::string> firstSave;
  std::thread closer([&] {
    hooked->arm(std::this_thread::get_id(), [&] {
      // The first save is on disk; the service now answers and the pass ends.
      firstSave = stored_statuses(file);
      gated.release = true;
      test::eventually([&] {
        std::lock_guard lock(engine->upload_mu);
        return !engine->uploadPassRunning;
      });
    });
    shutdown_engine(*engine);
  });
  closer.join();
  worker.join();
  EXPECT_EQ(firstSave, (std::vector<std::string>{"local", "local"}));
  EXPECT_EQ(statuses(), (std::vector<RecordStatus>{RecordStatus::Synced, RecordStatus::Synced}));
  EXPECT_EQ(stored_statuses(file), (std::vector<std::string>{"synced", "synced"}));
  EXPECT_EQ(gated.service.requests().size(), 1u);
}

// The pass in flight ends after the shut-down's first save and before the shut-down looks for
// a pass at all: what the service accepted reaches the disk all the same. The test holds
// upload_mu until the shut-down, past its first save, waits for it; parks the shut-down there,
// frees upload_mu and lets the pass end before the shut-down goes on.
TEST_F(Uploader, ShutDownSavesAPassThatEndedBeforeItLookedForOne) {
  GatedTarget gated;
  std::jthread worker = pass_in_flight(gated);

  std::atomic<pid_t> closing{0};
  std::jthread closer;
  std::unique_lock gate(engine->upload_mu);
  closer = std::jthread([&] {
    closing = test::thread_tid();
    shutdown_engine(*engine);
  });
  test::ThreadParker parker;  // last, so that a failed check lets the shut-down go before the joins

  ASSERT_TRUE(test::eventually([&] { return closing.load() != 0; }));
  ASSERT_TRUE(test::wait_until_waits_on(closing, engine->upload_mu));
  const auto file = dir / kRecordsFile;
  EXPECT_EQ(stored_statuses(file), (std::vector<std::string>{"local", "local"}));  // the first save
  ASSERT_TRUE(parker.park(closing));
  gate.unlock();
  gated.release = true;
  worker.join();  // the pass has ended, and the worker on the closing flag
  EXPECT_EQ(statuses(), (std::vector<RecordStatus>{RecordStatus::Synced, RecordStatus::Synced}));
  parker.release();
  closer.join();
  EXPECT_EQ(stored_statuses(file), (std::vector<std::string>{"synced", "synced"}));
  EXPECT_EQ(gated.service.requests().size(), 1u);
}

TEST_F(Uploader, ShutDownWaitsForAPassNoLongerThanItsTimeOut) {
  engine->http.timeout = std::chrono::seconds(15);
  ASSERT_TRUE(begin_upload_pass(*engine));  // a pass that never ends
  std::atomic<bool> down{false};
  std::thread closer([&] {
    shutdown_engine(*engine);
    down = true;
  });
  // The engine's test clock stands still until moved: the wait ends only when it passes the bound.
  EXPECT_TRUE(test::eventually([&] {
    clock->advance(std::chrono::seconds(1));
    return down.load();
  }));
  closer.join();
  EXPECT_GE(clock->now_ms(), 1'750'000'000'000 + 17'000);
  end_upload_pass(*engine);
}

TEST_F(Uploader, ThreadEndsWhenClosingOrWhenTheEngineIsGone) {
  add(make_record(7, 1));
  std::thread t1([w = std::weak_ptr<Engine>(engine), base = target.base()] { run_uploader(w, base); });
  ASSERT_TRUE(test::eventually([&] { return !target.requests().empty(); }));
  engine->closing = true;
  t1.join();

  engine->closing = false;
  std::thread t2([w = std::weak_ptr<Engine>(engine)] { run_uploader(w, "http://127.0.0.1:9"); });
  ASSERT_TRUE(test::eventually([&] { return clock->sleeps() > 3; }));
  engine.reset();
  t2.join();
}

}  // namespace
}  // namespace pelmar
