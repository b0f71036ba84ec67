// The bridge's event log: positions, the long poll, the kept window.
#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "cli/event_log.hpp"

using namespace pelmar;
using namespace std::chrono_literals;

TEST(EventLog, PositionsNeverSkipOrRepeat) {
  EventLog log;
  (void)log.emit("log", R"({"at":1,"level":"info","message":"a"})");
  (void)log.emit("changed", "null");
  (void)log.emit("log", R"({"at":2,"level":"info","message":"b"})");
  auto all = log.wait_after(0, 0ms);
  EXPECT_EQ(all.next, 3u);
  ASSERT_EQ(all.events.size(), 3u);
  EXPECT_EQ(all.events[1].name, "changed");
  auto rest = log.wait_after(2, 0ms);
  ASSERT_EQ(rest.events.size(), 1u);
  EXPECT_EQ(rest.events[0].position, 3u);
  // Nothing new: the wait runs out with the same position.
  auto none = log.wait_after(3, 1ms);
  EXPECT_EQ(none.next, 3u);
  EXPECT_TRUE(none.events.empty());
  EXPECT_EQ(EventLog::batch_json(rest), R"({"next":3,"events":[{"event":"log","payload":{"at":2,"level":"info","message":"b"}}]})");
  EXPECT_EQ(nlohmann::json::parse(EventLog::batch_json(all))["events"][1]["payload"], nullptr);
}

TEST(EventLog, PositionFromAnEarlierRunAnswersAtOnce) {
  EventLog log;
  (void)log.emit("changed", "null");
  auto b = log.wait_after(500, std::chrono::hours(1));
  EXPECT_EQ(b.next, 1u);
  EXPECT_TRUE(b.events.empty());
}

TEST(EventLog, KeepsTheNewest) {
  EventLog log(5);
  for (int i = 0; i < 8; ++i) (void)log.emit("changed", "null");
  auto b = log.wait_after(0, 0ms);
  ASSERT_EQ(b.events.size(), 5u);
  EXPECT_EQ(b.events.front().position, 4u);
  EXPECT_EQ(b.next, 8u);
}

TEST(EventLog, WaitingPollWakesOnEmitAndOnClose) {
  EventLog log;
  std::thread emitter([&] {
    std::this_thread::sleep_for(5ms);
    (void)log.emit("update-status", R"({"state":"ready","version":"0.2.0"})");
  });
  auto b = log.wait_after(0, std::chrono::hours(1));
  emitter.join();
  ASSERT_EQ(b.events.size(), 1u);
  EXPECT_EQ(b.events[0].name, "update-status");

  std::thread closer([&] {
    std::this_thread::sleep_for(5ms);
    log.close();
  });
  auto c = log.wait_after(1, std::chrono::hours(1));
  closer.join();
  EXPECT_TRUE(c.events.empty());
}
