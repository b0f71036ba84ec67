#include "core/engine/poll.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "core/engine/change_notice.hpp"
#include "core/engine/device_table.hpp"
#include "core/engine/engine_link.hpp"
#include "core/engine/messages.hpp"
#include "core/engine/timer_state.hpp"
#include "core/engine/unknown_numbers.hpp"
#include "core/link/frame.hpp"
#include "core/link/link.hpp"

namespace pelmar {

namespace {

using std::chrono::milliseconds;

constexpr milliseconds kStep{50};
constexpr int kReplyWindowSteps = 8;  // 400 ms for each timer to answer
constexpr int kIdleSteps = 4;
constexpr int kCycleGapSteps = 2;
constexpr int64_t kReconnectEveryMs = 2000;
constexpr int64_t kBatteryWarningMs = 90'000;
constexpr int64_t kRestampWindowMs = 30'000;

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// n steps of 50 ms, each after a look at the stop flag. False when cut short by a stop.
bool wait_steps(Clock& clock, const PollSession& session, int n) {
  for (int i = 0; i < n; ++i) {
    if (session.stop.load()) return false;
    clock.sleep_for(kStep);
  }
  return true;
}

struct LoopState {
  uint64_t cycle = 0;
  std::optional<int64_t> lastAttemptMs;  // start of the latest reopen attempt, monotonic
};

// Sleeps to 15 ms before the broadcast's instant, then spins to 13 ms before it, and returns
// the instant; none when a stop came meanwhile. The send begins 13 ms before the instant and
// its text names the instant + 10 ms (sync_time_text): 23 ms after the send begins, about the
// time the 22-byte frame "{SY hh:mm:ss.hh}crc" CR LF takes to leave the port at 9600 baud (10
// bits a byte), so the timers are set to the time at which they have the whole frame. The
// spin, not a sleep, covers the last 2 ms, since a sleep can overshoot by more than that. A clock that does not move while spinning (a
// test clock) is stepped by sleeping 1 ms at a time. When the wall clock steps back (the
// operator corrects the computer's clock), the instant is taken afresh from the new reading, so
// the text names the corrected time and the wait never lasts for the size of the step.
std::optional<int64_t> wait_for_send_moment(Clock& clock, const PollSession& session) {
  for (;;) {
    if (session.stop.load()) return std::nullopt;
    int64_t now = clock.now_us();
    const int64_t instant = sync_instant_us(now);
    if (instant - 15'000 > now) clock.sleep_for(milliseconds((instant - 15'000 - now) / 1000));
    int64_t previous = now;
    int unchanged = 0;
    bool stepped_back = false;
    // The stop is looked at before the time on every pass: one that came during the last sleep
    // ends the wait too.
    for (;;) {
      if (session.stop.load()) return std::nullopt;
      if ((now = clock.now_us()) >= instant - 13'000) break;
      if (now < previous) {
        stepped_back = true;
        break;
      }
      cpu_relax();
      if (now != previous) {
        previous = now;
        unchanged = 0;
      } else if (++unchanged >= 10'000) {
        clock.sleep_for(milliseconds(1));
        unchanged = 0;
      }
    }
    if (!stepped_back) return instant;
  }
}

void broadcast_clock_sync(Engine& e, const PollSession& session, Link& link, ClockSyncRequest request,
                          Clock& clock) {
  if (request == ClockSyncRequest::KeepTimes) {
    std::unordered_map<uint32_t, RestampWindow> windows;
    const int64_t now = clock.now_ms();
    {
      std::lock_guard lock(e.data_mu);
      for (const Device& d : e.data.devices) {
        if (d.lastRecord && d.lastTime) windows[d.deviceNum] = RestampWindow{now + kRestampWindowMs, *d.lastRecord};
      }
    }
    std::lock_guard lock(e.poll_mu);
    e.poll.restamp = std::move(windows);
  }
  const std::optional<int64_t> instant = wait_for_send_moment(clock, session);
  if (!instant) return;  // stopping: the request goes with the stop
  const std::string text = sync_time_text(*instant);
  auto sent = send_framed(link, "SY " + text);
  if (sent.ok()) {
    e.log().info(fmt::format("Broadcast time sync: {}", text));
  } else {
    e.log().error(fmt::format("Failed to send time sync: {}", sent.error().text));
  }
}

void expire_battery_warnings(Engine& e, Clock& clock) {
  std::vector<std::string> notes;
  {
    std::lock_guard lock(e.poll_mu);
    const int64_t now = clock.now_ms();
    std::vector<uint32_t> numbers;
    for (const auto& entry : e.poll.battery) numbers.push_back(entry.first);
    std::sort(numbers.begin(), numbers.end());
    for (uint32_t n : numbers) {
      BatteryState& b = e.poll.battery[n];
      if (b.main && now - *b.main >= kBatteryWarningMs) {
        b.main.reset();
        notes.push_back(fmt::format("Pelmar #{}: battery warning cleared", n));
      }
      if (b.aux && now - *b.aux >= kBatteryWarningMs) {
        b.aux.reset();
        notes.push_back(fmt::format("Pelmar #{}: auxiliary battery warning cleared", n));
      }
    }
  }
  for (std::string& note : notes) e.log().success(std::move(note));
  if (!notes.empty()) notify_changed(e);
}

// The known timers in table order, then one unknown number of 1..maxDevices in turn.
std::vector<uint32_t> poll_list(Engine& e, uint64_t cycle) {
  std::vector<uint32_t> known;
  uint32_t highest = 9;
  {
    std::lock_guard lock(e.data_mu);
    if (e.data.config.maxDevices) highest = std::clamp<uint32_t>(*e.data.config.maxDevices, 1, 99);
  }
  {
    std::lock_guard lock(e.data_mu);
    known.reserve(e.data.devices.size() + 1);
    for (const Device& d : e.data.devices) known.push_back(d.deviceNum);
  }
  std::vector<uint32_t> candidates;
  UnknownNumbers unknown(1, highest, known);
  while (std::optional<uint32_t> n = unknown.next_unknown_number()) candidates.push_back(*n);
  std::vector<uint32_t> list = std::move(known);
  if (!candidates.empty()) list.push_back(candidates[cycle % candidates.size()]);
  return list;
}

void polling_cycle(Engine& e, PollSession& session, Link& link, uint64_t cycle, Clock& clock) {
  for (uint32_t n : poll_list(e, cycle)) {
    if (session.stop.load()) break;
    std::optional<ClockSyncRequest> request;
    {
      std::lock_guard lock(e.poll_mu);
      if (e.poll.paused) break;
    }
    if (link.in_command_mode() || !link.is_open()) break;
    {
      std::lock_guard lock(e.poll_mu);
      request = std::exchange(e.poll.pendingSync, std::nullopt);
    }
    if (request) {
      broadcast_clock_sync(e, session, link, *request, clock);
      wait_steps(clock, session, kReplyWindowSteps);
    }
    const uint32_t from = begin_answer(e, n);
    auto sent = send_framed(link, fmt::format("TK {} {}", n, from));
    if (!sent.ok()) {
      e.log().error(fmt::format("Poll error: {}", sent.error().text));
      break;
    }
    wait_steps(clock, session, kReplyWindowSteps);
  }
  expire_battery_warnings(e, clock);
}

void lost_modem(const std::shared_ptr<Engine>& e, PollSession& session, Link& lost, bool reconnecting,
                LoopState& state, Clock& clock) {
  if (!reconnecting) {
    {
      std::lock_guard lock(e->poll_mu);
      e->poll.reconnecting = true;
    }
    const std::string why = lost.error().value_or("port closed");
    e->log().error(fmt::format("Lost the modem on {} ({}); trying to reconnect", lost.path(), why));
    notify_changed(*e);
  }
  if (session.stop.load()) return;
  // Paced on the monotonic clock: a wall clock set back must not hold the reopening up.
  const int64_t now = clock.monotonic_ms();
  if (state.lastAttemptMs && now - *state.lastAttemptMs < kReconnectEveryMs) return;
  state.lastAttemptMs = now;
  auto opened = open_engine_link(e, lost.path());
  if (!opened.ok()) return;  // silent; tried again no sooner than 2 s after this attempt began
  {
    std::lock_guard lock(session.link_mu);
    session.link = std::move(opened.value());
  }
  {
    std::lock_guard lock(e->poll_mu);
    e->poll.reconnecting = false;
  }
  e->log().success(fmt::format("Modem reconnected on {}", lost.path()));
  notify_changed(*e);
}

// One iteration; returns the number of 50 ms steps to wait with the engine released.
int iteration(const std::weak_ptr<Engine>& weak, PollSession& session, LoopState& state, Clock& clock,
              bool& engine_gone) {
  std::shared_ptr<Engine> e = weak.lock();
  if (!e) {
    engine_gone = true;
    return 0;
  }
  std::shared_ptr<Link> link;
  {
    std::lock_guard lock(session.link_mu);
    link = session.link;
  }
  if (!link) return kIdleSteps;
  const bool open = link->is_open();
  bool paused = false;
  bool reconnecting = false;
  {
    std::lock_guard lock(e->poll_mu);
    if (open) {
      paused = e->poll.paused;
    } else {
      reconnecting = e->poll.reconnecting;
    }
  }
  if (!open) {
    lost_modem(e, session, *link, reconnecting, state, clock);
    return kIdleSteps;
  }
  if (paused || link->in_command_mode()) return kIdleSteps;
  polling_cycle(*e, session, *link, state.cycle, clock);
  return -kCycleGapSteps;  // negative: a completed cycle
}

}  // namespace

int64_t sync_instant_us(int64_t now_us) { return floor_div(now_us + 25'000, 10'000) * 10'000; }

std::string sync_time_text(int64_t instant_us) {
  // The frame's transmit time: see wait_for_send_moment.
  const int64_t at = instant_us + 10'000;
  const int64_t secs = floor_div(at, 1'000'000);
  const int64_t hundredths = (at - secs * 1'000'000) / 10'000;
  std::tm tm = local_tm(secs);
  return fmt::format("{:02}:{:02}:{:02}.{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec, hundredths);
}

void poll_loop(std::weak_ptr<Engine> engine, std::shared_ptr<PollSession> session) {
  try {
    std::shared_ptr<Clock> clock;
    {
      std::shared_ptr<Engine> e = engine.lock();
      if (!e) return;
      clock = e->clock;
    }
    LoopState state;
    while (!session->stop.load()) {
      int steps = kIdleSteps;
      bool engine_gone = false;
      try {
        steps = iteration(engine, *session, state, *clock, engine_gone);
      } catch (const std::exception& ex) {
        if (std::shared_ptr<Engine> e = engine.lock()) e->log().error(fmt::format("Poll error: {}", ex.what()));
      } catch (...) {
        if (std::shared_ptr<Engine> e = engine.lock()) e->log().error("Poll error: unknown failure");
      }
      if (engine_gone) return;
      const bool cycle_done = steps < 0;
      wait_steps(*clock, *session, cycle_done ? -steps : steps);
      if (cycle_done) ++state.cycle;
    }
  } catch (...) {
    // Nothing may leave a thread body.
  }
}

}  // namespace pelmar
