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
};

// The real clock.
std::shared_ptr<Clock> system_clock();

// A clock for tests: time stands still until advanced; sleep_for advances it by the duration
// and returns at once. Thread-safe.
class ManualClock : public Clock {
 public:
  explicit ManualClock(int64_t start_us = 1'750'000'000'000'000) : now_(start_us) {}
  int64_t now_us() const override { return now_.load(); }
  void sleep_for(std::chrono::milliseconds d) override;
  void set_us(int64_t us) { now_.store(us); }
  void advance(std::chrono::microseconds d) { now_.fetch_add(d.count()); }
  // Total number of sleep_for calls so far (lets tests wait for a thread to reach a sleep).
  uint64_t sleeps() const { return sleeps_.load(); }

 private:
  std::atomic<int64_t> now_;
  std::atomic<uint64_t> sleeps_{0};
};

// Local calendar helpers (the process's time zone, TZ honoured).
std::tm local_tm(int64_t unix_seconds);
// Microseconds since the epoch of the local midnight that starts the day containing `us`.
int64_t local_midnight_us(int64_t us);

}  // namespace pelmar
