#include "core/engine/poll.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/engine/change_notice.hpp"
#include "core/engine/control.hpp"
#include "core/engine/device_table.hpp"
#include "core/link/link.hpp"
#include "core/support/engine_harness.hpp"

namespace pelmar {
namespace {

using Lines = std::vector<std::string>;

// 2025-06-01 12:00:00.000 UTC; the tests run with TZ=UTC.
constexpr int64_t kStartUs = int64_t{1748779200} * 1'000'000;
constexpr int64_t kStartMs = kStartUs / 1000;
constexpr int64_t kMs = 1000;  // µs

Device known(uint32_t num, std::optional<uint32_t> last = std::nullopt) {
  Device d;
  d.deviceNum = num;
  d.lastRecord = last;
  if (last) d.lastTime = fmt::format("9:00:{:02}.0", *last % 60);
  return d;
}

class PollLoop : public ::testing::Test {
 protected:
  void start(std::vector<Device> devices, std::optional<uint32_t> maxDevices = std::nullopt, bool answers = false) {
    EngineData data;
    data.dataDir = dir.path;
    data.devices = std::move(devices);
    data.config.maxDevices = maxDevices;
    data.config.selectedPortPath = "/dev/ttyTEST";
    engine = test::make_engine(clock, test::tracked_opener(port->opener(), quiet), std::move(data));
    driver.quiet = answers ? quiet : nullptr;
    ASSERT_TRUE(start_engine(engine).ok());
  }

  void TearDown() override {
    clock->free_run();
    if (engine) stop_engine(*engine);
    engine.reset();
  }

  // Payloads written so far, and their times relative to the start in ms.
  Lines sent() {
    Lines out;
    for (const auto& w : port->writes()) out.push_back(test::payload_of(w.bytes));
    return out;
  }
  std::vector<int64_t> sent_at_ms() {
    std::vector<int64_t> out;
    for (const auto& w : port->writes()) out.push_back((w.at_us - kStartUs) / kMs);
    return out;
  }
  bool sent_count(size_t n) { return port->writes().size() >= n; }
  bool logged(const std::string& line) { return test::count_lines(*engine, line) > 0; }

  test::ScopedTz tz{"UTC"};
  test::DirGuard dir{test::temp_dir()};
  std::shared_ptr<test::StepClock> clock = std::make_shared<test::StepClock>(kStartUs);
  std::shared_ptr<test::ScriptedPort> port = std::make_shared<test::ScriptedPort>(clock);
  std::shared_ptr<test::QuietTracker> quiet = std::make_shared<test::QuietTracker>();
  test::Driver driver{clock, nullptr, nullptr};
  std::shared_ptr<Engine> engine;
};

TEST_F(PollLoop, PollsKnownTimersInTableOrderThenOneCandidateWithFourHundredMsWindows) {
  // Timer 40 lies above maxDevices and is still polled; 5 has lastRecord 0.
  start({known(3, 17), known(40), known(5, 0)}, 9);
  ASSERT_TRUE(driver.run_until([&] { return sent_count(12); }));
  const Lines expected = {"TK 3 17", "TK 40 1", "TK 5 1", "TK 1 1",   // candidates 1,2,4,6,7,8,9
                          "TK 3 17", "TK 40 1", "TK 5 1", "TK 2 1",   //
                          "TK 3 17", "TK 40 1", "TK 5 1", "TK 4 1"};
  EXPECT_EQ(sent(), expected);
  // Each timer gets 400 ms; a cycle ends with 100 ms more.
  const std::vector<int64_t> at = {0, 400, 800, 1200, 1700, 2100, 2500, 2900, 3400, 3800, 4200, 4600};
  EXPECT_EQ(sent_at_ms(), at);
}

TEST_F(PollLoop, CandidatesRotateOverOneToMaxDevices) {
  struct Case {
    std::optional<uint32_t> maxDevices;
    uint32_t highest;
  };
  for (Case c : {Case{std::nullopt, 9}, Case{0, 1}, Case{150, 99}}) {
    SCOPED_TRACE(c.highest);
    TearDown();
    clock = std::make_shared<test::StepClock>(kStartUs);
    port = std::make_shared<test::ScriptedPort>(clock);
    driver = test::Driver{clock, nullptr, nullptr};
    start({}, c.maxDevices);
    ASSERT_TRUE(driver.run_until([&] { return sent_count(c.highest + 1); }));
    Lines expected;
    for (uint32_t n = 1; n <= c.highest; ++n) expected.push_back(fmt::format("TK {} 1", n));
    expected.push_back("TK 1 1");
    EXPECT_EQ(sent(), expected);
  }
}

TEST_F(PollLoop, AnsweringTimerJoinsTheListAndIsAskedFromItsLastRecord) {
  port->respond = [this](std::string_view payload) {
    if (payload == "TK 4 1") {
      port->offer(test::frame("4\t1\t1\t1\t1\t0\t11\t9:00:01.0"));
      port->offer(test::frame("4\t2\t1\t1\t1\t0\t12\t9:00:02.0"));
    }
  };
  start({}, std::nullopt, /*answers=*/true);
  ASSERT_TRUE(driver.run_until([&] { return sent_count(8); }));
  const Lines expected = {"TK 1 1", "TK 2 1", "TK 3 1", "TK 4 1",  // one candidate per cycle
                          "TK 4 2", "TK 6 1",                      // 4 known: candidates 1,2,3,5,...
                          "TK 4 2", "TK 7 1"};
  EXPECT_EQ(sent(), expected);
}

// A timer's memory as the scripted modem plays it: records 1..count, some of them missing from
// its numbering or sent in a form the record check refuses. `drop` decides, frame by frame,
// whether the radio loses a frame (the poll going out, or one line of the answer).
struct TimerMemory {
  uint32_t device = 4;
  uint32_t first = 1;
  uint32_t count = 0;
  std::set<uint32_t> holes;
  std::set<uint32_t> unreadable;
  std::function<bool()> drop = [] { return false; };

  std::string line(uint32_t r) const {
    if (unreadable.count(r)) return fmt::format("{}\t{}\t1\t1\t1\t0\t{}\t9\t9:00:{:02}.0", device, r, r, r % 60);
    return fmt::format("{}\t{}\t1\t1\t1\t0\t{}\t9:{:02}:{:02}.0", device, r, 100 + r, r / 60 % 60, r % 60);
  }
  void answer(test::ScriptedPort& port, std::string_view payload) {
    const std::string prefix = fmt::format("TK {} ", device);
    if (payload.rfind(prefix, 0) != 0 || drop()) return;
    const uint32_t from = std::max<uint32_t>(1, static_cast<uint32_t>(std::stoul(std::string(payload.substr(prefix.size())))));
    std::string bytes;
    for (uint32_t r = std::max(from, first); r < first + count; ++r) {
      if (!holes.count(r) && !drop()) bytes += test::frame(line(r));
    }
    if (from >= first + count && !drop()) bytes += test::frame(fmt::format("AK {}", device));
    port.offer(bytes);
  }
  // The records that a perfect radio would deliver readably.
  std::vector<uint32_t> readable() const {
    std::vector<uint32_t> out;
    for (uint32_t r = first; r < first + count; ++r) {
      if (!holes.count(r) && !unreadable.count(r)) out.push_back(r);
    }
    return out;
  }
};

class PollGaps : public PollLoop {
 protected:
  void play(TimerMemory& memory) {
    port->respond = [this, &memory](std::string_view payload) { memory.answer(*port, payload); };
    start({known(memory.device)}, memory.device, /*answers=*/true);
  }
  std::vector<uint32_t> stored(uint32_t device) {
    std::vector<uint32_t> out;
    std::lock_guard lock(engine->data_mu);
    for (const Record& r : engine->data.records) {
      if (r.deviceNum == device) out.push_back(r.recordNum);
    }
    return out;
  }
  // The polls of one timer, which are one per cycle.
  Lines polls_of(uint32_t device) {
    Lines out;
    for (const std::string& p : sent()) {
      if (p.rfind(fmt::format("TK {} ", device), 0) == 0) out.push_back(p);
    }
    return out;
  }
  Lines warnings() {
    Lines out;
    for (const std::string& l : test::log_lines(*engine)) {
      if (l.rfind("WARN", 0) == 0 && l.find("Not connected to a Tarvik club") == std::string::npos) out.push_back(l);
    }
    return out;
  }
};

// A record that never arrives readably holds the timer up for one more cycle, not for the race.
TEST_F(PollGaps, MissingOrUnreadableRecordDoesNotStallTheTimer) {
  struct Case {
    const char* name;
    uint32_t first;
    std::set<uint32_t> holes;
    std::set<uint32_t> unreadable;
    bool damage_first_frame;  // of the first answer only
    Lines polls;
    Lines warnings;
  };
  const Case cases[] = {
      {"a hole in the numbering", 1, {3}, {}, false, {"TK 4 1", "TK 4 3", "TK 4 3", "TK 4 5"},
       {"WARN Giving up record 3 of device 4: missing from three answers in a row"}},
      {"an unreadable record", 1, {}, {3}, false, {"TK 4 1", "TK 4 3", "TK 4 3", "TK 4 5"},
       {"WARN Unknown message format: 4", "WARN Unknown message format: 4", "WARN Unknown message format: 4",
        "WARN Giving up record 3 of device 4: missing from three answers in a row"}},
      {"a damaged first frame", 1, {}, {}, true, {"TK 4 1", "TK 4 1", "TK 4 5"}, {}},
      {"a memory that starts above 1", 37, {}, {}, false, {"TK 4 1", "TK 4 1", "TK 4 1", "TK 4 41"},
       {"WARN Giving up records 1 to 36 of device 4: missing from three answers in a row"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    clock = std::make_shared<test::StepClock>(kStartUs);
    port = std::make_shared<test::ScriptedPort>(clock);
    quiet = std::make_shared<test::QuietTracker>();
    driver = test::Driver{clock, nullptr, nullptr};
    TimerMemory memory;
    memory.first = c.first;
    memory.count = 5;
    memory.holes = c.holes;
    memory.unreadable = c.unreadable;
    if (c.damage_first_frame) {
      // The first line of the first answer arrives with a broken checksum.
      port->respond = [this, &memory, answered = false](std::string_view payload) mutable {
        if (payload.rfind("TK 4 ", 0) != 0) return;
        if (!answered) {
          answered = true;
          std::string first = test::frame(memory.line(1));
          first.replace(first.size() - 6, 4, "0000");
          port->offer(first);
          for (uint32_t r = 2; r <= 5; ++r) port->offer(test::frame(memory.line(r)));
          return;
        }
        memory.answer(*port, payload);
      };
      start({known(memory.device)}, memory.device, /*answers=*/true);
    } else {
      play(memory);
    }
    ASSERT_TRUE(driver.run_until([&] { return polls_of(4).size() >= c.polls.size(); }));
    EXPECT_EQ(stored(4), memory.readable());
    EXPECT_EQ(polls_of(4), c.polls);
    Lines got = warnings();
    if (c.damage_first_frame) {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].rfind("WARN Failed to parse message: CRC mismatch", 0), 0u) << got[0];
    } else {
      EXPECT_EQ(got, c.warnings);
    }
  }
}

// 300 records over a link that loses 2 % of its frames at random, the polls included: every
// record is stored exactly once within a bounded number of cycles.
TEST_F(PollGaps, LossyLinkStoresEveryRecordOnceInBoundedCycles) {
  constexpr uint32_t kRecords = 300;
  constexpr size_t kCycleBound = 40;
  std::mt19937 rng(20260601);
  std::bernoulli_distribution lost(0.02);
  size_t dropped = 0;
  TimerMemory memory;
  memory.count = kRecords;
  memory.drop = [&] {
    const bool d = lost(rng);
    dropped += d;
    return d;
  };
  play(memory);
  ASSERT_TRUE(driver.run_until([&] { return stored(4).size() >= kRecords || polls_of(4).size() > kCycleBound; }));
  const std::vector<uint32_t> got = stored(4);
  EXPECT_EQ(got, memory.readable());  // each number once, in order
  const size_t cycles = polls_of(4).size();
  EXPECT_LE(cycles, kCycleBound);
  EXPECT_EQ(warnings(), Lines{});  // nothing given up
  RecordProperty("records_stored", static_cast<int>(got.size()));
  RecordProperty("cycles", static_cast<int>(cycles));
  std::printf("lossy link: %zu of %u records stored in %zu cycles, %zu frames lost\n", got.size(), kRecords, cycles,
              dropped);
}

TEST_F(PollLoop, SendErrorSkipsTheRestOfTheCycleAndBatteryExpiryStillRuns) {
  port->fail_write = [](std::string_view payload) { return payload == "TK 2 1"; };
  start({known(1), known(2), known(3)}, 3);
  {
    std::lock_guard lock(engine->poll_mu);
    engine->poll.battery[3].main = kStartMs - 90'000;
  }
  ASSERT_TRUE(driver.run_until([&] { return sent_count(3); }));
  // "TK 2 1" fails at 400 ms: no window after it, "TK 3 1" is skipped, the cycle ends at once.
  EXPECT_EQ(sent(), (Lines{"TK 1 1", "TK 1 1", "TK 1 1"}));
  EXPECT_EQ(sent_at_ms(), (std::vector<int64_t>{0, 500, 1000}));
  EXPECT_EQ(test::count_lines(*engine, "ERROR Poll error: Resource temporarily unavailable (os error 11)"), 2u);
  EXPECT_EQ(test::count_lines(*engine, "SUCCESS Pelmar #3: battery warning cleared"), 1u);
}

TEST_F(PollLoop, BatteryWarningsClearNinetySecondsAfterTheyWereRaised) {
  auto notices = std::make_shared<std::vector<int64_t>>();  // ms after the start
  start({known(1)}, 1);  // one timer, no candidate: a cycle lasts 500 ms
  set_listener(*engine, std::make_shared<Listener>([notices, c = clock](std::optional<LogEntry> e) {
    if (!e) notices->push_back((c->now_us() - kStartUs) / kMs);
  }));
  {
    std::lock_guard lock(engine->poll_mu);
    engine->poll.battery[2] = BatteryState{kStartMs + 1'000, kStartMs + 1'000};
    engine->poll.battery[3].main = kStartMs + 1'000;
    engine->poll.battery[4].aux = kStartMs + 20'250;
  }
  ASSERT_TRUE(driver.run_until([&] { return logged("SUCCESS Pelmar #4: auxiliary battery warning cleared"); }));
  std::vector<std::pair<int64_t, std::string>> clears;
  for (const LogEntry& e : engine->log().entries()) {
    if (e.message.find("battery") != std::string::npos) clears.emplace_back(e.at - kStartMs, e.message);
  }
  // The first end of cycle at or after raise + 90 s: cycles end at 400, 900, 1400, ... ms.
  const std::vector<std::pair<int64_t, std::string>> expected = {
      {91'400, "Pelmar #2: battery warning cleared"},
      {91'400, "Pelmar #2: auxiliary battery warning cleared"},
      {91'400, "Pelmar #3: battery warning cleared"},
      {110'400, "Pelmar #4: auxiliary battery warning cleared"},
  };
  EXPECT_EQ(clears, expected);
  EXPECT_EQ(*notices, (std::vector<int64_t>{91'400, 110'400}));  // one notice per end of cycle
  std::lock_guard lock(engine->poll_mu);
  EXPECT_EQ(engine->poll.battery.size(), 3u);  // entries stay, their times are cleared
  EXPECT_FALSE(engine->poll.battery[2].main || engine->poll.battery[2].aux);
}

TEST_F(PollLoop, ClockSyncIsSentThirteenMsBeforeItsInstantWithItsTimeText) {
  Device one = known(1, 3);
  start({one, known(2)}, 2);  // every number known: cycles of two timers, 900 ms each
  ASSERT_TRUE(driver.run_until([&] { return sent_count(1); }));
  {
    std::lock_guard lock(engine->poll_mu);
    engine->poll.restamp[2] = RestampWindow{1, 1};  // replaced by the keep-times sync
  }
  ASSERT_TRUE(queue_clock_sync(*engine, true).ok());
  ASSERT_TRUE(driver.run_until([&] { return sent_count(4); }));
  // Taken at 12:00:00.400 (the second device step): T = .420, sent at .407, text names .430.
  EXPECT_EQ(sent(), (Lines{"TK 1 3", "SY 12:00:00.43", "TK 2 1", "TK 1 3"}));
  EXPECT_EQ(sent_at_ms(), (std::vector<int64_t>{0, 407, 807, 1307}));
  EXPECT_TRUE(logged("INFO Broadcast time sync: 12:00:00.43"));
  {
    std::lock_guard lock(engine->poll_mu);
    ASSERT_EQ(engine->poll.restamp.size(), 1u);
    EXPECT_EQ(engine->poll.restamp[1].deadline, kStartMs + 400 + 30'000);
    EXPECT_EQ(engine->poll.restamp[1].record, 3u);
  }

  // Two requests before the next device step: one broadcast, in the second one's mode, which
  // leaves the windows alone.
  ASSERT_TRUE(queue_clock_sync(*engine, true).ok());
  ASSERT_TRUE(queue_clock_sync(*engine, false).ok());
  ASSERT_TRUE(driver.run_until([&] { return sent_count(7); }));
  EXPECT_EQ(test::count_lines(*engine, "INFO Time sync queued for the next poll window (keeping original times)"), 2u);
  EXPECT_EQ(test::count_lines(*engine, "INFO Time sync queued for the next poll window (re-sending adjusted times)"),
            1u);
  const Lines all = sent();
  EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const std::string& p) { return p.rfind("SY ", 0) == 0; }), 2);
  std::lock_guard lock(engine->poll_mu);
  EXPECT_EQ(engine->poll.restamp[1].deadline, kStartMs + 400 + 30'000);
}

// A stop that comes while the broadcast waits for its send moment drops the broadcast, the last
// 1 ms sleep before the moment included.
TEST_F(PollLoop, StopWhileTheSyncWaitsForItsSendMomentDropsTheBroadcast) {
  struct Case {
    const char* name;
    int64_t stop_after_ms;  // the stop comes in the sleep that begins here (after 12:00:00)
  } cases[] = {
      {"in the sleep to 15 ms before the instant", 400},
      {"in the last 1 ms sleep, which ends 13 ms before it", 406},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    clock = std::make_shared<test::StepClock>(kStartUs);
    port = std::make_shared<test::ScriptedPort>(clock);
    driver = test::Driver{clock, nullptr, nullptr};
    start({known(1, 3), known(2)}, 2);
    ASSERT_TRUE(driver.run_until([&] { return sent_count(1); }));
    ASSERT_TRUE(queue_clock_sync(*engine, true).ok());
    // Taken at 12:00:00.400: the instant is .420, the send at .407.
    ASSERT_TRUE(driver.run_until([&] {
      std::lock_guard lock(engine->poll_mu);
      return !engine->poll.pendingSync && clock->monotonic_us() == kStartUs + c.stop_after_ms * kMs;
    }));
    std::shared_ptr<PollSession> session;
    {
      std::lock_guard lock(engine->session_mu);
      session = engine->session;
    }
    ASSERT_TRUE(session);
    session->stop.store(true);  // as stop_engine begins, before it waits for the poll thread
    clock->step();
    clock->free_run();
    stop_engine(*engine);
    for (const std::string& p : sent()) EXPECT_NE(p.rfind("SY ", 0), 0u) << p;
    EXPECT_EQ(test::count_lines(*engine, "INFO Broadcast time sync: 12:00:00.43"), 0u);
  }
}

// The operator sets the computer's clock back by an hour while a broadcast waits for its send
// moment: the broadcast is timed afresh on the corrected clock instead of waiting for an hour.
TEST_F(PollLoop, ClockSyncIsTimedAfreshWhenTheWallClockStepsBack) {
  start({known(1, 3), known(2)}, 2);
  ASSERT_TRUE(driver.run_until([&] { return sent_count(1); }));
  ASSERT_TRUE(queue_clock_sync(*engine, false).ok());
  bool stepped = false;
  driver.modem = [&] {
    std::lock_guard lock(engine->poll_mu);
    if (!stepped && !engine->poll.pendingSync) {
      // Taken at 12:00:00.400 and sleeping to 15 ms before .420.
      clock->step_wall_us(-int64_t{3600} * 1'000'000);
      stepped = true;
    }
    return false;
  };
  ASSERT_TRUE(driver.run_until([&] { return sent_count(4); }, 5'000));
  // Woken at 11:00:00.405: the instant is now .430, sent 13 ms before it, its text naming .440.
  EXPECT_EQ(sent(), (Lines{"TK 1 3", "SY 11:00:00.44", "TK 2 1", "TK 1 3"}));
  EXPECT_EQ(clock->monotonic_us() - kStartUs >= 417 * kMs, true);
  EXPECT_TRUE(logged("INFO Broadcast time sync: 11:00:00.44"));
}

// A wall clock that keeps stepping back could keep the broadcast waiting for ever; a stop ends
// the wait.
TEST_F(PollLoop, StopEndsTheSyncWaitWhileTheWallClockKeepsSteppingBack) {
  start({known(1, 3), known(2)}, 2);
  ASSERT_TRUE(driver.run_until([&] { return sent_count(1); }));
  ASSERT_TRUE(queue_clock_sync(*engine, true).ok());
  ASSERT_TRUE(driver.run_until([&] {
    std::lock_guard lock(engine->poll_mu);
    return !engine->poll.pendingSync;  // the poll thread sleeps in the wait now
  }));
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    stop_engine(*engine);
    stopped = true;
  });
  std::atomic<bool> keep_stepping{true};
  const bool ended = test::eventually([&] {
    if (keep_stepping) {
      clock->step_wall_us(-1'000'000);
      clock->step();
    }
    return stopped.load();
  });
  keep_stepping = false;
  if (!ended) clock->free_run();
  stopper.join();
  EXPECT_TRUE(ended);
  EXPECT_TRUE(logged("SUCCESS System stopped"));
  EXPECT_EQ(test::session_link(*engine), nullptr);
}

TEST(ClockSyncInstant, TenMsBoundaryFifteenToTwentyFiveMsAhead) {
  test::ScopedTz tz("UTC");
  struct Case {
    int64_t taken_ms;  // after 12:00:00 local
    int64_t instant_ms;
    const char* text;
  };
  const Case cases[] = {
      {0, 20, "12:00:00.03"},
      {6, 30, "12:00:00.04"},
      {4, 20, "12:00:00.03"},
      {5, 30, "12:00:00.04"},
      {11'999'975 - 11'999'000 + 43'199'000, 43'200'000, "00:00:00.01"},  // 23:59:59.975: past midnight
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.taken_ms);
    const int64_t t = sync_instant_us(kStartUs + c.taken_ms * kMs);
    EXPECT_EQ(t, kStartUs + c.instant_ms * kMs);
    EXPECT_EQ(sync_time_text(t), c.text);
  }
}

TEST_F(PollLoop, PauseLetsTheWindowEndThenSendsNothingUntilResumed) {
  start({known(1), known(2)}, 2);
  ASSERT_TRUE(driver.run_until([&] { return sent_count(1); }));
  pause_modem(*engine);  // during timer 1's window
  ASSERT_TRUE(driver.run_until([&] { return clock->now_us() >= kStartUs + 10'000 * kMs; }));
  EXPECT_EQ(sent(), Lines{"TK 1 1"});
  resume_modem(*engine);
  ASSERT_TRUE(driver.run_until([&] { return sent_count(2); }));
  EXPECT_EQ(sent().back(), "TK 1 1");

  // An AT exchange owns the modem: the loop idles the same way.
  test::session_link(*engine)->command_mode_flag().store(true);
  const size_t before = port->writes().size();
  const int64_t until = clock->now_us() + 5'000 * kMs;
  ASSERT_TRUE(driver.run_until([&] { return clock->now_us() >= until; }));
  EXPECT_EQ(port->writes().size(), before);
  test::session_link(*engine)->command_mode_flag().store(false);
  ASSERT_TRUE(driver.run_until([&] { return sent_count(before + 3); }));
}

// Reopening is paced on the monotonic clock: the wall clock set back by an hour right after
// the first attempt does not hold the next ones up.
TEST_F(PollLoop, ReconnectsGoOnWhenTheWallClockStepsBack) {
  start({}, 9);
  ASSERT_TRUE(driver.run_until([&] { return sent_count(1); }));
  port->fail_opens("No such file or directory (os error 2)");
  port->unplug();
  ASSERT_TRUE(test::eventually([&] { return !test::session_link(*engine)->is_open(); }));
  const int64_t lost_at = clock->monotonic_us();
  bool stepped = false;
  bool plugged_back = false;
  driver.modem = [&] {
    if (!stepped && port->opens() >= 2) {
      clock->step_wall_us(-int64_t{3600} * 1'000'000);
      stepped = true;
    }
    if (!plugged_back && clock->monotonic_us() >= lost_at + 5'000 * kMs) {
      port->fail_opens(std::nullopt);
      plugged_back = true;
    }
    return false;
  };
  ASSERT_TRUE(driver.run_until([&] {
    return logged("SUCCESS Modem reconnected on /dev/ttyTEST") || clock->monotonic_us() > lost_at + 20'000 * kMs;
  }));
  EXPECT_TRUE(stepped);
  EXPECT_TRUE(logged("SUCCESS Modem reconnected on /dev/ttyTEST"));
  EXPECT_EQ(port->opens(), 5);  // the start, then attempts at once, +2 s, +4 s, +6 s
  EXPECT_LE(clock->monotonic_us(), lost_at + 6'500 * kMs);
}

TEST_F(PollLoop, LostModemIsReopenedEveryTwoSecondsWithOneLineEach) {
  start({}, 9);
  ASSERT_TRUE(driver.run_until([&] { return sent_count(3); }));  // TK 1, TK 2, TK 3
  port->fail_opens("No such file or directory (os error 2)");
  port->unplug();
  ASSERT_TRUE(test::eventually([&] { return !test::session_link(*engine)->is_open(); }));
  const int64_t lost_at = clock->now_us();
  bool plugged_back = false;
  driver.modem = [&] {
    if (!plugged_back && clock->now_us() >= lost_at + 5'000 * kMs) {
      port->fail_opens(std::nullopt);
      plugged_back = true;
    }
    return false;
  };
  ASSERT_TRUE(driver.run_until([&] { return sent_count(5); }));

  EXPECT_EQ(test::count_lines(*engine,
                              "ERROR Lost the modem on /dev/ttyTEST (Input/output error (os error 5)); trying to "
                              "reconnect"),
            1u);
  EXPECT_EQ(test::count_lines(*engine, "SUCCESS Modem reconnected on /dev/ttyTEST"), 1u);
  const std::vector<int64_t> opens = port->open_times();
  ASSERT_EQ(opens.size(), 5u);  // the start, then attempts at once, +2 s, +4 s, +6 s
  int64_t lost_line_at = 0;
  for (const LogEntry& e : engine->log().entries()) {
    if (e.message.rfind("Lost the modem", 0) == 0) lost_line_at = e.at;
  }
  EXPECT_EQ(opens[1] / kMs, lost_line_at);  // the first attempt comes with the line
  for (size_t i = 2; i < opens.size(); ++i) EXPECT_EQ(opens[i] - opens[i - 1], 2'000 * kMs);
  // The cycle counter kept its value across the outage: the candidates go on with 4 and 5.
  EXPECT_EQ(sent(), (Lines{"TK 1 1", "TK 2 1", "TK 3 1", "TK 4 1", "TK 5 1"}));
  std::lock_guard lock(engine->poll_mu);
  EXPECT_FALSE(engine->poll.reconnecting);
}

}  // namespace
}  // namespace pelmar
