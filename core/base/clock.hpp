// The one injectable clock: wall time, local calendar and sleeping. The engine, the poll loop,
// the uploader, the logger and the modem exchange all read time through it, so tests can run
// their schedules instantly with a ManualClock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <condition_variable>

namespace pelmar {

class Clock {
 public:
  virtual ~Clock() = default;
  // Microseconds since the Unix epoch (UTC).
  virtual int64_t now_us() const = 0;
  // Blocks the calling thread for the duration (a manual clock advances instead).
  virtual void sleep_for(std::chrono::milliseconds d) = 0;

  // Milliseconds since the Unix epoch (UTC), rounded toward negative infinity.
  int64_t now_ms() const;

  // Microseconds on a clock that never jumps, for deadlines. A test clock uses its own time.
  virtual int64_t monotonic_us() const { return now_us(); }
  // The same in milliseconds, rounded toward negative infinity.
  int64_t monotonic_ms() const;
};

// The real clock.
std::shared_ptr<Clock> system_clock();
// A clock over the monotonic time, for deadlines (its now_us is not wall time).
std::shared_ptr<Clock> monotonic_clock();

// A clock for tests: time stands still until advanced; sleep_for advances it by the duration
// and returns at once. Its monotonic reading moves with the time, except that step_wall moves
// the wall clock alone (an operator correcting the computer's clock). Thread-safe.
class ManualClock : public Clock {
 public:
  explicit ManualClock(int64_t start_us = 1'750'000'000'000'000) : mono_(start_us) {}
  int64_t now_us() const override { return mono_.load() + wall_offset_.load(); }
  // Read through now_us, so that a clock built on this one sees every reading of the time.
  int64_t monotonic_us() const override { return now_us() - wall_offset_.load(); }
  void sleep_for(std::chrono::milliseconds d) override;
  // Moves time (both readings) so that the wall clock reads `us`.
  void set_us(int64_t us) { mono_.store(us - wall_offset_.load()); }
  void advance(std::chrono::microseconds d) { mono_.fetch_add(d.count()); }
  // Steps the wall clock alone, forward or back; the monotonic reading does not move.
  void step_wall(std::chrono::microseconds d) { wall_offset_.fetch_add(d.count()); }
  // Total number of sleep_for calls so far (lets tests wait for a thread to reach a sleep).
  uint64_t sleeps() const { return sleeps_.load(); }

 private:
  std::atomic<int64_t> mono_;
  std::atomic<int64_t> wall_offset_{0};
  std::atomic<uint64_t> sleeps_{0};
};

// a / b rounded toward negative infinity (times before the epoch stay on the right second).
int64_t floor_div(int64_t a, int64_t b);

// Local calendar helpers (the process's time zone, TZ honoured).
std::tm local_tm(int64_t unix_seconds);
// Microseconds since the epoch of the local midnight that starts the day containing `us`.
int64_t local_midnight_us(int64_t us);

}  // namespace pelmar
