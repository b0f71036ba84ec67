// The upload worker's back-off against a wall clock that the operator sets back.
#include <gtest/gtest.h>

#include "core/service/upload_pass.hpp"
#include "core/service/upload_worker.hpp"
#include "core/support/fake_service.hpp"
#include "core/support/store_test_util.hpp"

namespace pelmar {
namespace {

// A refused upload waits its back-off on the monotonic clock: setting the computer's clock back
// by an hour does not hold the retry up for that hour.
TEST(UploadBackoff, RetryComesAfterItsDelayWhenTheWallClockStepsBack) {
  testing::ScopedTz tz("UTC");
  testing::TempDir dir;
  test::FakeService target;
  int replies = 0;
  target.on("POST", "/api/v1/records", [&](const test::SeenRequest&, httplib::Response& res) {
    res.status = replies++ == 0 ? 503 : 200;
    res.set_content("{}", "application/json");
  });
  auto clock = std::make_shared<ManualClock>();
  EngineData data;
  data.dataDir = dir.path();
  data.config.apiUrl = target.base();
  data.config.clubUUID = "0123abcd-4567-89ab-cdef-0123456789ab";
  data.config.devicePin = "0042";
  data.config.installId = "inst-1";
  Record r = testing::make_record(7, 1);
  data.keys.insert(key_of(r));
  data.records.push_back(r);
  auto engine = testing::make_engine(std::move(data), clock);
  engine->http.timeout = std::chrono::seconds(5);

  upload_pass(*engine, "http://127.0.0.1:9");
  ASSERT_EQ(target.requests().size(), 1u);  // refused: 2 s of back-off
  clock->step_wall(-std::chrono::hours(1));
  clock->advance(std::chrono::milliseconds(1999));
  upload_pass(*engine, "http://127.0.0.1:9");
  EXPECT_EQ(target.requests().size(), 1u);  // still backing off
  clock->advance(std::chrono::milliseconds(1));
  upload_pass(*engine, "http://127.0.0.1:9");
  ASSERT_EQ(target.requests().size(), 2u);
  std::lock_guard lock(engine->data_mu);
  EXPECT_EQ(engine->data.records[0].status, RecordStatus::Synced);
}

}  // namespace
}  // namespace pelmar
