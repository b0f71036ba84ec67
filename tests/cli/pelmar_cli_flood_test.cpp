// pelmar-cli --ui against a hostile process on the same machine: one client sending a head that
// never ends, and floods of connections under the usual descriptor limit of 1024. The process's
// memory and descriptors stay bounded, its stores keep saving and the operator's commands are
// answered throughout.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <stop_token>

#include "cli/http_server.hpp"
#include "cli_process.hpp"
#include "core/base/descriptors.hpp"
#include "support/eventually.hpp"
#include "support/process_limits.hpp"

using namespace pelmar::cli_test;
using pelmar::test_support::eventually;
using pelmar::test_support::soft_open_files_limit;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Connections a hostile process keeps open against the server: each sends its first bytes once
// connected, then reads and drops whatever comes, and is opened anew once the server closes it.
// One that holds on keeps its end open for a while after the server's answer and close, as a
// client that never reads the end would. One thread drives them all.
class ConnectionFlood {
 public:
  struct Kind {
    std::string first;
    size_t count;
    bool holds = false;
  };

  ConnectionFlood(int port, std::vector<Kind> kinds) : port_(port), kinds_(std::move(kinds)) {
    thread_ = std::thread([this] { run(); });
  }
  ~ConnectionFlood() { stop(); }
  void stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }
  // Connections the server has closed and the flood opened again.
  size_t reopened() const { return reopened_; }

 private:
  struct Slot {
    int fd = -1;
    size_t kind = 0;
    bool sent = false;
    Clock::time_point ended{};  // when the server ended a connection that holds on
  };

  // Sends the first bytes at once where the connection is already up, as on loopback it
  // mostly is, so they arrive before the server makes room by closing the oldest.
  void open(Slot& s) {
    s.fd = connect_nonblocking(port_);
    s.ended = {};
    const std::string& first = kinds_[s.kind].first;
    s.sent = s.fd >= 0 && ::send(s.fd, first.data(), first.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(first.size());
  }

  void close(Slot& s) {
    ::close(s.fd);
    s.fd = -1;
    ++reopened_;
  }

  void run() {
    std::vector<Slot> slots;
    for (size_t k = 0; k < kinds_.size(); ++k) {
      for (size_t i = 0; i < kinds_[k].count; ++i) slots.push_back({-1, k, false});
    }
    std::vector<pollfd> fds(slots.size());
    char sink[16384];
    while (running_) {
      const auto now = Clock::now();
      for (size_t i = 0; i < slots.size(); ++i) {
        Slot& s = slots[i];
        if (s.fd >= 0 && s.ended != Clock::time_point{} && now - s.ended > 2s) close(s);
        if (s.fd < 0) open(s);
        const bool waiting = s.ended == Clock::time_point{};
        fds[i] = {waiting ? s.fd : -1, static_cast<short>(s.sent ? POLLIN : POLLOUT), 0};
      }
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      for (size_t i = 0; i < slots.size(); ++i) {
        Slot& s = slots[i];
        if (s.fd < 0 || fds[i].revents == 0) continue;
        bool closed = false;
        if (!s.sent) {
          int err = 0;
          socklen_t len = sizeof err;
          ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len);
          const std::string& first = kinds_[s.kind].first;
          closed = err != 0 || ::send(s.fd, first.data(), first.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(first.size());
          s.sent = true;
        } else {
          const ssize_t n = ::recv(s.fd, sink, sizeof sink, MSG_DONTWAIT);
          closed = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
        }
        if (closed && kinds_[s.kind].holds && s.sent) {
          s.ended = Clock::now();
        } else if (closed) {
          close(s);
        }
      }
    }
    for (auto& s : slots) {
      if (s.fd >= 0) ::close(s.fd);
    }
  }

  const int port_;
  const std::vector<Kind> kinds_;
  std::atomic<bool> running_{true};
  std::atomic<size_t> reopened_{0};
  std::thread thread_;
};

// Commands timed as the operator sees them.
struct Latencies {
  std::vector<double> ms;
  void add(Clock::time_point since) {
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - since).count());
  }
  std::string summary() {
    if (ms.empty()) return "none";
    std::vector<double> s = ms;
    std::sort(s.begin(), s.end());
    char out[128];
    std::snprintf(out, sizeof out, "%zu commands: median %.1f ms, slowest %.1f ms", s.size(), s[s.size() / 2], s.back());
    return out;
  }
};

// One page load as a stranger's browser makes it: the request for "/" on a connection of its
// own. The answer's status line; empty when the server cut the connection before any answer;
// otherwise what went wrong.
std::string try_page_load(int port) {
  const std::string request =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
  const int fd = connect_nonblocking(port);
  if (fd < 0) return "no connection: " + std::string(std::strerror(errno));
  const auto end = Clock::now() + 30s;
  auto ready = [&](short events) {
    pollfd p{fd, events, 0};
    while (Clock::now() < end) {
      if (::poll(&p, 1, 50) > 0) return true;
    }
    return false;
  };
  std::string outcome;
  std::string reply;
  int err = 0;
  socklen_t len = sizeof err;
  if (!ready(POLLOUT)) {
    outcome = "not connected within 30 s";
  } else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err != 0) {
    // Reset: accepted, and cut before the request went out.
    if (err != ECONNRESET) outcome = "no connection: " + std::string(std::strerror(err));
  } else if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    for (;;) {
      if (answer_complete(reply)) {
        outcome = reply.substr(0, reply.find("\r\n"));
        break;
      }
      if (!ready(POLLIN)) {
        outcome = "no whole answer within 30 s: " + reply.substr(0, reply.find("\r\n"));
        break;
      }
      char buf[16384];
      const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        reply.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        // Closed or reset: before any answer a cut, after a part of one an answer cut short.
        if (!reply.empty()) outcome = "cut short: " + reply.substr(0, reply.find("\r\n"));
        break;
      }
    }
  }
  ::close(fd);
  return outcome;
}

// While strangers flood the server it cuts their connections, the oldest first, and so it may cut
// a stranger's page load before any answer, as it may a browser's; the operator then reloads. So
// does this, up to this many tries; any answer, or any other failure, ends the load at once.
constexpr int kPageLoadTries = 5;

struct PageLoad {
  std::string outcome;  // the answer's status line, or what ended the last try
  int tries = 0;
};
PageLoad load_page(int port) {
  PageLoad load;
  while (load.tries < kPageLoadTries) {
    ++load.tries;
    load.outcome = try_page_load(port);
    if (!load.outcome.empty()) return load;
  }
  load.outcome = "cut before any answer, every time";
  return load;
}

// The log lines the program still holds, as the page's log panel reads them.
std::string log_messages(Bridge& bridge) {
  std::string out;
  for (const auto& e : bridge.result("logs")) out += e.value("message", "") + "\n";
  return out;
}

TEST(CliFlood, AHeadThatNeverEndsLeavesMemoryFlatAndTheOperatorAnswered) {
  TempDir home;
  CliProcess cli(home.path);
  ASSERT_TRUE(cli.started());
  Bridge bridge(cli.first_line());
  ASSERT_FALSE(bridge.token.empty());
  ASSERT_TRUE(bridge.result("snapshot").is_object());
  const long before_kb = status_kb(cli.pid(), "VmRSS");

  // The operator's commands, all along.
  std::atomic<int> answered{0}, failed{0};
  std::jthread operator_thread([&](std::stop_token flooding) {
    while (!flooding.stop_requested()) {
      if (bridge.invoke("app_info").contains("result")) {
        ++answered;
      } else {
        ++failed;
      }
      std::this_thread::sleep_for(20ms);
    }
  });

  // 50 MB of header lines after a request line and a Host line, written as fast as the server
  // takes them; a connection the server cuts is opened again and goes on.
  const std::string opening = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(bridge.port) + "\r\n";
  std::string lines;
  for (int i = 0; i < 4096; ++i) lines += "a:b\r\n";
  const size_t total = 50u << 20;
  size_t sent = 0, connections = 0, refused = 0;
  // The flood lasts until the operator has had an answer in it: on a busy machine the 50 MB can
  // all be gone before the operator's thread has had its first turn. Eight times as much at most.
  const auto flooding = [&] { return sent < total || (answered.load() == 0 && sent < 8 * total); };
  while (flooding()) {
    const int fd = connect_nonblocking(bridge.port);
    ASSERT_GE(fd, 0);
    ++connections;
    pollfd p{fd, POLLOUT, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1);
    std::string reply;
    bool open = ::send(fd, opening.data(), opening.size(), MSG_NOSIGNAL) > 0;
    while (open && flooding()) {
      p = {fd, POLLOUT | POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) break;
      if (p.revents & POLLIN) {
        char buf[4096];
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) reply.append(buf, static_cast<size_t>(n));
      }
      if (p.revents & (POLLERR | POLLHUP)) break;
      if (p.revents & POLLOUT) {
        const ssize_t n = ::send(fd, lines.data(), lines.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno != EAGAIN) open = false;
        if (n > 0) sent += static_cast<size_t>(n);
      }
    }
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) reply.append(buf, static_cast<size_t>(n));
    if (reply.starts_with("HTTP/1.1 431")) ++refused;
    ::close(fd);
  }
  const long after_kb = status_kb(cli.pid(), "VmRSS");
  const long peak_kb = status_kb(cli.pid(), "VmHWM");
  operator_thread.request_stop();
  operator_thread.join();

  std::printf("[ figures  ] pelmar-cli resident before %ld kB, after %zu MB of header lines %ld kB (peak %ld kB); "
              "%zu connections, %zu answered 431; operator's commands: %d answered, %d failed\n",
              before_kb, sent >> 20, after_kb, peak_kb, connections, refused, answered.load(), failed.load());
  if (!kSanitized) {  // the release build's figures
    EXPECT_LT(after_kb - before_kb, 20 * 1024);
    EXPECT_LT(peak_kb - before_kb, 20 * 1024);
  }
  // Every connection was cut well before its share of the 50 MB, most with the answer.
  EXPECT_GT(connections, 10u);
  EXPECT_GT(refused, connections / 2);
  EXPECT_GT(answered, 0);
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(cli.terminate(SIGTERM), 0);
}

// The most descriptors strangers' connections may hold in a program whose soft limit is `limit`:
// the share of the connection caps that strangers can fill (all but the threads kept for the
// operator and the operator's queue), of the descriptors the caps must fit in. Worked out from
// the caps as they are before fitting, so that a server that fits them wrongly, or not at all,
// is measured against what it should hold.
size_t strangers_most(size_t limit) {
  const pelmar::ConnectionLimits caps;
  const size_t strangers = caps.max_connections - caps.reserved_connections + caps.max_pending_heads +
                           caps.max_queued_heads + caps.max_incoming;
  return (limit - caps.descriptor_reserve) * strangers / caps.most_held();
}

// Strangers flood pelmar-cli, started with the soft limit a quarter of `limit` (it raises it at
// start), with connections while the page, loaded before, saves settings, loads its files and
// starts communication.
void flood_under_limit(unsigned limit) {
  // The flood needs descriptors of its own, in this process.
  const size_t own = pelmar::raise_descriptor_limit();
  const size_t partial = std::min<size_t>(3000, own > 1400 ? (own - 400) * 5 / 7 : 0);
  const size_t bodies = std::min<size_t>(1200, own > 1400 ? (own - 400) * 2 / 7 : 0);
  if (partial + bodies < 1500) GTEST_SKIP() << "this process may open only " << own << " descriptors";

  TempDir home;
  CliProcess cli(home.path, DescriptorLimit{limit / 4, limit});
  ASSERT_TRUE(cli.started());
  Bridge bridge(cli.first_line());
  ASSERT_FALSE(bridge.token.empty());
  EXPECT_EQ(soft_open_files_limit(cli.pid()), std::to_string(limit));
  EXPECT_EQ(bridge.result("set_port", {{"path", "sim"}, {"manual", false}}), nullptr);
  const fs::path data = home.path / "app.tarvik.pelmar" / "simulated";

  // The page, loaded before the flood, with the connection its browser keeps. Its commands are
  // timed as the operator sees them; it refreshes every second, as the page does.
  KeptBridge page(bridge);
  Latencies latencies;
  std::mutex page_mu;
  auto invoke = [&](const std::string& command, const json& args = json::object()) {
    std::lock_guard lock(page_mu);
    const auto t = Clock::now();
    json r = page.invoke(command, args);
    latencies.add(t);
    return r;
  };
  ASSERT_TRUE(invoke("snapshot").contains("result"));
  const size_t before = open_descriptors(cli.pid());
  std::jthread refresh([&](std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any tick;
    std::unique_lock lock(mu);
    while (!tick.wait_for(lock, stop, 1s, [&] { return stop.stop_requested(); })) (void)invoke("snapshot");
  });

  // The most descriptors the program holds while the flood lasts.
  std::atomic<size_t> most{0};
  std::jthread sampler([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      most = std::max(most.load(), open_descriptors(cli.pid()));
    }
  });

  // Strangers: heads that announce a body and never send it, and heads that never end.
  const std::string host = "Host: 127.0.0.1:" + std::to_string(bridge.port) + "\r\n";
  ConnectionFlood flood(bridge.port, {{"GET / HTTP/1.1\r\n" + host + "Content-Length: 100\r\n\r\n", bodies, true},
                                      {"POST /invoke/start HTTP/1.1\r\n" + host, partial}});
  // Under way: the server has cut and the flood re-opened thousands of them.
  ASSERT_TRUE(eventually([&] { return flood.reopened() >= 5000; })) << flood.reopened();

  // The operator: settings saved at each command, the page's files, and communication started
  // so that times arrive and the records are saved. Every page load ends in the page, after a few
  // reloads at most where the flood cut a load before its answer.
  int pages = 0, page_tries = 0;
  for (int i = 0; i < 20; ++i) {
    const int n = 10 + i;
    EXPECT_EQ(invoke("set_max_devices", {{"n", n}}), json({{"result", nullptr}}));
    EXPECT_EQ(json::parse(read_file(data / "pelmar_config.json")).value("maxDevices", 0), n);
    if (i % 4 == 0) {
      const PageLoad load = load_page(bridge.port);
      EXPECT_TRUE(load.outcome.starts_with("HTTP/1.1 200 ")) << load.outcome << " after " << load.tries << " tries";
      pages += load.outcome.starts_with("HTTP/1.1 200 ") ? 1 : 0;
      page_tries += load.tries;
    }
  }
  EXPECT_EQ(invoke("start"), json({{"result", nullptr}}));
  // Timer 1's stored times reach the records file.
  auto stored_on_disk = [&] {
    auto records = json::parse(read_file(data / "pelmar_records.json"), nullptr, false);
    std::set<std::string> bibs;
    if (records.is_array()) {
      for (const auto& r : records) {
        if (r.value("deviceNum", 0) == 1 && r["enteredBib"].is_string()) bibs.insert(r["enteredBib"].get<std::string>());
      }
    }
    return bibs.count("12") && bibs.count("13") && bibs.count("14");
  };
  EXPECT_TRUE(eventually([&] { return invoke("snapshot").contains("result") && stored_on_disk(); }));
  // The flood goes on for a while, so that its bursts have met the server many times over.
  EXPECT_TRUE(eventually([&] { return flood.reopened() >= 30000; })) << flood.reopened();
  const size_t reopened = flood.reopened();
  flood.stop();
  refresh.request_stop();
  refresh.join();
  sampler.request_stop();
  sampler.join();

  // What the program held before, the page's connection, and what strangers may hold besides.
  const size_t bound = before + 1 + strangers_most(limit);
  std::printf("[ figures  ] under a flood of %zu + %zu connections (%zu re-opened) at a limit of %u: %zu descriptors "
              "open before, at most %zu during (bound %zu); the page's %s on %zu connection(s); %d of 5 page loads, "
              "in %d tries\n",
              bodies, partial, reopened, limit, before, most.load(), bound, latencies.summary().c_str(),
              page.connections(), pages, page_tries);
  EXPECT_EQ(pages, 5);
  // The release build's figure: under the sanitizers the server runs several times slower, the
  // flood fills every cap, and the files a save opens for a moment come on top of them.
  if (!kSanitized) {
    EXPECT_LE(most.load(), bound);
  }
  // The page's commands all went out on the connection it had.
  EXPECT_EQ(page.connections(), 1u);
  const std::string log = log_messages(bridge);
  EXPECT_EQ(log.find("Couldn't save"), std::string::npos) << log;
  EXPECT_EQ(log.find("Too many open files"), std::string::npos) << log;
  EXPECT_EQ(cli.terminate(SIGTERM), 0);
  const std::string file_log = read_file(data / "pelmar.log");
  EXPECT_EQ(file_log.find("Couldn't save"), std::string::npos) << file_log;
  EXPECT_EQ(file_log.find("Too many open files"), std::string::npos) << file_log;
}

TEST(CliFlood, ConnectionsFloodingA1024LimitLeaveSavesAndCommandsWorking) { flood_under_limit(1024); }

// A lower limit, where the caps fitted to it leave strangers far fewer descriptors than a server
// that waits for nothing before accepting, or fits nothing, lets them take.
TEST(CliFlood, ConnectionsFloodingA768LimitLeaveSavesAndCommandsWorking) { flood_under_limit(768); }

}  // namespace
