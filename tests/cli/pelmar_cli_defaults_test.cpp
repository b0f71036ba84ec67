// pelmar-cli --ui under the limits it runs with by default, each tested where it takes effect:
// the blanks of a stranger's request line are collapsed before the library parses it, the
// page's commands on its kept connection go out without Nagle's delay, a client that reads its
// answers slowly or not at all holds up the program's stop no longer than the write wait, and a
// head that never ends is closed at the head deadline. The figures are the defaults' own (1.5 s,
// 5 s), written here, not read from the limits, so that a changed default fails.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "cli/ui_server.hpp"
#include "cli_process.hpp"
#include "support/eventually.hpp"

using namespace pelmar::cli_test;
using pelmar::test_support::eventually;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Bytes that have arrived on the socket and wait to be read.
int bytes_waiting(int fd) {
  int n = 0;
  return ::ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

}  // namespace

// Runs of blanks in the request line are collapsed before the library splits the line, which
// costs it time in the square of a run's length.
TEST(CliDefaults, BlanksInAStrangersRequestLineCostLittle) {
  CliTarget t;
  ASSERT_NE(t.bridge.port, 0);
  ASSERT_TRUE(t.ask("GET /app.js HTTP/1.1\r\n" + t.host + "\r\n").starts_with("HTTP/1.1 200"));
  const std::string blanks = "GET" + std::string(8000, ' ') + "/app.js HTTP/1.1\r\n" + t.host + "\r\n";
  const double before = t.cli.cpu_seconds();
  for (int i = 0; i < 10; ++i) {
    const std::string reply = t.ask(blanks);
    ASSERT_TRUE(reply.starts_with("HTTP/1.1 200")) << i << ": " << reply.substr(0, 200);
  }
  const double cpu = t.cli.cpu_seconds() - before;
  std::printf("[ figures  ] ten requests of 8,000 blanks in the request line: %.3f s of pelmar-cli's CPU\n", cpu);
  // About 0.01 s; each one costs a tenth of a second when the library splits the line itself.
  EXPECT_LT(cpu, 0.2);
  EXPECT_EQ(t.cli.terminate(SIGTERM), 0);
}

// The answer's head and body are two writes: under Nagle's algorithm the body would wait for
// the client's delayed acknowledgement of the head, 40 ms on every command of the page.
TEST(CliDefaults, CommandsOnTheKeptConnectionGoWithoutNaglesDelay) {
  CliTarget t;
  ASSERT_FALSE(t.bridge.token.empty());
  KeptBridge page(t.bridge);
  ASSERT_TRUE(page.invoke("app_info").contains("result"));
  std::vector<double> trips;
  for (int i = 0; i < 10; ++i) {
    const auto start = Clock::now();
    const auto reply = page.invoke("app_info");
    trips.push_back(ms_since(start));
    ASSERT_TRUE(reply.contains("result")) << reply.dump();
  }
  std::sort(trips.begin(), trips.end());
  const double median = (trips[4] + trips[5]) / 2;
  std::printf("[ figures  ] ten commands on the kept connection: median %.2f ms, %.2f to %.2f ms\n", median,
              trips.front(), trips.back());
  EXPECT_EQ(page.connections(), 1u);
  EXPECT_LT(median, 20.0);
  EXPECT_EQ(t.cli.terminate(SIGTERM), 0);
}

// A client holding the secret is sent more than it takes: a frozen tab that never reads the
// answer it asked for, or one that reads it slowly. Once SIGTERM comes, the answer in progress
// has the write wait (5 s) in all, and pelmar-cli ends within that and a margin for the engine's
// own shutdown.
TEST(CliDefaults, AClientThatReadsSlowlyOrNotAtAllHoldsUpTheStopNoLongerThanTheWriteWait) {
  for (const bool reads : {false, true}) {
    SCOPED_TRACE(reads ? "a slow reader" : "a frozen tab");
    CliTarget t;
    ASSERT_FALSE(t.bridge.token.empty());
    // One answer of some 24 MB, more than the buffers on the way hold: the log of 1,000 messages
    // of 4,000 control bytes, each written as six. The reader takes 1.3 MB/s, so the sending
    // would go on for 18 s, each wait for room a short one.
    KeptBridge page(t.bridge);
    for (int i = 0; i < 1000; ++i) {
      ASSERT_TRUE(page.invoke("log", {{"level", "info"}, {"message", std::string(4000, '\x01')}}).contains("result"));
    }
    const std::string request = "POST /invoke/logs HTTP/1.1\r\n" + t.host + pelmar::kSecretHeader + ": " +
                                t.bridge.token + "\r\nContent-Type: application/json\r\nContent-Length: 0\r\n\r\n";
    // A frozen tab's window is small; the slow reader's lets the server send on as it reads.
    RawClient tab(t.bridge.port, reads ? 65536 : 4096);
    ASSERT_TRUE(tab.send(request));
    ASSERT_TRUE(eventually([&] { return bytes_waiting(tab.fd()) > 0; }));
    std::atomic<bool> stop_reading{false};
    std::thread reader;
    if (reads) {
      reader = std::thread([&] {
        char chunk[65536];
        while (!stop_reading) {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          if (::recv(tab.fd(), chunk, sizeof chunk, MSG_DONTWAIT) == 0) return;
        }
      });
    }

    const auto stop = Clock::now();
    ::kill(t.cli.pid(), SIGTERM);
    while (t.cli.running() && Clock::now() - stop < std::chrono::seconds(5) + std::chrono::seconds(3)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const double stopped_in = ms_since(stop);
    stop_reading = true;
    if (reader.joinable()) reader.join();
    std::printf("[ figures  ] %s: SIGTERM to exit %.0f ms\n", reads ? "a slow reader" : "a frozen tab", stopped_in);
    ASSERT_FALSE(t.cli.running()) << "pelmar-cli had not ended " << static_cast<int>(stopped_in)
                                  << " ms after SIGTERM";
    EXPECT_EQ(t.cli.exit_status(), 0);
  }
}

// A head without its empty line is closed once the head deadline (1.5 s) has passed from its
// first byte.
TEST(CliDefaults, APartialHeadIsClosedAtTheHeadDeadline) {
  CliTarget t;
  ASSERT_NE(t.bridge.port, 0);
  RawClient c(t.bridge.port);
  const auto start = Clock::now();
  ASSERT_TRUE(c.send("GET / HTTP/1.1\r\n" + t.host));
  pollfd p{c.fd(), POLLIN, 0};
  const int ready = ::poll(&p, 1, 2500);
  const double closed_in = ms_since(start);
  std::printf("[ figures  ] a partial head closed %.0f ms after its first byte\n", closed_in);
  ASSERT_EQ(ready, 1) << "still open " << static_cast<int>(closed_in) << " ms after its first byte";
  char byte;
  EXPECT_LE(::recv(c.fd(), &byte, 1, 0), 0) << "answered instead of closed";
  EXPECT_EQ(t.cli.terminate(SIGTERM), 0);
}
