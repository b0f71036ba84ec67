// The bridge's event log: positions, the long poll, the kept window.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "cli/event_log.hpp"

using namespace pelmar;
using namespace std::chrono_literals;

namespace {

// Where a page stands once it has seen everything emitted so far.
uint64_t position_now(EventLog& log) { return log.wait_after(0, 0ms).next; }

}  // namespace

TEST(EventLog, PositionsNeverSkipOrRepeat) {
  EventLog log;
  const uint64_t start = position_now(log);
  EXPECT_NE(start, 0u);  // a page is never sent back to "from now on"
  (void)log.emit("log", R"({"at":1,"level":"info","message":"a"})");
  (void)log.emit("changed", "null");
  (void)log.emit("log", R"({"at":2,"level":"info","message":"b"})");
  auto all = log.wait_after(start, 0ms);
  EXPECT_EQ(all.next, start + 3);
  ASSERT_EQ(all.events.size(), 3u);
  EXPECT_EQ(all.events[0].position, start + 1);
  EXPECT_EQ(all.events[1].name, "changed");
  auto rest = log.wait_after(start + 2, 0ms);
  ASSERT_EQ(rest.events.size(), 1u);
  EXPECT_EQ(rest.events[0].position, start + 3);
  // Nothing new: the wait runs out with the same position.
  auto none = log.wait_after(start + 3, 1ms);
  EXPECT_EQ(none.next, start + 3);
  EXPECT_TRUE(none.events.empty());
  EXPECT_EQ(EventLog::batch_json(rest), R"({"next":)" + std::to_string(start + 3) +
                                            R"(,"events":[{"event":"log","payload":{"at":2,"level":"info","message":"b"}}]})");
  EXPECT_EQ(nlohmann::json::parse(EventLog::batch_json(all))["events"][1]["payload"], nullptr);
}

TEST(EventLog, FromZeroOnlyWhatComesAfterTheRequest) {
  EventLog log;
  (void)log.emit("auth", R"({"ok":true})");
  (void)log.emit("log", R"({"at":1,"level":"info","message":"old"})");

  // A late page that has seen nothing gets none of the old events.
  auto late = log.wait_after(0, 0ms);
  EXPECT_TRUE(late.events.empty());
  EXPECT_EQ(late.next, position_now(log));
  (void)log.emit("changed", "null");
  auto next = log.wait_after(late.next, 0ms);
  ASSERT_EQ(next.events.size(), 1u);
  EXPECT_EQ(next.events[0].name, "changed");

  // A poll from 0 that waits is woken by a new event and gets it, and nothing older.
  std::atomic<bool> done{false};
  EventLog::Batch waited;
  std::thread poll([&] {
    waited = log.wait_after(0, std::chrono::hours(1));
    done = true;
  });
  while (!done) {
    (void)log.emit("log", R"({"at":2,"level":"info","message":"new"})");
    std::this_thread::sleep_for(1ms);
  }
  poll.join();
  ASSERT_FALSE(waited.events.empty());
  for (const auto& e : waited.events) {
    EXPECT_GT(e.position, next.next);
    EXPECT_EQ(e.name, "log");
  }
  EXPECT_EQ(waited.next, waited.events.back().position);
}

TEST(EventLog, EventBetweenPollsOfAFreshLogIsNotPassedOver) {
  // The first poll ends empty before anything was emitted; the page asks again from the
  // position it was given and must still get what came in between.
  EventLog log;
  auto first = log.wait_after(0, 1ms);
  EXPECT_TRUE(first.events.empty());
  (void)log.emit("auth", R"({"ok":true})");
  auto second = log.wait_after(first.next, 0ms);
  ASSERT_EQ(second.events.size(), 1u);
  EXPECT_EQ(second.events[0].name, "auth");
}

TEST(EventLog, PositionFromAnEarlierRunAnswersAtOnce) {
  EventLog log;
  (void)log.emit("changed", "null");
  auto b = log.wait_after(500, std::chrono::hours(1));
  EXPECT_EQ(b.next, position_now(log));
  EXPECT_TRUE(b.events.empty());
}

TEST(EventLog, KeepsTheNewest) {
  EventLog log(5);
  const uint64_t start = position_now(log);
  for (int i = 0; i < 8; ++i) (void)log.emit("changed", "null");
  auto b = log.wait_after(start, 0ms);
  ASSERT_EQ(b.events.size(), 5u);
  EXPECT_EQ(b.events.front().position, start + 4);
  EXPECT_EQ(b.next, start + 8);
}

TEST(EventLog, WaitingPollWakesOnEmitAndOnClose) {
  EventLog log;
  const uint64_t start = position_now(log);
  std::thread emitter([&] {
    std::this_thread::sleep_for(5ms);
    (void)log.emit("update-status", R"({"state":"ready","version":"0.2.0"})");
  });
  auto b = log.wait_after(start, std::chrono::hours(1));
  emitter.join();
  ASSERT_EQ(b.events.size(), 1u);
  EXPECT_EQ(b.events[0].name, "update-status");

  std::thread closer([&] {
    std::this_thread::sleep_for(5ms);
    log.close();
  });
  auto c = log.wait_after(b.next, std::chrono::hours(1));
  closer.join();
  EXPECT_TRUE(c.events.empty());
}
