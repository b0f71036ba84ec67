#include "core/engine/control.hpp"

#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/engine/settings.hpp"
#include "core/link/link.hpp"
#include "core/link/modem.hpp"
#include "core/support/engine_harness.hpp"
#include "core/support/hooked_clock.hpp"
#include "core/support/thread_park.hpp"

namespace pelmar {
namespace {

using Lines = std::vector<std::string>;

constexpr int64_t kStartUs = int64_t{1748779200} * 1'000'000;
const char* const kPort = "/dev/ttyTEST";
const char* const kNoClub = "WARN Not connected to a Tarvik club: times will be stored here but not synced.";
const char* const kResumeLine = "INFO Communication was running when the app closed; starting it again";

// Counts the ports that are open at once (from the opener's success until both halves are gone).
struct PortCounter {
  std::atomic<int> opens{0};
  std::atomic<int> live{0};
  std::atomic<int> most{0};
};

struct Held {
  explicit Held(std::shared_ptr<PortCounter> c) : counter(std::move(c)) {}
  Held(const Held&) = delete;
  ~Held() { counter->live--; }
  std::shared_ptr<PortCounter> counter;
};

class HeldReader final : public PortReader {
 public:
  HeldReader(std::unique_ptr<PortReader> in, std::shared_ptr<Held> h) : in_(std::move(in)), held_(std::move(h)) {}
  Result<size_t, IoError> read(std::span<uint8_t> buf) override { return in_->read(buf); }

 private:
  std::unique_ptr<PortReader> in_;
  std::shared_ptr<Held> held_;
};

class HeldWriter final : public PortWriter {
 public:
  HeldWriter(std::unique_ptr<PortWriter> in, std::shared_ptr<Held> h) : in_(std::move(in)), held_(std::move(h)) {}
  Result<void, IoError> write_all(std::span<const uint8_t> b) override { return in_->write_all(b); }
  Result<void, IoError> flush() override { return in_->flush(); }

 private:
  std::unique_ptr<PortWriter> in_;
  std::shared_ptr<Held> held_;
};

PortOpener counting(PortOpener inner, std::shared_ptr<PortCounter> counter, std::chrono::milliseconds delay = {}) {
  return [inner = std::move(inner), counter, delay](const std::string& path) -> Result<PortHalves, IoError> {
    if (delay.count() > 0) std::this_thread::sleep_for(delay);  // widens the window two starts could race in
    auto opened = inner(path);
    if (!opened.ok()) return fail_with(opened.error());
    counter->opens++;
    const int now = ++counter->live;
    int most = counter->most.load();
    while (now > most && !counter->most.compare_exchange_weak(most, now)) {
    }
    auto held = std::make_shared<Held>(counter);
    PortHalves halves;
    halves.reader = std::make_unique<HeldReader>(std::move(opened->reader), held);
    halves.writer = std::make_unique<HeldWriter>(std::move(opened->writer), held);
    return halves;
  };
}

class Control : public ::testing::Test {
 protected:
  void make(Config config = {}, std::chrono::milliseconds open_delay = {}) {
    EngineData data;
    data.dataDir = dir.path;
    data.config = std::move(config);
    engine = test::make_engine(clock, counting(port->opener(), counter, open_delay), std::move(data));
  }
  static Config with_port() {
    Config c;
    c.selectedPortPath = kPort;
    return c;
  }
  void TearDown() override {
    clock->free_run();
    if (engine) stop_engine(*engine);
    engine.reset();
  }
  Lines logs() { return test::log_lines(*engine); }
  bool running() {
    std::lock_guard lock(engine->poll_mu);
    return engine->poll.running;
  }

  test::ScopedTz tz{"UTC"};
  test::DirGuard dir{test::temp_dir()};
  std::shared_ptr<test::StepClock> clock = std::make_shared<test::StepClock>(kStartUs);
  std::shared_ptr<test::ScriptedPort> port = std::make_shared<test::ScriptedPort>(clock);
  std::shared_ptr<PortCounter> counter = std::make_shared<PortCounter>();
  std::shared_ptr<Engine> engine;
};

TEST_F(Control, StartWithoutAPortIsRefusedAndChangesNothing) {
  make();
  Status s = start_engine(engine);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "Please select a serial port");
  EXPECT_TRUE(logs().empty());
  EXPECT_EQ(counter->opens, 0);
  EXPECT_FALSE(engine->data.config.wasRunning);
  EXPECT_FALSE(std::filesystem::exists(dir.path / "pelmar_config.json"));
}

TEST_F(Control, StartOpensThePortMarksRunningAndRemembersIt) {
  struct Case {
    const char* name;
    std::optional<std::string> club, pin;
    bool warned;
  };
  for (const Case& c : {Case{"no club", std::nullopt, std::nullopt, true}, Case{"PIN without a club", "", "1234", true},
                        Case{"club and PIN", "c-1", "1234", false}}) {
    SCOPED_TRACE(c.name);
    TearDown();
    clock = std::make_shared<test::StepClock>(kStartUs);
    Config config = with_port();
    config.clubUUID = c.club;
    config.devicePin = c.pin;
    make(config);
    {
      std::lock_guard lock(engine->poll_mu);
      engine->poll.caughtUp[4] = true;
      engine->poll.reconnecting = true;
    }
    const uint64_t revision = engine->revision.load();
    ASSERT_TRUE(start_engine(engine).ok());
    Lines expected = {"SUCCESS Port /dev/ttyTEST opened at 9600 baud"};
    if (c.warned) expected.push_back(kNoClub);
    expected.push_back("INFO Pelmar daemon started");
    EXPECT_EQ(logs(), expected);
    EXPECT_EQ(engine->revision.load(), revision + 1);
    std::lock_guard lock(engine->poll_mu);
    EXPECT_TRUE(engine->poll.running);
    EXPECT_EQ(engine->poll.startedAt, kStartUs / 1000);
    EXPECT_EQ(engine->poll.port, kPort);
    EXPECT_FALSE(engine->poll.reconnecting);
    EXPECT_TRUE(engine->poll.caughtUp.empty());
    EXPECT_TRUE(engine->data.config.wasRunning);
  }
}

TEST_F(Control, StartWhileRunningDoesNothing) {
  make(with_port());
  ASSERT_TRUE(start_engine(engine).ok());
  const size_t lines = logs().size();
  const uint64_t revision = engine->revision.load();
  ASSERT_TRUE(start_engine(engine).ok());
  EXPECT_EQ(logs().size(), lines);
  EXPECT_EQ(engine->revision.load(), revision);
  EXPECT_EQ(counter->opens, 1);
}

TEST_F(Control, PortThatWillNotOpenIsReportedAndTheEngineStaysStopped) {
  make(with_port());
  port->fail_opens("No such file or directory (os error 2)");
  Status s = start_engine(engine);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "Failed to open port: No such file or directory (os error 2)");
  EXPECT_EQ(logs(), Lines{"ERROR Failed to open port: No such file or directory (os error 2)"});
  EXPECT_FALSE(running());
  EXPECT_FALSE(engine->data.config.wasRunning);
}

TEST_F(Control, StopEndsThePollThreadClosesTheLinkAndKeepsPortAndWasRunning) {
  make(with_port());
  ASSERT_TRUE(start_engine(engine).ok());
  ASSERT_TRUE(queue_clock_sync(*engine, true).ok());
  std::shared_ptr<Link> link = test::session_link(*engine);
  EXPECT_EQ(test::threads_named("poll"), 1);
  clock->free_run();
  stop_engine(*engine);
  const Lines all = logs();
  EXPECT_EQ(Lines(all.end() - 2, all.end()), (Lines{"INFO Pelmar daemon stopped", "SUCCESS System stopped"}));
  EXPECT_EQ(test::threads_named("poll"), 0);
  EXPECT_TRUE(test::eventually([&] { return counter->live == 0; }));  // the port is given back
  EXPECT_FALSE(link->is_open());
  std::lock_guard lock(engine->poll_mu);
  EXPECT_FALSE(engine->poll.running);
  EXPECT_FALSE(engine->poll.startedAt);
  EXPECT_FALSE(engine->poll.pendingSync);
  EXPECT_EQ(engine->poll.port, kPort);
  EXPECT_TRUE(engine->data.config.wasRunning);  // only the operator's stop command clears it
  EXPECT_FALSE(engine->session);
}

TEST_F(Control, StopWhileStoppedOnlySaysSo) {
  make(with_port());
  const uint64_t revision = engine->revision.load();
  stop_engine(*engine);
  EXPECT_EQ(logs(), Lines{"SUCCESS System stopped"});
  EXPECT_EQ(engine->revision.load(), revision + 1);
}

TEST_F(Control, ConcurrentStartsLeaveExactlyOnePollThread) {
  make(with_port(), std::chrono::milliseconds(20));
  std::vector<std::thread> starters;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    starters.emplace_back([&] { ok += start_engine(engine).ok() ? 1 : 0; });
  }
  for (std::thread& t : starters) t.join();
  EXPECT_EQ(ok, 4);
  EXPECT_EQ(counter->opens, 1);
  EXPECT_EQ(counter->most, 1);
  EXPECT_EQ(test::threads_named("poll"), 1);
  EXPECT_EQ(test::count_lines(*engine, "INFO Pelmar daemon started"), 1u);
}

TEST_F(Control, StartWaitsForAStoppedEngineModemExchangeToGiveThePortBack) {
  make(with_port());
  auto exchange = begin_modem_exchange(engine);
  ASSERT_TRUE(exchange.ok());
  EXPECT_TRUE(exchange->own);
  {
    auto second = begin_modem_exchange(engine);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error(), "the modem is already busy");
  }
  std::atomic<bool> started{false};
  std::thread starter([&] { started = start_engine(engine).ok(); });
  for (int i = 0; i < 5; ++i) {  // it looks again every 100 ms, for as long as it takes
    ASSERT_TRUE(clock->wait_sleepers(1));
    EXPECT_EQ(counter->opens, 1);
    clock->step();
  }
  ASSERT_TRUE(clock->wait_sleepers(1));
  end_modem_exchange(*engine, *exchange);
  clock->step();
  starter.join();
  EXPECT_TRUE(started);
  EXPECT_EQ(counter->opens, 2);
  EXPECT_EQ(counter->most, 1);  // the exchange port and the polling port were never open together
  EXPECT_TRUE(running());

  // While running, an exchange uses the session's link and leaves the slot alone.
  auto running_exchange = begin_modem_exchange(engine);
  ASSERT_TRUE(running_exchange.ok());
  EXPECT_FALSE(running_exchange->own);
  EXPECT_EQ(running_exchange->link, test::session_link(*engine));
  end_modem_exchange(*engine, *running_exchange);
  EXPECT_TRUE(test::session_link(*engine)->is_open());
}

// After the final save nothing may open the port again: an exchange asked for once teardown has
// begun is refused, whether communication was running or not.
TEST_F(Control, ModemExchangeAfterTeardownBeganIsRefused) {
  for (bool was_running : {false, true}) {
    SCOPED_TRACE(was_running);
    TearDown();
    counter = std::make_shared<PortCounter>();
    clock = std::make_shared<test::StepClock>(kStartUs);
    make(with_port());
    if (was_running) {
      ASSERT_TRUE(start_engine(engine).ok());
    }
    clock->free_run();
    shutdown_engine(*engine);
    const int opens = counter->opens;
    auto exchange = begin_modem_exchange(engine);
    ASSERT_FALSE(exchange.ok());
    EXPECT_EQ(exchange.error(), "the app is closing");
    EXPECT_EQ(counter->opens, opens);
    EXPECT_EQ(counter->live, 0);
  }
}

// Teardown during a stopped engine's exchange closes the exchange's link: the exchange ends at
// its next look instead of after its guard time, and the port is given back.
TEST_F(Control, TeardownEndsAStoppedEngineExchangeAtOnce) {
  make(with_port());
  auto exchange = begin_modem_exchange(engine);
  ASSERT_TRUE(exchange.ok());
  ASSERT_TRUE(exchange->own);
  Result<uint32_t> network = fail("not run");
  std::atomic<bool> done{false};
  std::thread exchanging([&] {
    network = query_network(*exchange->link, *clock);
    end_modem_exchange(*engine, *exchange);
    done = true;
  });
  ASSERT_TRUE(clock->wait_sleepers(1));  // in its guard time
  clock->step();
  ASSERT_TRUE(clock->wait_sleepers(1));
  const int64_t closed_at = clock->monotonic_us();
  shutdown_engine(*engine);
  while (!done && clock->monotonic_us() - closed_at < 3'000'000) {
    if (clock->sleepers() > 0) clock->step();
    std::this_thread::yield();
  }
  exchanging.join();
  EXPECT_EQ(network.error(), "the port is closed");
  EXPECT_LE(clock->monotonic_us() - closed_at, 20'000);
  EXPECT_EQ(counter->live, 0);
  std::lock_guard lock(engine->exchange_mu);
  EXPECT_FALSE(engine->exchange);
}

TEST_F(Control, ModemExchangeWithoutAPortIsRefused) {
  make();
  auto exchange = begin_modem_exchange(engine);
  ASSERT_FALSE(exchange.ok());
  EXPECT_EQ(exchange.error(), "Choose the modem's serial port first");
  EXPECT_EQ(counter->opens, 0);
}

TEST_F(Control, ResumeAtStartUpFollowsWasRunning) {
  struct Case {
    const char* name;
    bool wasRunning;
    bool port;
    bool opens;
    bool runs;
    bool wasRunningAfter;
    Lines logs;
  };
  const Lines started = {kResumeLine,
                         "SUCCESS Port /dev/ttyTEST opened at 9600 baud", kNoClub, "INFO Pelmar daemon started"};
  const std::vector<Case> cases = {
      {"was running", true, true, true, true, true, started},
      {"was running, port gone", true, true, false, false, false,
       {kResumeLine,
        "ERROR Failed to open port: No such file or directory (os error 2)"}},
      {"was running, no port chosen", true, false, true, false, true, {}},
      {"was stopped by the operator", false, true, true, false, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    clock = std::make_shared<test::StepClock>(kStartUs);
    Config config = c.port ? with_port() : Config{};
    config.wasRunning = c.wasRunning;
    make(config);
    port->fail_opens(c.opens ? std::nullopt : std::optional<std::string>("No such file or directory (os error 2)"));
    resume_if_running(engine);
    EXPECT_EQ(logs(), c.logs);
    EXPECT_EQ(running(), c.runs);
    EXPECT_EQ(current_settings(*engine).wasRunning, c.wasRunningAfter);
  }
}

// The resume thread can come late, after the operator has started communication: what it found
// is the operator's own start. Then the operator clears the port (which stops communication and
// keeps wasRunning) just as the resume looks at the settings; the resume's first reading of the
// time is its log line, between its look and its start. Nothing the operator did is undone.
TEST_F(Control, ALateResumeLeavesWhatTheOperatorDidAlone) {
  auto hooked = std::make_shared<test::ThreadHooked<test::StepClock>>(kStartUs);
  clock = hooked;
  make(with_port());
  ASSERT_TRUE(start_engine(engine).ok());  // the operator's start
  ASSERT_TRUE(current_settings(*engine).wasRunning);
  clock->free_run();
  // The operator's port cleared while running, as set_port(null) does it.
  std::atomic<bool> cleared{false};
  auto clear_port = [&] {
    change_settings(*engine, [](Config& c) { c.selectedPortPath.reset(); });
    stop_engine(*engine);
    cleared = true;
  };
  std::thread op;
  std::thread resume([&] {
    hooked->arm(std::this_thread::get_id(), [&] {
      // On a thread of its own, so that a resume holding the start's lock here is not stuck.
      op = std::thread(clear_port);
      test::eventually([&] { return cleared.load(); }, std::chrono::seconds(1));
    });
    resume_if_running(engine);
  });
  resume.join();
  if (op.joinable()) op.join();
  if (!cleared) clear_port();  // the resume found the operator's start and left it alone
  ASSERT_TRUE(test::eventually([&] { return cleared.load(); }));
  EXPECT_FALSE(running());
  EXPECT_TRUE(current_settings(*engine).wasRunning);  // only the operator's stop clears it
  EXPECT_EQ(test::count_lines(*engine, kResumeLine), 0u);
}

// The operator's stop clears wasRunning in the same hold of the control lock as the stop itself,
// so a start-up resume that comes while the stop is under way waits for it and starts nothing.
// The stop is held just before it clears wasRunning: a helper takes data_mu at the stop's first
// log line, the stop then waits for data_mu and is parked there while data_mu is freed. The
// resume runs until it has ended or waits for the control lock; then the stop goes on.
TEST_F(Control, AResumeDuringTheOperatorsStopLeavesItStopped) {
  auto hooked = std::make_shared<test::ThreadHooked<test::StepClock>>(kStartUs);
  clock = hooked;
  make(with_port());
  ASSERT_TRUE(start_engine(engine).ok());  // the operator's start
  clock->free_run();

  std::atomic<bool> take{false}, held{false}, hold{true}, resumed{false};
  std::atomic<pid_t> stopping{0}, resuming{0};
  std::jthread holder([&] {
    if (!test::eventually([&] { return take.load(); })) return;
    std::lock_guard lock(engine->data_mu);
    held = true;
    test::eventually([&] { return !hold.load(); });
  });
  std::jthread stopper([&] {
    stopping = test::thread_tid();
    hooked->arm(std::this_thread::get_id(), [&] {
      take = true;
      test::eventually([&] { return held.load(); });
    });
    stop_by_operator(*engine);
  });
  std::jthread resume;
  test::ThreadParker parker;  // last, so that a failed check lets the stop go before the joins

  ASSERT_TRUE(test::eventually([&] { return stopping.load() != 0; }));
  ASSERT_TRUE(test::wait_until_waits_on(stopping, engine->data_mu));
  ASSERT_TRUE(parker.park(stopping));
  hold = false;
  holder.join();
  resume = std::jthread([&] {
    resuming = test::thread_tid();
    resume_if_running(engine);
    resumed = true;
  });
  ASSERT_TRUE(test::eventually([&] { return resuming.load() != 0; }));
  ASSERT_TRUE(test::wait_until_waits_on(resuming, engine->control_mu, [&] { return resumed.load(); }));
  parker.release();
  resume.join();
  stopper.join();

  EXPECT_FALSE(running());
  EXPECT_FALSE(current_settings(*engine).wasRunning);
  EXPECT_EQ(test::count_lines(*engine, kResumeLine), 0u);
  EXPECT_EQ(test::count_lines(*engine, "INFO Pelmar daemon started"), 1u);
}

// The resume looks at the settings only once it holds the control lock: an operator's
// clear-port-and-stop made while it waits for the lock is what it finds. The test holds the lock
// until the resume waits for it, parks the resume there, frees the lock and lets the operator act.
TEST_F(Control, AResumeWaitingForTheControlLockFindsThePortTheOperatorCleared) {
  make(with_port());
  ASSERT_TRUE(start_engine(engine).ok());  // the operator's start
  clock->free_run();

  std::atomic<pid_t> resuming{0};
  std::jthread resume;
  std::unique_lock control(engine->control_mu);
  resume = std::jthread([&] {
    resuming = test::thread_tid();
    resume_if_running(engine);
  });
  test::ThreadParker parker;  // last, so that a failed check lets the resume go before the joins

  ASSERT_TRUE(test::eventually([&] { return resuming.load() != 0; }));
  ASSERT_TRUE(test::wait_until_waits_on(resuming, engine->control_mu));
  ASSERT_TRUE(parker.park(resuming));
  control.unlock();
  // The operator's port cleared while running, as set_port(null) does it.
  change_settings(*engine, [](Config& c) { c.selectedPortPath.reset(); });
  stop_engine(*engine);
  parker.release();
  resume.join();

  EXPECT_FALSE(running());
  EXPECT_TRUE(current_settings(*engine).wasRunning);  // set_port's stop keeps it
  EXPECT_EQ(test::count_lines(*engine, kResumeLine), 0u);
}

TEST_F(Control, ShutdownStopsKeepsWasRunningSavesAndRefusesLaterStarts) {
  make(with_port());
  ASSERT_TRUE(start_engine(engine).ok());
  {
    std::lock_guard lock(engine->data_mu);
    Record r;
    r.deviceNum = 1;
    r.recordNum = 1;
    engine->data.records.push_back(r);
    engine->data.recordsDirty = true;
  }
  clock->free_run();
  shutdown_engine(*engine);
  EXPECT_FALSE(running());
  EXPECT_TRUE(engine->closing.load());
  EXPECT_TRUE(current_settings(*engine).wasRunning);
  EXPECT_TRUE(std::filesystem::exists(dir.path / "pelmar_records.json"));
  EXPECT_EQ(test::count_lines(*engine, "SUCCESS System stopped"), 1u);

  Status s = start_engine(engine);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), kClosingText);
  EXPECT_EQ(counter->opens, 1);
  resume_if_running(engine);  // a resume refused for closing keeps wasRunning for the next launch
  EXPECT_TRUE(current_settings(*engine).wasRunning);

  shutdown_engine(*engine);  // a second call finds it stopped and only saves again
  EXPECT_EQ(test::count_lines(*engine, "SUCCESS System stopped"), 1u);
}

TEST_F(Control, PauseOutlivesStopAndStart) {
  make(with_port());
  pause_modem(*engine);
  ASSERT_TRUE(start_engine(engine).ok());
  clock->free_run();
  stop_engine(*engine);
  ASSERT_TRUE(start_engine(engine).ok());
  EXPECT_TRUE(port->writes().empty());
  {
    std::lock_guard lock(engine->poll_mu);
    EXPECT_TRUE(engine->poll.paused);
  }
  EXPECT_EQ(test::count_lines(*engine, "WARN Modem paused: no commands will be sent"), 1u);
  resume_modem(*engine);
  EXPECT_TRUE(test::eventually([&] { return !port->writes().empty(); }));
  EXPECT_EQ(test::count_lines(*engine, "SUCCESS Modem resumed"), 1u);
}

TEST_F(Control, ClockSyncIsRefusedWhenStoppedOrPaused) {
  make(with_port());
  Status stopped = queue_clock_sync(*engine, true);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error(), "System not running");
  ASSERT_TRUE(start_engine(engine).ok());
  pause_modem(*engine);
  const size_t lines = logs().size();
  Status paused = queue_clock_sync(*engine, false);
  ASSERT_FALSE(paused.ok());
  EXPECT_EQ(paused.error(), "Resume the modem to sync clocks");
  EXPECT_EQ(logs().size(), lines);
  std::lock_guard lock(engine->poll_mu);
  EXPECT_FALSE(engine->poll.pendingSync);
}

TEST_F(Control, SettersClampStoreAndNotifyAsTheySay) {
  make();
  struct Case {
    const char* name;
    std::function<void(Engine&)> set;
    std::function<bool(const Config&)> stored;
    bool written;
    bool notified;
  };
  const std::vector<Case> cases = {
      {"max devices 0 becomes 1", [](Engine& e) { store_max_devices(e, 0); },
       [](const Config& c) { return c.maxDevices == 1u; }, true, true},
      {"the same again writes nothing but notifies", [](Engine& e) { store_max_devices(e, 1); },
       [](const Config& c) { return c.maxDevices == 1u; }, false, true},
      {"max devices 150 becomes 99", [](Engine& e) { store_max_devices(e, 150); },
       [](const Config& c) { return c.maxDevices == 99u; }, true, true},
      {"always on top never notifies", [](Engine& e) { set_always_on_top_setting(e, true); },
       [](const Config& c) { return c.alwaysOnTop; }, true, false},
      {"an empty theme is stored as empty", [](Engine& e) { set_theme_setting(e, ""); },
       [](const Config& c) { return c.theme == std::string(); }, true, true},
      {"theme case counts", [](Engine& e) { set_theme_setting(e, "LIGHT"); },
       [](const Config& c) { return c.theme == "LIGHT"; }, true, true},
  };
  const auto file = dir.path / "pelmar_config.json";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(file);
    const uint64_t revision = engine->revision.load();
    c.set(*engine);
    EXPECT_TRUE(c.stored(current_settings(*engine)));
    EXPECT_EQ(std::filesystem::exists(file), c.written);
    EXPECT_EQ(engine->revision.load(), revision + (c.notified ? 1 : 0));
  }
}

}  // namespace
}  // namespace pelmar
