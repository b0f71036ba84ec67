// The last reference to the engine may be dropped on the poll thread or on a reader thread: the
// engine then ends there, saving its stores, and no thread waits for itself.
#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include "core/engine/change_notice.hpp"
#include "core/engine/control.hpp"
#include "core/engine/engine_link.hpp"
#include "core/link/link.hpp"
#include "core/support/engine_harness.hpp"

namespace pelmar {
namespace {

constexpr int64_t kStartUs = int64_t{1748779200} * 1'000'000;

TEST(EngineLifetime, EngineReleasedOnTheReaderThreadEndsThereAndSaves) {
  test::ScopedTz tz("UTC");
  test::DirGuard dir{test::temp_dir()};
  auto clock = std::make_shared<test::StepClock>(kStartUs);
  clock->free_run();
  auto port = std::make_shared<test::ScriptedPort>(clock);
  EngineData data;
  data.dataDir = dir.path;
  std::shared_ptr<Engine> engine = test::make_engine(clock, port->opener(), std::move(data));

  // The change notice after the stored record holds the reader thread until the test has let go.
  std::mutex mu;
  std::condition_variable cv;
  bool in_listener = false;
  bool released = false;
  set_listener(*engine, std::make_shared<Listener>([&](std::optional<LogEntry> e) {
    if (e) return;
    std::unique_lock lock(mu);
    in_listener = true;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
  }));
  auto link = open_engine_link(engine, "/dev/ttyTEST");
  ASSERT_TRUE(link.ok());
  std::weak_ptr<Engine> weak = engine;
  port->offer(test::frame("1\t1\t1\t1\t1\t0\t12\t01:00:00.5000"));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, test::kWaitCap, [&] { return in_listener; }));
  }
  engine.reset();  // the reader thread now holds the last reference
  EXPECT_FALSE(weak.expired());
  {
    std::lock_guard lock(mu);
    released = true;
  }
  cv.notify_all();
  ASSERT_TRUE(test::eventually([&] { return weak.expired(); }));
  // Saved on the way out (the save runs just after the last reference went).
  EXPECT_TRUE(test::eventually([&] { return std::filesystem::exists(dir.path / "pelmar_records.json"); }));
  // Later lines find no engine and are dropped; the link still closes normally.
  port->offer(test::frame("AK 1"));
  close_link(*link.value());
  EXPECT_FALSE(link.value()->is_open());
}

TEST(EngineLifetime, EngineReleasedOnThePollThreadLetsTheThreadEnd) {
  test::ScopedTz tz("UTC");
  test::DirGuard dir{test::temp_dir()};
  auto clock = std::make_shared<test::StepClock>(kStartUs);
  auto port = std::make_shared<test::ScriptedPort>(clock);
  EngineData data;
  data.dataDir = dir.path;
  data.config.selectedPortPath = "/dev/ttyTEST";
  std::shared_ptr<Engine> engine = test::make_engine(clock, port->opener(), std::move(data));
  ASSERT_TRUE(start_engine(engine).ok());
  ASSERT_TRUE(clock->wait_sleepers(1));  // in the first reply window, holding the engine
  EXPECT_EQ(test::threads_named("poll"), 1);
  std::weak_ptr<Engine> weak = engine;
  engine.reset();  // never stopped: the poll thread holds the last reference
  EXPECT_FALSE(weak.expired());
  clock->free_run();
  ASSERT_TRUE(test::eventually([&] { return weak.expired(); }));
  ASSERT_TRUE(test::eventually([&] { return test::threads_named("poll") == 0; }));
  // The session's link went with it: its reader ends and gives the port back.
  EXPECT_TRUE(test::eventually([&] { return test::threads_named("serial-read /de") == 0; }));
}

}  // namespace
}  // namespace pelmar
