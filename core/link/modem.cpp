#include "core/link/modem.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "core/base/text.hpp"
#include "core/link/link.hpp"

namespace pelmar {

namespace {

// All of `digits` as one hex number that fits in 32 bits.
std::optional<uint32_t> read_hex(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : digits) {
    int d = hex_value(c);
    if (d < 0) return std::nullopt;
    value = value * 16 + static_cast<uint64_t>(d);
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

const char* const kPortClosed = "the port is closed";

// Waits `d` in steps of the reply poll; false as soon as the link is closed (a stop, the app
// closing, the modem unplugged), so an exchange never outlasts its link by its own waits.
bool wait_unless_closed(Link& link, Clock& clock, std::chrono::milliseconds d) {
  for (auto left = d; left.count() > 0; left -= kModemReplyPoll) {
    if (link.closed()) return false;
    clock.sleep_for(std::min(left, kModemReplyPoll));
  }
  return !link.closed();
}

// Sleeps the guard time, sends "+++" and checks for "OK". Errors leave the flag to the caller.
Status enter_command_mode(Link& link, Clock& clock) {
  if (!wait_unless_closed(link, clock, kModemGuardTime)) return fail(kPortClosed);
  auto reply = modem_command(link, "+++", kModemEnterTimeout, clock);
  if (!reply) return fail(reply.error());
  if (*reply != "OK") return fail(fmt::format("the modem didn't enter command mode (replied \"{}\")", *reply));
  return {};
}

void leave_command_mode(Link& link, Clock& clock) {
  (void)modem_command(link, "ATCN\r", kModemCommandTimeout, clock);
}

// Clears the command-mode flag when the exchange that set it ends, on every path.
class BusyFlag {
 public:
  explicit BusyFlag(std::atomic<bool>& flag) : flag_(flag) {}
  ~BusyFlag() { flag_.store(false); }
  BusyFlag(const BusyFlag&) = delete;
  BusyFlag& operator=(const BusyFlag&) = delete;

 private:
  std::atomic<bool>& flag_;
};

}  // namespace

std::optional<std::string> find_modem_reply(std::string_view buffer) {
  size_t start = 0;
  for (;;) {
    size_t end = buffer.find_first_of("\r\n", start);
    if (end == std::string_view::npos) return std::nullopt;  // the rest is an unfinished line
    std::string_view piece = trim_ws(buffer.substr(start, end - start));
    if (!piece.empty() && piece.front() != '{') return std::string(piece);
    start = end + 1;
  }
}

std::optional<uint32_t> parse_network_reply(std::string_view reply) {
  std::string_view whole = reply;
  if (!whole.empty() && whole.front() == '+') whole.remove_prefix(1);
  if (auto v = read_hex(whole)) return v;
  size_t run = 0;
  while (run < reply.size() && hex_value(reply[run]) >= 0) ++run;
  return read_hex(reply.substr(0, run));
}

Result<std::string> modem_command(Link& link, std::string_view command, std::chrono::milliseconds timeout,
                                  Clock& clock) {
  (void)link.take_reply();
  if (auto written = write_line(link, command); !written) return fail(written.error().text);
  // The time is read before each look: a reply that is there when the exchange looks is taken,
  // even when the deadline passed during the sleep before the look.
  int64_t now = clock.monotonic_us();
  const int64_t deadline = now + std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
  for (;;) {
    if (auto reply = find_modem_reply(link.peek_reply())) return *reply;
    if (now >= deadline) return fail(fmt::format("no reply from the modem to {}", trim_ws(command)));
    if (link.closed()) return fail(kPortClosed);
    clock.sleep_for(kModemReplyPoll);
    now = clock.monotonic_us();
  }
}

Result<uint32_t> query_network(Link& link, Clock& clock) {
  if (link.command_mode_flag().exchange(true)) return fail("the modem is already busy");
  BusyFlag busy(link.command_mode_flag());
  if (auto entered = enter_command_mode(link, clock); !entered) return fail(entered.error());
  auto reply = modem_command(link, "ATHP\r", kModemCommandTimeout, clock);
  leave_command_mode(link, clock);
  if (!reply) return fail(reply.error());
  if (auto network = parse_network_reply(*reply)) return *network;
  return fail(fmt::format("unexpected reply \"{}\"", *reply));
}

Status set_network(Link& link, uint32_t network, Clock& clock) {
  const std::string decimal = std::to_string(network);
  const std::string program = fmt::format("ATHP {}\r", decimal);
  if (link.command_mode_flag().exchange(true)) return fail("the modem is already busy");
  BusyFlag busy(link.command_mode_flag());
  if (auto entered = enter_command_mode(link, clock); !entered) return entered;
  struct Step {
    std::string command;
    std::string expected;
  };
  const std::vector<Step> steps = {
      {"ATRE\r", "OK"}, {"ATDT 1\r", "OK"}, {"ATMK 1\r", "OK"}, {program, "OK"},
      {"ATWR\r", "OK"}, {"ATDT\r", "1"},    {"ATMK\r", "1"},    {"ATHP\r", decimal},
  };
  Status outcome;
  for (const Step& step : steps) {
    auto reply = modem_command(link, step.command, kModemCommandTimeout, clock);
    if (!reply) {
      outcome = fail(reply.error());
      break;
    }
    if (!ascii_iequals(*reply, step.expected)) {
      outcome = fail(fmt::format("{} replied \"{}\", expected \"{}\"", trim_ws(step.command), *reply, step.expected));
      break;
    }
  }
  leave_command_mode(link, clock);
  return outcome;
}

}  // namespace pelmar
