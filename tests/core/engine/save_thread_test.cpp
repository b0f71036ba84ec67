/*
 * Runs persist_loop on a second thread whose sleeps end only when the test allows it, then checks
 * files in a temporary directory and the engine's error log. The loop gets a weak pointer to the
 * engine, and the test first waits until it sleeps. After that the test changes the data, grants
 * one sleep with step(), and looks at the result once the loop sleeps again or its future is
 * ready. The last two tests start no loop and check what shutdown_engine and the engine's
 * destruction write.
 */
#include "core/engine/save_thread.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>

#include "core/engine/control.hpp"
#include "core/engine/device_table.hpp"
#include "core/engine/record_table.hpp"
#include "core/store/load.hpp"
#include "core/store/store_writer.hpp"
#include "core/support/store_test_util.hpp"

namespace pelmar {
namespace {

using testing::read_file;
using testing::TempDir;

// A manual clock whose sleeps wait for the test: each step() lets exactly one sleep end, so the
// thread under test runs one wake-up at a time with no real waiting.
class SteppedClock : public ManualClock {
 public:
  explicit SteppedClock(int64_t start_us) : ManualClock(start_us) {}
  ~SteppedClock() override { release(); }

  void sleep_for(std::chrono::milliseconds d) override {
    std::unique_lock lock(mu_);
    // Counted before blocking, so a test that sees the new count knows the work before this sleep
    // is finished.
    ++arrivals_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return granted_ > 0 || released_; });
    // After release() a sleep can end with no grant left, and the unsigned count must not drop
    // below zero.
    if (granted_ > 0) --granted_;
    lock.unlock();
    ManualClock::sleep_for(d);
  }

  // Waits until `n` sleeps have begun, or until `done` reports the thread finished.
  bool wait_arrivals(uint64_t n, const std::shared_future<void>& done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::unique_lock lock(mu_);
    while (arrivals_ < n) {
      if (done.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return false;
      if (std::chrono::steady_clock::now() > deadline) return false;
      // The thread's end does not signal cv_, so the wait is cut into short slices to look at
      // `done` again.
      cv_.wait_for(lock, std::chrono::milliseconds(5));
    }
    return true;
  }

  // Ends one sleep; true when the thread went to sleep again, false when it ended.
  bool step(const std::shared_future<void>& done) {
    uint64_t next;
    {
      std::lock_guard lock(mu_);
      ++granted_;
      // Read under the same lock as the grant: with one arrival so far the target is 2. Read
      // later, the woken thread might already have arrived, and the target would be 3, a sleep
      // that nobody grants.
      next = arrivals_ + 1;
    }
    cv_.notify_all();
    return wait_arrivals(next, done);
  }

  // Stays in force: every later sleep also returns at once, so the loop needs its own reason to
  // end, such as `closing` or a destroyed engine.
  void release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t arrivals_ = 0;
  uint64_t granted_ = 0;
  bool released_ = false;
};

class PersistLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    EngineData data;
    data.dataDir = dir.path();
    engine = testing::make_engine(std::move(data), clock);
    done = std::async(std::launch::async, [weak = std::weak_ptr<Engine>(engine)] { persist_loop(weak); }).share();
    // Once the loop is in its first sleep, a change made by a test is met by the next granted
    // wake-up.
    ASSERT_TRUE(clock->wait_arrivals(1, done));
  }
  void TearDown() override {
    // Set before the release, so the freed loop finds a reason to end. The engine is null in the
    // test that resets it.
    if (engine) engine->closing = true;
    clock->release();
    done.wait();
  }
  bool ended() { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
  std::vector<std::string> errors() {
    std::vector<std::string> out;
    for (const LogEntry& e : engine->log().entries()) {
      if (e.level == LogLevel::Error) out.push_back(e.message);
    }
    return out;
  }
  void store(uint32_t device, uint32_t number) {
    // One lock covers all three changes, so the loop cannot save a state between them.
    std::lock_guard lock(engine->data_mu);
    upsert_device(engine->data, testing::make_device(device));
    ASSERT_TRUE(store_record(engine->data, testing::make_record(device, number)));
    update_device_progress(engine->data, device, number, "9:00:00.0", *clock);
  }

  // Declared first and so destroyed last: the engine's final save on destruction still finds its
  // directory.
  TempDir dir;
  std::shared_ptr<SteppedClock> clock = std::make_shared<SteppedClock>(1'750'000'000'000'000);
  std::shared_ptr<Engine> engine;
  std::shared_future<void> done;
};

TEST_F(PersistLoop, SavesAtTheNextWakeUpAndIdleWakeUpsWriteNothing) {
  ASSERT_TRUE(clock->step(done));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "nothing dirty, nothing written";

  store(1, 1);
  int64_t changedAt = clock->now_ms();
  ASSERT_TRUE(clock->step(done));
  EXPECT_LE(clock->now_ms() - changedAt, 1000);
  // The loop is parked in its sleep here, so the data is read without the lock.
  EXPECT_EQ(read_file(dir / kRecordsFile), records_to_json(engine->data.records));
  EXPECT_EQ(read_file(dir / kDevicesFile), devices_to_json(engine->data.devices));

  // With the files gone, an idle wake-up that wrote the same content again would show up.
  std::filesystem::remove(dir / kRecordsFile);
  std::filesystem::remove(dir / kDevicesFile);
  ASSERT_TRUE(clock->step(done));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  EXPECT_TRUE(errors().empty());
}

TEST_F(PersistLoop, LogsQueuedTextsAndAFailingSaveEverySecondUntilItSucceeds) {
  // A directory under the records file's name makes writing that file fail.
  std::filesystem::create_directory(dir / kRecordsFile);
  store(1, 1);
  {
    std::lock_guard lock(engine->data_mu);
    engine->data.queuedErrors.push_back("Couldn't save settings: disk full");
  }
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(clock->step(done));
  auto logged = errors();
  // One queued text, logged once, plus one failure for each of the three wake-ups.
  ASSERT_EQ(logged.size(), 4u);
  EXPECT_EQ(logged[0], "Couldn't save settings: disk full");
  for (int i = 1; i < 4; ++i) EXPECT_EQ(logged[i].rfind("Error writing pelmar_records.json: ", 0), 0u) << logged[i];
  EXPECT_FALSE(std::filesystem::exists(dir / kDevicesFile));

  std::filesystem::remove(dir / kRecordsFile);
  ASSERT_TRUE(clock->step(done));
  ASSERT_TRUE(clock->step(done));
  EXPECT_EQ(errors().size(), 4u);
  EXPECT_TRUE(std::filesystem::exists(dir / kRecordsFile));
  EXPECT_TRUE(std::filesystem::exists(dir / kDevicesFile));
}

TEST_F(PersistLoop, EndsWhenClosingWithoutSaving) {
  store(1, 1);
  engine->closing = true;
  EXPECT_FALSE(clock->step(done));
  done.wait();
  // Checked while the engine is still alive, because its destruction saves dirty data itself.
  EXPECT_FALSE(std::filesystem::exists(dir / kRecordsFile));
}

TEST_F(PersistLoop, NeverKeepsTheEngineAliveAndEndsWhenItIsGone) {
  std::weak_ptr<Engine> weak = engine;
  store(2, 5);
  engine.reset();  // the loop is asleep holding no reference: the engine goes now...
  // Holds only if the sleeping loop has no strong reference, since the fixture's pointer was the
  // other owner.
  EXPECT_TRUE(weak.expired());
  // ...and its teardown saved what was dirty.
  EXPECT_NE(read_file(dir / kRecordsFile).find("\"deviceNum\":2"), std::string::npos);
  EXPECT_NE(read_file(dir / kDevicesFile).find("\"lastRecord\":5"), std::string::npos);
  EXPECT_FALSE(clock->step(done));
  done.wait();
}

// An unreadable records file that could not be set aside at start-up because the disk was full.
struct HeldAtStart {
  // A directory at the devices file's .tmp path plays the full disk; saves fail until
  // disk_clears() removes it.
  explicit HeldAtStart(const TempDir& dir) : blocker((dir / kDevicesFile).string() + ".tmp") {
    Device withProgress = testing::make_device(3);
    withProgress.lastRecord = 40;
    testing::write_file(dir / kDevicesFile, devices_to_json({withProgress}));
    testing::write_file(dir / kRecordsFile, "[{");
    std::filesystem::create_directory(blocker);
  }
  void disk_clears() { std::filesystem::remove(blocker); }
  std::filesystem::path blocker;
};

TEST(HeldRecords, TheSaveThreadReportsEachAttemptAndSavesOnceTheDiskClears) {
  TempDir dir;
  HeldAtStart held(dir);
  auto clock = std::make_shared<SteppedClock>(1'750'000'000'000'000);
  auto loaded = load_state(dir.path(), *clock);
  ASSERT_TRUE(loaded.ok());
  ASSERT_TRUE(loaded->recordsHeld);
  // Texts queued while loading would otherwise be logged too and upset the counts below.
  loaded->queuedErrors.clear();
  auto engine = testing::make_engine(std::move(*loaded), clock);
  auto done = std::async(std::launch::async, [weak = std::weak_ptr<Engine>(engine)] { persist_loop(weak); }).share();
  ASSERT_TRUE(clock->wait_arrivals(1, done));
  auto errors = [&] {
    std::vector<std::string> out;
    for (const LogEntry& e : engine->log().entries()) {
      if (e.level == LogLevel::Error) out.push_back(e.message);
    }
    return out;
  };

  {
    std::lock_guard lock(engine->data_mu);
    ASSERT_TRUE(store_record(engine->data, testing::make_record(3, 1)));
    update_device_progress(engine->data, 3, 1, "9:00:01.0", *clock);
  }
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(clock->step(done));
  auto logged = errors();
  ASSERT_EQ(logged.size(), 3u) << "one report per failed attempt";
  for (const auto& text : logged) EXPECT_EQ(text.rfind("Error writing pelmar_records.json: ", 0), 0u) << text;
  // The failed attempts left the unreadable text as it was, not overwritten by the new record.
  EXPECT_EQ(read_file(dir / kRecordsFile), "[{");

  held.disk_clears();
  ASSERT_TRUE(clock->step(done));
  logged = errors();
  // The successful attempt adds one last entry, which says where the unreadable file was kept.
  ASSERT_EQ(logged.size(), 4u);
  EXPECT_NE(logged[3].find("It was kept as "), std::string::npos) << logged[3];
  {
    std::lock_guard lock(engine->data_mu);
    EXPECT_EQ(read_file(dir / kRecordsFile), records_to_json(engine->data.records));
    EXPECT_EQ(read_file(dir / kDevicesFile), devices_to_json(engine->data.devices));
  }
  engine->closing = true;
  clock->release();
  done.wait();
}

TEST(HeldRecords, TheExitSavesThemOnceTheDiskClears) {
  TempDir dir;
  HeldAtStart held(dir);
  auto clock = std::make_shared<ManualClock>();
  auto loaded = load_state(dir.path(), *clock);
  ASSERT_TRUE(loaded.ok());
  auto engine = testing::make_engine(std::move(*loaded), clock);
  ASSERT_TRUE(store_record(engine->data, testing::make_record(3, 1)));
  held.disk_clears();
  shutdown_engine(*engine);
  EXPECT_EQ(read_file(dir / kRecordsFile), records_to_json(engine->data.records));

  // The engine's own last save does the same when nothing else saved.
  TempDir other;
  HeldAtStart heldToo(other);
  loaded = load_state(other.path(), *clock);
  ASSERT_TRUE(loaded.ok());
  {
    auto last = testing::make_engine(std::move(*loaded), clock);
    ASSERT_TRUE(store_record(last->data, testing::make_record(3, 1)));
    // Must come before the scope closes, because the engine's destruction there does the save.
    heldToo.disk_clears();
  }
  EXPECT_EQ(read_file(other / kRecordsFile), records_to_json({testing::make_record(3, 1)}));
}

TEST(EngineTeardown, SavesOnceMoreAndSwallowsFailures) {
  TempDir dir;
  auto clock = std::make_shared<ManualClock>();
  EngineData data;
  data.dataDir = dir.path();
  {
    // Passes a copy, so `data` stays without records and the second engine below starts from the
    // same state.
    auto engine = testing::make_engine(data, clock);
    ASSERT_TRUE(store_record(engine->data, testing::make_record(1, 1)));
  }
  EXPECT_EQ(read_file(dir / kRecordsFile), records_to_json({testing::make_record(1, 1)}));
  // Only records changed, so no devices file is written.
  EXPECT_FALSE(std::filesystem::exists(dir / kDevicesFile));

  std::filesystem::remove(dir / kRecordsFile);
  std::filesystem::create_directory(dir / kRecordsFile);
  {
    auto engine = testing::make_engine(data, clock);
    ASSERT_TRUE(store_record(engine->data, testing::make_record(1, 2)));
  }
  // The directory is still there, so the save failed, and the destruction let no exception out.
  EXPECT_TRUE(std::filesystem::is_directory(dir / kRecordsFile));
}

}  // namespace
}  // namespace pelmar
