/*
 * Plays the modem and its timers in memory. sim_write interprets incoming bytes as AT commands or
 * frames and queues the answers, which sim_read hands out in small chunks; both work under the
 * state's mutex and meet at its condition variable. Every open uses the same SimState, so devices,
 * records and unread output outlast a connection. Each timer's clock is kept as an offset in
 * seconds from local time of day. sim_generator_loop adds records over time, which reach the host
 * only when it polls for them.
 */
#include "core/link/sim.hpp"

#include <fmt/format.h>
#include <locale.h>

#include <cmath>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "core/base/text.hpp"
#include "core/link/frame.hpp"

namespace pelmar {

namespace {

// Longer answers therefore arrive in pieces, and the receiver has to join them.
constexpr size_t kMaxReadChunk = 32;
constexpr auto kReadWait = std::chrono::milliseconds(50);
constexpr auto kGeneratorInterval = std::chrono::milliseconds(7000);

// Float to integer the way a saturating cast does it: NaN is 0, out-of-range values clamp.
int64_t saturating_i64(double v) {
  // Tested first because comparisons with NaN are false and casting it to an integer is undefined.
  if (std::isnan(v)) return 0;
  // As a double this literal is 2^63, one more than the largest int64_t, hence >= and not >.
  if (v >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

// Whole seconds and ten-thousandths of a non-negative time, the fraction carried into the
// seconds when it rounds up to a whole one.
std::pair<int64_t, int64_t> split_ten_thousandths(double t) {
  int64_t s = saturating_i64(std::floor(t));
  int64_t f = saturating_i64(std::round((t - static_cast<double>(s)) * 10000.0));
  // 59.99996 gives s = 59 and f = 10000, which becomes 60 and 0. The inner test keeps the carry
  // from overflowing a clamped s.
  if (f >= 10000) {
    if (s < std::numeric_limits<int64_t>::max()) ++s;
    f = 0;
  }
  return {s, f};
}

// A decimal floating-point number in the plain text form: an optional sign, then digits with an
// optional point and an optional exponent, or inf, infinity or nan. Nothing else around it.
std::optional<double> parse_float(std::string_view s) {
  std::string_view body = s;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) body.remove_prefix(1);
  bool ok = ascii_iequals(body, "inf") || ascii_iequals(body, "infinity") ||
            ascii_iequals(body, "nan");
  if (!ok) {
    size_t i = 0;
    size_t int_digits = 0;
    size_t frac_digits = 0;
    while (i < body.size() && is_ascii_digit(body[i])) ++i, ++int_digits;
    if (i < body.size() && body[i] == '.') {
      ++i;
      while (i < body.size() && is_ascii_digit(body[i])) ++i, ++frac_digits;
    }
    // "5." and ".5" pass; a lone "." does not.
    ok = int_digits + frac_digits > 0;
    if (ok && i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
      ++i;
      if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
      size_t exp_digits = 0;
      while (i < body.size() && is_ascii_digit(body[i])) ++i, ++exp_digits;
      ok = exp_digits > 0;
    }
    // Left-over characters fail the check, so the white space and hexadecimal forms strtod would
    // accept never reach it.
    ok = ok && i == body.size();
  }
  if (!ok) return std::nullopt;
  // Fixes the decimal point as "." whatever locale the program runs in. Created once and kept for
  // later calls.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  // strtod_l needs a terminating NUL, which a string_view does not promise.
  std::string copy(s);
  return strtod_l(copy.c_str(), nullptr, c_locale);
}

// Seconds since midnight by the local wall clock: 12:34:56.5 gives 45296.5.
double local_time_of_day(const Clock& clock) {
  int64_t us = clock.now_us();
  int64_t secs = floor_div(us, 1'000'000);
  int64_t frac_us = us - secs * 1'000'000;
  std::tm tm = local_tm(secs);
  return tm.tm_hour * 3600.0 + tm.tm_min * 60.0 + tm.tm_sec + static_cast<double>(frac_us) / 1e6;
}

void queue_bytes(SimState& sim, std::string_view bytes) {
  sim.output.insert(sim.output.end(), bytes.begin(), bytes.end());
}

void queue_frame(SimState& sim, std::string_view payload) { queue_bytes(sim, format_frame(payload)); }

// The pointer leads into sim.devices, so callers use it only while they hold sim.mu.
SimDevice* find_device(SimState& sim, uint64_t number) {
  for (auto& d : sim.devices) {
    if (d.number == number) return &d;
  }
  return nullptr;
}

// Expects a device number and the first record wanted, counted from 1. A request that is short,
// unreadable or for an unknown device gets no answer. With three records, "1 2" returns records 2
// and 3, and "1 4" returns just the AK frame.
void answer_poll(SimState& sim, std::string_view rest) {
  auto words = split_ws(rest);
  if (words.size() < 2) return;
  auto number = parse_unsigned(words[0], std::numeric_limits<uint32_t>::max());
  auto from = parse_unsigned(words[1], std::numeric_limits<uint64_t>::max());
  if (!number || !from) return;
  SimDevice* device = find_device(sim, *number);
  if (device == nullptr) return;
  if (device->lowBattery) queue_frame(sim, fmt::format("TX {}: Low Battery", device->number));
  // 0 also means from the start; it keeps k - 1 below from wrapping.
  const uint64_t first = *from == 0 ? 1 : *from;
  if (first > device->records.size()) {
    queue_frame(sim, fmt::format("AK {}", device->number));
    return;
  }
  for (uint64_t k = first; k <= device->records.size(); ++k) {
    const SimRecord& r = device->records[k - 1];
    queue_frame(sim, fmt::format("{}\t{}\t1\t1\t{}\t{}\t{}\t{}", device->number, k, r.channel, r.recordType,
                                 r.bib, sim_time_text(r.time)));
  }
}

void answer_sync(SimState& sim, std::string_view rest) {
  std::string_view clock_text = rest;
  // Stands in when there is no point, giving a fraction of 0.0.
  std::string_view fraction_text = "0";
  if (size_t dot = rest.find('.'); dot != std::string_view::npos) {
    clock_text = rest.substr(0, dot);
    fraction_text = rest.substr(dot + 1);
  }
  std::vector<double> parts;
  for (const std::string& piece : split_fields(clock_text, ':')) {
    if (auto v = parse_float(piece)) parts.push_back(*v);
  }
  // Pieces that do not read as numbers were left out above, so "10:xx:00" yields two parts and is
  // ignored.
  if (parts.size() != 3) return;
  // The digits are read behind "0.", so "25" is a quarter of a second and "-5" fails to parse.
  auto fraction = parse_float(fmt::format("0.{}", fraction_text));
  if (!fraction) return;
  const double target = parts[0] * 3600 + parts[1] * 60 + parts[2] + *fraction;
  const double now = local_time_of_day(*sim.clock);
  for (auto& device : sim.devices) {
    // At now = 36000 with an offset of -30000 the timer shows 6000; a target of 7200 gives a delta
    // of 1200 and a new offset of -28800.
    const double delta = target - (now + device.clockOffset);
    device.clockOffset += delta;
    // Stored times move with the clock, so each record keeps its distance from the timer's present
    // time.
    for (auto& r : device.records) r.time += delta;
    queue_frame(sim, fmt::format("SY-{}:   {}", device.number, sim_adjustment_text(delta)));
  }
}

void answer_payload(SimState& sim, std::string_view payload) {
  if (payload.starts_with("TK ")) {
    answer_poll(sim, payload.substr(3));
  } else if (payload.starts_with("SY ")) {
    answer_sync(sim, payload.substr(3));
  }
}

// Gets the command trimmed and without its CR; the caller adds the CR to the answer. Commands not
// handled here are answered "OK" with no effect, as is a network number that does not parse.
std::string answer_command(SimState& sim, std::string_view command) {
  if (command == "ATCN") {
    sim.commandMode = false;
    return "OK";
  }
  // The answer is in hexadecimal: network 26 is reported as "1A".
  if (command == "ATHP") return fmt::format("{:X}", sim.network);
  if (command == "ATDT" || command == "ATMK") return "1";
  if (command.size() > 5 && command.starts_with("ATHP ")) {
    if (auto n = parse_unsigned(trim_ws(command.substr(5)), std::numeric_limits<uint32_t>::max())) {
      sim.network = static_cast<uint32_t>(*n);
    }
  }
  return "OK";
}

}  // namespace

SimState::SimState(std::shared_ptr<Clock> clk) : clock(std::move(clk)) {
  // This timer runs 30000 s, or 8 h 20 min, behind local time and starts with three records. The
  // second has a low battery and none, so a poll of it first yields the battery frame and then AK.
  devices.push_back(SimDevice{1, false, -30000.0,
                              {{"1", "0", "12", 3600.5}, {"1", "0", "13", 3610.25}, {"1", "0", "14", 3622.0}}});
  devices.push_back(SimDevice{2, true, -29000.0, {}});
}

std::string sim_time_text(double seconds) {
  // Negative times and NaN both become 0.
  double t = seconds > 0 ? seconds : 0.0;
  auto [s, f] = split_ten_thousandths(t);
  // Hours wrap at a day: 90000 s prints as "01:00:00.0000".
  return fmt::format("{:02}:{:02}:{:02}.{:04}", (s / 3600) % 24, (s / 60) % 60, s % 60, f);
}

std::string sim_adjustment_text(double delta) {
  auto [s, f] = split_ten_thousandths(std::fabs(delta));
  // Hours neither wrap nor get padded: -3725.5 prints as "-1:02:05.5000".
  return fmt::format("{}{}:{:02}:{:02}.{:04}", delta < 0 ? "-" : "", s / 3600, (s / 60) % 60, s % 60, f);
}

// Handles whatever is complete and leaves the rest in sim.input for the next call, so commands and
// frames may arrive split at any byte.
size_t sim_write(SimState& sim, std::span<const uint8_t> bytes) {
  std::lock_guard lock(sim.mu);
  // The lock keeps readers out, so a changed size at the end means that answers were queued and
  // readers need waking.
  const size_t queued_before = sim.output.size();
  sim.input.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  for (;;) {
    if (!sim.commandMode) {
      size_t plus = sim.input.size() >= 3 ? sim.input.find("+++") : std::string::npos;
      if (plus == std::string::npos) break;
      // Everything ahead of the "+++" is discarded with it, and no CR is awaited after it.
      sim.input.erase(0, plus + 3);
      sim.commandMode = true;
      queue_bytes(sim, "OK\r");
    }
    size_t cr = sim.input.find('\r');
    if (cr == std::string::npos) {
      // The command waits for the rest of its bytes.
      if (sim.output.size() != queued_before) sim.readable.notify_all();
      return bytes.size();
    }
    std::string command = decode_utf8_lossy(std::string_view(sim.input).substr(0, cr));
    sim.input.erase(0, cr + 1);
    // ATCN clears commandMode here; the next pass then looks for another "+++" and otherwise goes
    // on to the frames.
    std::string answer = answer_command(sim, trim_ws(command));
    queue_bytes(sim, answer + "\r");
  }
  for (;;) {
    size_t end = sim.input.size() >= 2 ? sim.input.find("\r\n") : std::string::npos;
    if (end == std::string::npos) break;
    std::string line = sim.input.substr(0, end + 2);
    sim.input.erase(0, end + 2);
    auto fields = parse_frame(line);
    // A line without a valid frame is dropped unanswered.
    if (!fields) continue;
    std::string payload;
    // Puts back the tabs at which parse_frame split the payload.
    for (size_t i = 0; i < fields->size(); ++i) {
      if (i > 0) payload.push_back('\t');
      payload.append((*fields)[i]);
    }
    answer_payload(sim, payload);
  }
  if (sim.output.size() != queued_before) sim.readable.notify_all();
  // Unfinished input counts as taken, so SimWriter's loop ends after one pass.
  return bytes.size();
}

Result<size_t, IoError> sim_read(SimState& sim, std::span<uint8_t> buf) {
  std::unique_lock lock(sim.mu);
  // Counted under the lock for sim_answers_taken. The wait releases the mutex, so writers can
  // queue answers meanwhile.
  ++sim.waitingReaders;
  const bool answered = sim.readable.wait_for(lock, kReadWait, [&] { return !sim.output.empty(); });
  --sim.waitingReaders;
  if (!answered) return fail_with(io_error(IoKind::TimedOut, "timed out"));
  size_t n = std::min({buf.size(), sim.output.size(), kMaxReadChunk});
  for (size_t i = 0; i < n; ++i) {
    buf[i] = sim.output.front();
    sim.output.pop_front();
  }
  return n;
}

// An empty queue is not enough: a reader still handling its last chunk is not waiting, so 0 of 1
// gives false. A woken reader that has not yet taken its bytes still counts as waiting, which is
// why the queue is checked too. Without readers, left-over output does not matter.
bool sim_answers_taken(SimState& sim) {
  std::lock_guard lock(sim.mu);
  return sim.waitingReaders == sim.readers && (sim.readers == 0 || sim.output.empty());
}

namespace {

// Counts itself among the open readers for its whole lifetime. A copy would lower the count
// without having raised it, so copying is disabled.
class SimReader final : public PortReader {
 public:
  explicit SimReader(std::shared_ptr<SimState> sim) : sim_(std::move(sim)) {
    std::lock_guard lock(sim_->mu);
    ++sim_->readers;
  }
  ~SimReader() override {
    std::lock_guard lock(sim_->mu);
    --sim_->readers;
  }
  SimReader(const SimReader&) = delete;
  SimReader& operator=(const SimReader&) = delete;
  Result<size_t, IoError> read(std::span<uint8_t> buf) override { return sim_read(*sim_, buf); }

 private:
  std::shared_ptr<SimState> sim_;
};

class SimWriter final : public PortWriter {
 public:
  explicit SimWriter(std::shared_ptr<SimState> sim) : sim_(std::move(sim)) {}
  Result<void, IoError> write_all(std::span<const uint8_t> bytes) override {
    while (!bytes.empty()) bytes = bytes.subspan(sim_write(*sim_, bytes));
    return {};
  }
  // sim_write has already processed the bytes, so nothing is left to push out.
  Result<void, IoError> flush() override { return {}; }

 private:
  std::shared_ptr<SimState> sim_;
};

}  // namespace

Result<PortHalves, IoError> open_simulator(const std::shared_ptr<SimState>& sim, const std::string& /*path*/) {
  {
    // The block must end before the SimReader is built, because its constructor takes the same
    // mutex.
    std::lock_guard lock(sim->mu);
    const uint8_t noise[] = {0x00, 0x7F, 0x7E, 0x0D, 0x0A};
    // These bytes end in CR LF and hold no frame, so on a fresh queue they form the first line,
    // which the link's reader drops.
    sim->output.insert(sim->output.end(), std::begin(noise), std::end(noise));
  }
  sim->readable.notify_all();
  PortHalves halves;
  halves.reader = std::make_unique<SimReader>(sim);
  halves.writer = std::make_unique<SimWriter>(sim);
  return halves;
}

PortOpener simulator_opener(std::shared_ptr<SimState> sim) {
  return [sim = std::move(sim)](const std::string& path) { return open_simulator(sim, path); };
}

// Blocks its caller for the given number of rounds, one record per interval.
void sim_generator_loop(std::shared_ptr<SimState> sim, uint64_t rounds) {
  try {
    uint64_t counter = 100;
    for (uint64_t round = 0; round < rounds; ++round) {
      // Sleeps without the mutex, so reads and writes go on between records.
      sim->clock->sleep_for(kGeneratorInterval);
      const double now = local_time_of_day(*sim->clock);
      {
        std::lock_guard lock(sim->mu);
        // Counting from 100, the remainders run 1, 2, 0, so every third record goes to device 2
        // and the others to device 1.
        const uint32_t number = counter % 3 == 2 ? 2 : 1;
        if (SimDevice* device = find_device(*sim, number)) {
          // The time is stamped by the device's own clock, not by local time. Readers are not
          // notified, as no output is queued.
          device->records.push_back(SimRecord{counter % 2 == 0 ? "2" : "1", "0", std::to_string(counter + 1),
                                              now + device->clockOffset});
        }
      }
      ++counter;
    }
  } catch (...) {
    // The simulation stops adding records; nothing else depends on it.
  }
}

}  // namespace pelmar
