// The page events: the log entry's text, the listener's two paths, the change pump, and no
// deadlock when many threads log while snapshots run.
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "app/events.hpp"
#include "app/snapshot.hpp"
#include "app_harness.hpp"
#include "core/base/log.hpp"
#include "core/engine/change_notice.hpp"
#include "core/engine/device_table.hpp"

using namespace pelmar;
using namespace pelmar::testing;
using nlohmann::json;

TEST(Events, SerializedLogEntries) {
  const std::pair<LogEntry, std::string> cases[] = {
      {{"plain", 1700000000123, LogLevel::Info}, R"({"at":1700000000123,"level":"info","message":"plain"})"},
      {{"say \"hi\" \\ back", 1, LogLevel::Success}, R"({"at":1,"level":"success","message":"say \"hi\" \\ back"})"},
      {{"line1\nline2\r\tend", -5, LogLevel::Warn}, R"({"at":-5,"level":"warn","message":"line1\nline2\r\tend"})"},
      {{"Zürich · 東京 ✓", 0, LogLevel::Error}, R"({"at":0,"level":"error","message":"Zürich · 東京 ✓"})"},
      {{std::string("nul\x01\x1f", 5), 2, LogLevel::Info}, R"({"at":2,"level":"info","message":"nul\u0001\u001f"})"},
      {{"bad \xff byte", 3, LogLevel::Info}, "{\"at\":3,\"level\":\"info\",\"message\":\"bad \xef\xbf\xbd byte\"}"},
  };
  for (const auto& [entry, text] : cases) {
    // Starts non-empty to show that the function appends to the string and keeps what it already
    // holds.
    std::string out = "prefix:";
    serialize_log_entry(entry, out);
    EXPECT_EQ(out, "prefix:" + text);
    // The page reads back exactly the message (valid UTF-8 in, same text out).
    if (entry.message.find('\xff') == std::string::npos) {
      // The entry with the byte 0xFF is left out because that byte is replaced on the way and
      // cannot be read back.
      EXPECT_EQ(json::parse(text)["message"], entry.message);
    }
  }
}

// A call without an entry means that something changed: it sets the shared flag and sends nothing.
// A call with an entry sends a log event before it returns and needs no pump.
TEST(Events, ListenerSendsLogLinesAndOnlyFlagsChanges) {
  auto events = std::make_shared<RecordingEmitter>();
  auto dirty = std::make_shared<std::atomic<bool>>(false);
  auto listener = make_ui_listener(events, dirty);
  (*listener)(std::nullopt);
  EXPECT_TRUE(dirty->load());
  EXPECT_TRUE(events->events().empty());
  (*listener)(LogEntry{"x", 5, LogLevel::Success});
  ASSERT_EQ(events->events().size(), 1u);
  EXPECT_EQ(events->events()[0].name, "log");
  EXPECT_EQ(events->events()[0].payload, R"({"at":5,"level":"success","message":"x"})");
  // Emit errors are swallowed.
  events->fail_with("no page");
  (*listener)(LogEntry{"y", 6, LogLevel::Info});
}

// The flag holds no count, so any number of changes between two pump runs merge into one event. A
// pump run returns true if it sent one and clears the flag, so the run right after it returns
// false.
TEST(Events, TenChangesGiveOneChangedEvent) {
  auto events = std::make_shared<RecordingEmitter>();
  auto dirty = std::make_shared<std::atomic<bool>>(false);
  auto listener = make_ui_listener(events, dirty);
  for (int i = 0; i < 10; ++i) (*listener)(std::nullopt);
  EXPECT_TRUE(pump_changes_once(*events, *dirty));
  EXPECT_FALSE(pump_changes_once(*events, *dirty));
  (*listener)(std::nullopt);
  EXPECT_TRUE(pump_changes_once(*events, *dirty));
  auto changed = events->named("changed");
  // Eleven calls to the listener gave two events: one for the first ten and one for the last.
  ASSERT_EQ(changed.size(), 2u);
  EXPECT_EQ(changed[0].payload, "null");
}

namespace {

// A clock whose sleeps wait for the test's go-ahead, one period at a time.
class GateClock final : public Clock {
 public:
  int64_t now_us() const override { return 0; }
  void sleep_for(std::chrono::milliseconds d) override {
    std::unique_lock lock(mu_);
    // Counted and announced under the lock before waiting, so period() can tell that the thread
    // has really reached its sleep.
    ++sleeping_;
    last_ = d;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_ > 0; });
    // Both counters drop under one lock. Otherwise period() could see the release used up while
    // the old sleep still counted, and return before the pump had done its work.
    --released_;
    --sleeping_;
  }
  // Lets one sleep end and waits until the sleeper is back in its next sleep.
  void period() {
    std::unique_lock lock(mu_);
    // Also covers the first call, when the pump thread may not have reached its sleep yet.
    cv_.wait(lock, [&] { return sleeping_ > 0; });
    ++released_;
    cv_.notify_all();
    // The pump works between two sleeps, so once it sleeps again the work of this round is
    // finished and the test can check the events without a race.
    cv_.wait(lock, [&] { return released_ == 0 && sleeping_ > 0; });
  }
  void release_forever() {
    std::lock_guard lock(mu_);
    // Enough releases that later sleeps do not block. period() is of no use afterwards, as it
    // waits for the count to fall to 0.
    released_ = 1 << 30;
    cv_.notify_all();
  }
  std::chrono::milliseconds last() {
    std::lock_guard lock(mu_);
    return last_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int sleeping_ = 0;
  int released_ = 0;
  std::chrono::milliseconds last_{0};
};

}  // namespace

TEST(Events, PumpThreadSendsOneChangedPerPeriod) {
  auto events = std::make_shared<RecordingEmitter>();
  auto dirty = std::make_shared<std::atomic<bool>>(false);
  auto clock = std::make_shared<GateClock>();
  auto listener = make_ui_listener(events, dirty);
  // The pump gets a weak pointer, so it does not keep the emitter alive. The flag and the clock
  // are captured by reference and must outlive the thread, which the join below ensures.
  std::thread pump([&, weak = std::weak_ptr<EventEmitter>(events)] { changed_pump(weak, dirty, clock); });

  clock->period();  // nothing changed: nothing sent
  EXPECT_EQ(events->count("changed"), 0u);
  EXPECT_EQ(clock->last(), std::chrono::milliseconds(100));
  for (int i = 0; i < 10; ++i) (*listener)(std::nullopt);
  clock->period();
  EXPECT_EQ(events->count("changed"), 1u);
  // A period without a change must add no event, which shows that the pump cleared the flag when
  // it sent the last one.
  clock->period();
  EXPECT_EQ(events->count("changed"), 1u);
  (*listener)(std::nullopt);
  clock->period();
  EXPECT_EQ(events->count("changed"), 2u);

  // The pump ends once the application's emitter is gone.
  std::weak_ptr<RecordingEmitter> gone = events;
  events.reset();
  // The listener was made with the emitter, so it is dropped as well before the pump wakes to find
  // the emitter gone.
  listener.reset();
  // Must come before the join, because the pump is still held in its sleep and would never end.
  clock->release_forever();
  pump.join();
  EXPECT_TRUE(gone.expired());
}

TEST(Events, LinesBeforeTheListenerOnlyInLogs) {
  SetUpApp t;
  const auto logged = t.events->named("log");
  ASSERT_FALSE(logged.empty());
  // The first event is the simulation warning; the start-up line came before the listener.
  EXPECT_EQ(json::parse(logged[0].payload)["message"], kSimulationWarning);
  for (const auto& e : logged) {
    EXPECT_FALSE(json::parse(e.payload)["message"].get<std::string>().starts_with("Pelmar App 0.1.0"));
  }
  // The logs command also returns the lines from before the listener, so the start-up line missing
  // from the events comes first here.
  const auto logs = call_ok(t.app, "logs");
  EXPECT_TRUE(logs[0]["message"].get<std::string>().starts_with("Pelmar App 0.1.0 · data in "));
  // Every later line arrives as an event, in order, with the level in lower case.
  t.events->clear();
  call_ok(t.app, "log", {{"level", "success"}, {"message", "done"}});
  ASSERT_EQ(t.events->count("log"), 1u);
  EXPECT_EQ(json::parse(t.events->named("log")[0].payload)["level"], "success");
}

TEST(Events, ManyThreadsLoggingWhileSnapshotsRun) {
  SetUpApp t;
  Engine& engine = t.engine();
  {
    // Held just while the records are added; the block ends before any thread starts.
    std::lock_guard lock(engine.data_mu);
    for (uint32_t i = 0; i < 2000; ++i) {
      Record r;
      // Spreads the records over devices 1, 2 and 3. Device 1, which the snapshots open, gets 667
      // of the 2000.
      r.deviceNum = 1 + i % 3;
      r.recordNum = i;
      r.acquired = i;
      engine.data.records.push_back(r);
    }
  }
  t.events->clear();
  constexpr int kThreads = 8;
  constexpr int kLines = 300;
  std::atomic<bool> stop{false};
  std::atomic<int> snapshots{0};
  std::vector<std::thread> threads;
  for (int s = 0; s < 2; ++s) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        auto r = call(t.app, "snapshot", {{"openDevice", 1}});
        if (r) ++snapshots;
      }
    });
  }
  std::vector<std::thread> loggers;
  for (int k = 0; k < kThreads; ++k) {
    // `k` is captured by value because the loop changes it while the threads are already running.
    loggers.emplace_back([&, k] {
      for (int i = 0; i < kLines; ++i) {
        engine.log().info("thread " + std::to_string(k) + " line " + std::to_string(i));
        // Mixes change notices with the log lines, so both paths of the listener run at once
        // beside the snapshots.
        if (i % 10 == 0) notify_changed(engine);
        if (i % 50 == 0) call_ok(t.app, "log", {{"level", "warn"}, {"message", "page " + std::to_string(i)}});
      }
    });
  }
  // The loggers are joined first and the flag is set afterwards, so the snapshot threads keep
  // running for as long as lines are written. A deadlock would show as a join that never returns.
  for (auto& th : loggers) th.join();
  stop = true;
  for (auto& th : threads) th.join();
  EXPECT_GT(snapshots.load(), 0);
  // Every line of the test reached the page once.
  size_t ours = 0;
  for (const auto& e : t.events->named("log")) {
    const std::string m = json::parse(e.payload)["message"];
    // Adds 1 for a line of this test and 0 for others, which the app may log meanwhile.
    ours += m.starts_with("thread ") || m.starts_with("page ");
  }
  // Each thread writes 300 lines of its own and 6 through the command, at i = 0, 50 and so on up
  // to 250. Eight threads make 8 * 306 = 2448, so a lost or doubled line fails the test.
  EXPECT_EQ(ours, static_cast<size_t>(kThreads * (kLines + kLines / 50)));
}
