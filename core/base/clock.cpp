/*
 * Supplies the two real clocks, each a single shared instance made on first use, and the time
 * arithmetic around them. Millisecond readings and the local midnight both round through
 * floor_div, so times before the epoch fall in the right unit.
 */
#include "core/base/clock.hpp"

#include <thread>

namespace pelmar {

namespace {

class SystemClock final : public Clock {
 public:
  int64_t now_us() const override {
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
  }
  int64_t monotonic_us() const override {
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
  }
  void sleep_for(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
};

class MonotonicClock final : public Clock {
 public:
  // The inherited monotonic_us returns this too, so both readings agree.
  int64_t now_us() const override {
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
  }
  void sleep_for(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
};

}  // namespace

int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  // Division truncates toward zero: -1 / 1000 gives 0, and the remainder with differing signs
  // lowers it to -1.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

int64_t Clock::now_ms() const { return floor_div(now_us(), 1000); }

int64_t Clock::monotonic_ms() const { return floor_div(monotonic_us(), 1000); }

std::shared_ptr<Clock> system_clock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

std::shared_ptr<Clock> monotonic_clock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<MonotonicClock>();
  return clock;
}

void ManualClock::sleep_for(std::chrono::milliseconds d) {
  // Time moves before the count, so a thread that sees the new count also sees the advanced time.
  mono_.fetch_add(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
  sleeps_.fetch_add(1);
  std::this_thread::yield();
}

std::tm local_tm(int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

int64_t local_midnight_us(int64_t us) {
  std::tm tm = local_tm(floor_div(us, 1'000'000));
  tm.tm_hour = 0;
  tm.tm_min = 0;
  tm.tm_sec = 0;
  // Makes mktime work out daylight saving for midnight itself, which can differ from that at `us`
  // on a changeover day.
  tm.tm_isdst = -1;
  std::time_t midnight = mktime(&tm);
  return static_cast<int64_t>(midnight) * 1'000'000;
}

}  // namespace pelmar
