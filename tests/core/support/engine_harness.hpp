// Test harness for the engine's threads: a clock that only moves when the test steps it, a port
// decorator that tells when every byte offered to the reader has been handled, a scripted port,
// and helpers to build engines, frames and log checks.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/clock.hpp"
#include "core/engine/engine.hpp"
#include "core/link/port.hpp"
#include "core/support/scoped_tz.hpp"
#include "support/eventually.hpp"

namespace pelmar::test {

// Generous cap for waiting on another thread; never a fixed sleep.
inline constexpr std::chrono::seconds kWaitCap{30};

using test_support::eventually;

// How many threads of this process carry the name (as /proc shows it, cut to 15 bytes).
int threads_named(const std::string& name);

// Time moves only when the test steps it: sleep_for blocks until the clock reaches the sleeper's
// wake time. free_run() makes every sleep advance the clock at once (for teardown). Sleeps and
// steps run on the monotonic reading; step_wall_us moves the wall clock alone.
class StepClock : public Clock {
 public:
  explicit StepClock(int64_t start_us) : now_(start_us) {}
  int64_t now_us() const override { return now_.load() + wall_offset_.load(); }
  int64_t monotonic_us() const override { return now_.load(); }
  void sleep_for(std::chrono::milliseconds d) override;
  // An operator correcting the computer's clock: the wall reading jumps, sleepers are not woken.
  void step_wall_us(int64_t us) { wall_offset_.fetch_add(us); }

  // Number of threads blocked in sleep_for.
  int sleepers() const;
  // Waits until at least `n` threads sleep.
  bool wait_sleepers(int n = 1);
  // Moves the clock to the earliest wake time of the sleepers (no change without sleepers).
  void step();
  void advance_us(int64_t us);
  void free_run();

 private:
  std::atomic<int64_t> now_;  // the monotonic reading
  std::atomic<int64_t> wall_offset_{0};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int64_t> wakes_;
  bool free_ = false;
};

// Wraps a port: a read that begins after mark() and comes back empty proves that everything
// offered before the mark has been read and handled (the reader hands lines on before reading
// again).
class QuietTracker {
 public:
  uint64_t mark();
  bool quiet_since(uint64_t ticket) const;
  bool wait_quiet(uint64_t ticket);

  // Used by the wrapped reader.
  uint64_t read_begins();
  void read_came_back_empty(uint64_t seq);
  void reader_alive(int delta);
  void note_write();
  uint64_t writes() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  uint64_t marks_ = 0;
  uint64_t quiet_ = 0;
  int readers_ = 0;  // no reader alive: nothing more can be handled
  uint64_t writes_ = 0;
};

// Wraps an opener so that every port it opens reports to `tracker`, and each write calls
// `on_write` after the inner write (with the bytes).
PortOpener tracked_opener(PortOpener inner, std::shared_ptr<QuietTracker> tracker,
                          std::function<void(std::string_view)> on_write = nullptr);

// A port the test plays (always held by shared_ptr): writes are recorded with the clock's time and may answer through
// `respond`; offer() queues bytes for the reader; unplug() makes the next read fail for good.
class ScriptedPort : public std::enable_shared_from_this<ScriptedPort> {
 public:
  struct Write {
    int64_t at_us;
    std::string bytes;
  };
  explicit ScriptedPort(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}

  PortOpener opener();
  void offer(std::string_view bytes);
  void unplug();
  // Opens fail with this text until cleared.
  void fail_opens(std::optional<std::string> text);
  std::vector<Write> writes() const;
  std::vector<int64_t> open_times() const;
  int opens() const;
  std::function<void(std::string_view payload)> respond;
  // A write whose payload this accepts fails with "Resource temporarily unavailable".
  std::function<bool(std::string_view payload)> fail_write;

  // Used by the halves.
  struct Channel;

 private:
  std::shared_ptr<Clock> clock_;
  mutable std::mutex mu_;
  std::shared_ptr<Channel> current_;
  std::vector<Write> writes_;
  std::vector<int64_t> open_times_;
  std::optional<std::string> fail_text_;
  friend class ScriptedWriter;
  void record_write(std::string_view bytes);
};

// Runs the engine's poll thread on a StepClock: each time it sleeps, lets the modem side act,
// waits until every answer it provoked has been handled (when a tracker is given), checks the
// condition, and moves the clock on to the thread's wake time. The wait for answers happens only
// after something was written to the port, or when `modem` says that it offered bytes.
struct Driver {
  std::shared_ptr<StepClock> clock;
  std::shared_ptr<QuietTracker> quiet;  // none: nothing answers
  std::function<bool()> modem;          // plays the modem side; true when it offered bytes
  bool run_until(const std::function<bool()>& done, int max_steps = 500'000);
  uint64_t seenWrites = 0;
};

// The link of the engine's running session, if any.
std::shared_ptr<Link> session_link(Engine& engine);

// "{payload}crc\r\n" with the CRC-16/ARC in lower-case hex.
std::string frame(std::string_view payload);
uint16_t crc16_arc(std::string_view bytes);
// The payload of a written frame (text between "{" and "}"), or the text itself.
std::string payload_of(std::string_view written);

// A fresh, unique data directory under the system's temporary directory.
std::filesystem::path temp_dir();

std::shared_ptr<Engine> make_engine(std::shared_ptr<Clock> clock, PortOpener opener = nullptr,
                                    EngineData data = {});

using testing::ScopedTz;

// Removes a directory tree when it goes.
struct DirGuard {
  std::filesystem::path path;
  ~DirGuard();
};

// Messages of the log ring as "LEVEL text", oldest first.
std::vector<std::string> log_lines(Engine& engine);
size_t count_lines(Engine& engine, std::string_view line);

}  // namespace pelmar::test
