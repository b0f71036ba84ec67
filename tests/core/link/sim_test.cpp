/*
 * Exercises the simulated timer port at three depths: raw bytes pushed through sim_write and
 * drained from the state's output, the reader and writer halves that open_simulator returns, and a
 * complete link that hands received lines to a sink. Commands and answers meet in one SimState,
 * and a test that looks into its fields takes its mutex first. The simulator runs on a manual
 * clock started at 14:03:27.35, so clock offsets and generated record times can be computed by
 * hand. The modem query is the exception in timing: the link side of it waits on the system clock.
 */
#include "core/link/sim.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <thread>

#include "core/link/frame.hpp"
#include "core/link/link.hpp"
#include "core/link/modem.hpp"
#include "core/support/link_fakes.hpp"
#include "core/support/scoped_tz.hpp"

namespace pelmar {
namespace {

using testing::LineLog;

// 2025-06-10 14:03:27.35 UTC; the tests run in UTC, so this is also the local time of day.
constexpr int64_t kNoonish = 1749564207'350'000;

// A new clock and zone are built for each test, so time moved by the generator in one test never
// reaches another. The clock is shared because the simulator and the test body both hold it. UTC
// matters for the clock commands, whose result depends on the local time of day.
class SimTest : public ::testing::Test {
 protected:
  static void write(SimState& sim, std::string_view bytes) {
    sim_write(sim, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  }
  // Copies and clears under one lock, so an answer added by another thread is neither lost nor
  // returned twice. The output is consumed: a second call shows just what was added since.
  static std::string take_output(SimState& sim) {
    std::lock_guard lock(sim.mu);
    std::string out(sim.output.begin(), sim.output.end());
    sim.output.clear();
    return out;
  }
  // Expected frames get their CRC from format_frame itself, so the tables here check which
  // payloads are answered and in what order, not the checksum.
  static std::string frames(std::initializer_list<std::string> payloads) {
    std::string out;
    for (const auto& p : payloads) out += format_frame(p);
    return out;
  }

  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(kNoonish);
  testing::ScopedTz tz_{"UTC"};
};

TEST_F(SimTest, AnswersPollsAndModemCommands) {
  // The three records timer 1 starts with. They are tab-separated: timer first, record number
  // second, bib seventh and time last. The times are stored as seconds, so 3600.5 prints as
  // 01:00:00.5000.
  const std::string r1 = "1\t1\t1\t1\t1\t0\t12\t01:00:00.5000";
  const std::string r2 = "1\t2\t1\t1\t1\t0\t13\t01:00:10.2500";
  const std::string r3 = "1\t3\t1\t1\t1\t0\t14\t01:00:22.0000";
  // A poll frame of 14 bytes: 8 for the braces and payload, 4 for the CRC, then CR and LF. The
  // split case below cuts it at 6, 12 and 13, so the last cut falls between CR and LF and the
  // simulator has to keep the partial line across four writes.
  const std::string ak = format_frame("TK 1 4");
  struct Case {
    std::string name;
    std::vector<std::string> writes;
    // The output of the whole sequence of writes joined together. In command mode it starts with
    // the OK that +++ itself earns, so three commands after +++ give four replies.
    std::string output;
  } cases[] = {
      {"first poll", {format_frame("TK 1 1")}, frames({r1, r2, r3})},
      {"from record 3", {format_frame("TK 1 3")}, frames({r3})},
      {"record 0 counts as 1", {format_frame("TK 1 0")}, frames({r1, r2, r3})},
      {"past the end", {format_frame("TK 1 4")}, frames({"AK 1"})},
      {"low battery", {format_frame("TK 2 1")}, frames({"TX 2: Low Battery", "AK 2"})},
      {"plus sign and extra words", {format_frame("TK +1 +3 x")}, frames({r3})},
      {"unknown timer", {format_frame("TK 3 1")}, ""},
      {"one word", {format_frame("TK 1")}, ""},
      {"negative record", {format_frame("TK 1 -1")}, ""},
      {"bad CRC", {"{TK 1 1}0000\r\n"}, ""},
      {"other payload", {format_frame("XX 1 1")}, ""},
      {"two polls in one write", {format_frame("TK 1 4") + format_frame("TK 2 9")},
       frames({"AK 1", "TX 2: Low Battery", "AK 2"})},
      {"frame split over writes", {ak.substr(0, 6), ak.substr(6, 6), ak.substr(12, 1), ak.substr(13)}, frames({"AK 1"})},
      {"enter command mode", {"+++"}, "OK\r"},
      {"query the network", {"+++", "ATHP\r"}, "OK\r7\r"},
      {"program in decimal, answer in hex", {"+++ATHP 12\rATHP\r"}, "OK\rOK\rC\r"},
      {"ten reads back as A", {"+++", "ATHP 10\r", "ATHP\r"}, "OK\rOK\rA\r"},
      {"unreadable number keeps the network", {"+++", "ATHP 99999999999\r", "ATHP x\r", "ATHP\r"}, "OK\rOK\rOK\r7\r"},
      {"command split over writes", {"+++", "AT", "HP", "\r"}, "OK\r7\r"},
      {"padded command", {"+++", "  ATDT \r", "ATMK\r"}, "OK\r1\r1\r"},
      {"anything else is OK", {"+++", "ATXX\r", "\r", "ATWR\r"}, "OK\rOK\rOK\rOK\r"},
      {"frames before +++ are discarded", {format_frame("TK 1 4") + "+++"}, "OK\r"},
      {"ATCN leaves command mode", {"+++", "ATCN\r" + format_frame("TK 1 4")}, "OK\rOK\r" + frames({"AK 1"})},
      {"and +++ enters it again", {"+++ATCN\r", "+++", "ATHP\r"}, "OK\rOK\rOK\r7\r"},
      {"frames are commands in command mode", {"+++", format_frame("TK 1 4")}, "OK\rOK\r"},
  };
  for (const auto& c : cases) {
    // Command mode and a programmed network number live in the state, so each case needs its own
    // simulator; otherwise the 12 set by one case would show up as C in a later one.
    SimState sim(clock_);
    for (const auto& w : c.writes) write(sim, w);
    EXPECT_EQ(take_output(sim), c.output) << c.name;
  }
}

TEST_F(SimTest, OpenQueuesANoiseLineAndReadsAtMostThirtyTwoBytes) {
  auto sim = std::make_shared<SimState>(clock_);
  auto halves = open_simulator(sim, "/ignored");
  ASSERT_TRUE(halves.ok());
  std::array<uint8_t, 256> buf{};
  auto n = halves->reader->read(buf);
  ASSERT_TRUE(n.ok());
  // The length 5 is given explicitly because the noise starts with a NUL byte, at which a plain C
  // string would end.
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<long>(*n)), std::string("\x00\x7F\x7E\r\n", 5));

  const std::string poll = format_frame("TK 1 1");
  ASSERT_TRUE(halves->writer->write_all(std::span(reinterpret_cast<const uint8_t*>(poll.data()), poll.size())).ok());
  ASSERT_TRUE(halves->writer->flush().ok());
  n = halves->reader->read(buf);
  ASSERT_TRUE(n.ok());
  // The first record's frame is 36 bytes long: 28 of payload, 2 braces, 4 of CRC and the line end.
  // More is waiting than one read hands out, so a caller has to join pieces into lines itself.
  EXPECT_EQ(*n, 32u);

  // Drops the rest of the poll's answer so that the next read finds nothing. That has to come back
  // as a TimedOut error, not as a successful read of zero bytes.
  take_output(*sim);
  auto empty = halves->reader->read(buf);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().kind, IoKind::TimedOut);
  EXPECT_EQ(empty.error().text, "timed out");
}

TEST_F(SimTest, ClockSyncMovesEveryTimerAndItsRecords) {
  SimState sim(clock_);
  // A timer's clock is the local time of day plus its offset. The offsets start at -30000 and
  // -29000 seconds, so setting both clocks to the current time moves them by 8:20:00 and 8:03:20.
  write(sim, format_frame("SY 14:03:27.35"));
  EXPECT_EQ(take_output(sim), frames({"SY-1:   8:20:00.0000", "SY-2:   8:03:20.0000"}));
  {
    // The block ends the lock before take_output locks the same mutex again further down.
    std::lock_guard lock(sim.mu);
    EXPECT_NEAR(sim.devices[0].clockOffset, 0.0, 1e-6);
    // The stored records move along with the clock: 3622 + 30000 = 33622 seconds, which the poll
    // below prints as 09:20:22.
    EXPECT_NEAR(sim.devices[0].records[2].time, 3622.0 + 30000.0, 1e-6);
  }
  write(sim, format_frame("TK 1 3"));
  EXPECT_EQ(take_output(sim), frames({"1\t3\t1\t1\t1\t0\t14\t09:20:22.0000"}));

  // A second sync an hour and a half earlier moves the clocks back.
  write(sim, format_frame("SY 12:33:27.35"));
  // Both answers are equal now because the first sync left both timers at offset 0; each moves by
  // -5400 seconds.
  EXPECT_EQ(take_output(sim), frames({"SY-1:   -1:30:00.0000", "SY-2:   -1:30:00.0000"}));
}

TEST_F(SimTest, ClockSyncNeedsExactlyThreeNumbersAndAReadableFraction) {
  struct Case {
    std::string payload;
    bool answered;
  } cases[] = {
      {"SY 14:03", false},
      {"SY 14:03:27:01.5", false},
      {"SY 1:2:3.abc", false},
      {"SY 1:2:3.-5", false},
      {"SY 1:2: 3.0", false},    // " 3" is not a number
      {"SY x:1:2:3", true},      // pieces that are not numbers are skipped: three remain
      {"SY 1:2:3", true},        // no fraction
      {"SY 1e1:+2:3.", true},    // decimal floating-point pieces, an empty fraction
  };
  for (const auto& c : cases) {
    SimState sim(clock_);
    write(sim, format_frame(c.payload));
    std::lock_guard lock(sim.mu);
    EXPECT_EQ(!sim.output.empty(), c.answered) << c.payload;
    // -30000 is timer 1's starting offset, so an unanswered command must leave it untouched. A
    // valid 1:2:3 is 3723 seconds and gives 3723 - 50607.35 = -46884.35.
    EXPECT_EQ(sim.devices[0].clockOffset != -30000.0, c.answered) << c.payload;
  }
}

TEST_F(SimTest, TimeAndAdjustmentTexts) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Time of day wraps at 24 hours, so 90000 seconds (25 hours) prints as 01:00. Rounding to four
  // decimals happens before the split into fields: 59.99996 becomes a full minute instead of
  // showing 60 seconds.
  struct TimeCase {
    double seconds;
    std::string text;
  } times[] = {
      {3600.5, "01:00:00.5000"}, {3610.25, "01:00:10.2500"}, {3622.0, "01:00:22.0000"},
      {-5.0, "00:00:00.0000"},   {90000.0, "01:00:00.0000"}, {59.99996, "00:01:00.0000"},
      {nan, "00:00:00.0000"},    {1e300, "15:30:07.0000"},  // saturates, does not crash
  };
  for (const auto& c : times) EXPECT_EQ(sim_time_text(c.seconds), c.text) << c.seconds;

  // An adjustment keeps its sign and does not wrap at a day, so 90061.25 stays at 25 hours. Minus
  // infinity saturates at the largest 64-bit count of seconds, which is where the long hour figure
  // comes from.
  struct AdjustCase {
    double delta;
    std::string text;
  } adjustments[] = {
      {30000.0, "8:20:00.0000"},    {0.99996, "0:00:01.0000"},  {-1.5, "-0:00:01.5000"},
      {90061.25, "25:01:01.2500"},  {0.0, "0:00:00.0000"},      {nan, "0:00:00.0000"},
      {-inf, "-2562047788015215:30:07.0000"},
  };
  for (const auto& c : adjustments) EXPECT_EQ(sim_adjustment_text(c.delta), c.text) << c.delta;
}

TEST_F(SimTest, GeneratorAddsARecordEverySevenSeconds) {
  auto sim = std::make_shared<SimState>(clock_);
  // Runs three rounds on the manual clock, so the 21 seconds pass without any real waiting.
  sim_generator_loop(sim, 3);
  EXPECT_EQ(clock_->now_us() - kNoonish, 21'000'000);
  std::lock_guard lock(sim->mu);
  const auto& one = sim->devices[0].records;
  const auto& two = sim->devices[1].records;
  ASSERT_EQ(one.size(), 5u);
  ASSERT_EQ(two.size(), 1u);
  // Counter 100 goes to timer 1 (even: channel 2), 101 to timer 2, 102 to timer 1.
  EXPECT_EQ(one[3].channel, "2");
  EXPECT_EQ(one[3].recordType, "0");
  // The bib is the counter plus one: counter 100 gives bib 101.
  EXPECT_EQ(one[3].bib, "101");
  EXPECT_NEAR(one[3].time, 50607.35 + 7 - 30000.0, 1e-3);
  EXPECT_EQ(two[0].channel, "1");
  EXPECT_EQ(two[0].bib, "102");
  // Second round, 14 seconds in, on timer 2 with its own offset of -29000.
  EXPECT_NEAR(two[0].time, 50607.35 + 14 - 29000.0, 1e-3);
  EXPECT_EQ(one[4].bib, "103");
}

TEST_F(SimTest, ReaderThreadDeliversTimerOnesStartRecords) {
  auto sim = std::make_shared<SimState>(clock_);
  LineLog log;
  auto link = open_link(simulator_opener(sim), "/dev/anything", log.sink());
  ASSERT_TRUE(link.ok());
  ASSERT_TRUE(send_framed(**link, "TK 1 1").ok());
  ASSERT_TRUE(log.wait_for_count(3));
  close_link(**link);

  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 3u);  // the noise line never arrives
  const char* times[] = {"01:00:00.5000", "01:00:10.2500", "01:00:22.0000"};
  const char* bibs[] = {"12", "13", "14"};
  for (size_t i = 0; i < 3; ++i) {
    auto fields = parse_frame(lines[i]);
    ASSERT_TRUE(fields.ok()) << lines[i];
    ASSERT_EQ(fields->size(), 8u);
    EXPECT_EQ((*fields)[0], "1");
    EXPECT_EQ((*fields)[1], std::to_string(i + 1));
    EXPECT_EQ((*fields)[6], bibs[i]);
    EXPECT_EQ((*fields)[7], times[i]);
  }
}

// The answers count as taken only once the link's reader has handed them on and waits again;
// the sink is slow, so a look that came while a line was still being handed on would show.
TEST_F(SimTest, AnswersCountAsTakenOnceTheReaderHasHandedThemOn) {
  auto sim = std::make_shared<SimState>(clock_);
  {
    auto halves = open_simulator(sim, "/ignored");
    ASSERT_TRUE(halves.ok());
    EXPECT_FALSE(sim_answers_taken(*sim));  // the noise line waits for a read
    std::array<uint8_t, 256> buf{};
    ASSERT_TRUE(halves->reader->read(buf).ok());
    EXPECT_FALSE(sim_answers_taken(*sim));  // read, but its reader is not waiting again
  }
  EXPECT_TRUE(sim_answers_taken(*sim));  // no reader open

  LineLog log;
  // Sleeps before passing the line on, so a line counts in the log only after 20 ms. If answers
  // counted as taken when merely read, the size check below would find too few lines.
  auto slow = [&log, sink = log.sink()](std::string_view line) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    sink(line);
  };
  auto link = open_link(simulator_opener(sim), "/dev/anything", slow);
  ASSERT_TRUE(link.ok());
  const struct {
    const char* poll;
    size_t lines;
  } polls[] = {{"TK 1 1", 3}, {"TK 2 1", 2}, {"TK 1 2", 2}};
  for (const auto& p : polls) {
    SCOPED_TRACE(p.poll);
    const size_t before = log.size();
    ASSERT_TRUE(send_framed(**link, p.poll).ok());
    ASSERT_TRUE(testing::wait_until([&] { return sim_answers_taken(*sim); }));
    // Compared at once, without waiting for the count: sim_answers_taken alone has to guarantee
    // that the lines are in the log. Timer 2 has no records and gives its battery notice and AK,
    // while polling from record 2 gives records 2 and 3.
    EXPECT_EQ(log.size(), before + p.lines);
  }
  close_link(**link);

  // What comes after the last reader has gone waits for the next open.
  write(*sim, format_frame("TK 1 4"));
  EXPECT_TRUE(sim_answers_taken(*sim));
}

// The one check that runs the modem exchange in real time: 2.5 s of guard time.
TEST_F(SimTest, SlowQueryOnTheSimulatedModemReturnsSevenAndPollingResumes) {
  auto sim = std::make_shared<SimState>(clock_);
  LineLog log;
  auto link = open_link(simulator_opener(sim), "/dev/anything", log.sink());
  ASSERT_TRUE(link.ok());
  // Takes the system clock although the simulator itself runs on the manual one; the guard times
  // of the exchange pass on the link's side.
  auto network = query_network(**link, *system_clock());
  ASSERT_TRUE(network.ok()) << network.error();
  EXPECT_EQ(*network, 7u);
  EXPECT_EQ(log.size(), 0u);  // the modem's replies never reached the line handler
  // Record 4 is past the end, so exactly one line is due. It proves that the modem has left
  // command mode, where the same frame would have been answered with OK.
  ASSERT_TRUE(send_framed(**link, "TK 1 4").ok());
  ASSERT_TRUE(log.wait_for_count(1));
  EXPECT_EQ(log.lines(), std::vector<std::string>{format_frame("AK 1")});
  close_link(**link);
}

}  // namespace
}  // namespace pelmar
