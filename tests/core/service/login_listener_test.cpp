// The login listener reading requests that come in pieces, clients that drip a head which never
// ends, and local processes flooding the port while a login waits.
#include <gtest/gtest.h>

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <mutex>
#include <regex>
#include <thread>

#include "core/service/login_attempt.hpp"
#include "core/service/login_listener.hpp"
#include "core/support/login_support.hpp"

namespace pelmar {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<LoginListener> bind_any() {
  auto listener = LoginListener::bind(0);
  if (!listener) throw std::runtime_error(listener.error());
  return std::move(*listener);
}

void send_all(int fd, const std::string& bytes) {
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

TEST(LoginListener, HeadEndAndBodyAreFoundAcrossReads) {
  // Each piece is read on its own turn: the blank line and the body may be split anywhere.
  struct Case {
    const char* what;
    std::vector<std::string> pieces;  // no request may be taken before the last
    std::string target;               // empty: a bad request line, answered 400
  };
  const Case cases[] = {
      {"CRLF blank line split after each byte",
       {"GET /a HTTP/1.1\r\nHost: x\r", "\n", "\r", "\n"}, "/a"},
      {"LF blank line split", {"GET /b HTTP/1.1\nHost: x\n", "\n"}, "/b"},
      {"CRLF then LF ends the head", {"GET /c HTTP/1.1\r\n", "\n"}, "/c"},
      {"body waited for", {"POST /d HTTP/1.1\r\nContent-Length: 5\r\n\r", "\nab", "cd", "e"}, "/d"},
      {"body past the cap not waited for",
       {"POST /e HTTP/1.1\r\ncontent-length: " + std::to_string(LoginListener::kMaxRequestBytes + 1) + "\r\n", "\r\n"},
       "/e"},
      {"bad request line", {"NONSENSE\r\n", "\r\n"}, ""},
  };
  auto listener = bind_any();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int fd = test::connect_local(listener->port());
    ASSERT_GE(fd, 0);
    for (size_t i = 0; i + 1 < c.pieces.size(); ++i) {
      send_all(fd, c.pieces[i]);
      auto none = listener->next(5ms);
      ASSERT_TRUE(none.ok()) << none.error();
      ASSERT_FALSE(none->has_value()) << "taken after piece " << i;
    }
    send_all(fd, c.pieces.back());
    if (c.target.empty()) {
      auto none = listener->next(50ms);
      ASSERT_TRUE(none.ok());
      EXPECT_FALSE(none->has_value());
    } else {
      auto r = listener->next(5s);
      ASSERT_TRUE(r.ok()) << r.error();
      ASSERT_TRUE(r->has_value());
      EXPECT_EQ((*r)->target, c.target);
      listener->answer(**r, 404, "", "");
    }
    char reply[64] = {};
    ASSERT_GT(::recv(fd, reply, sizeof reply - 1, 0), 0);
    EXPECT_EQ(std::string(reply).substr(0, 12), c.target.empty() ? "HTTP/1.1 400" : "HTTP/1.1 404");
    ::close(fd);
  }
}

TEST(LoginListener, CompleteRequestsAreTakenInTheOrderTheirConnectionsCame) {
  auto listener = bind_any();
  // A connection comes to the listener with its first bytes: each begins its head at once.
  int first = test::connect_local(listener->port());
  ASSERT_GE(first, 0);
  send_all(first, "GET /first HTTP/1.1\r\n");
  int second = test::connect_local(listener->port());
  ASSERT_GE(second, 0);
  send_all(second, "GET /second HTTP/1.1\r\n");
  auto none = listener->next(20ms);  // both accepted, in this order
  ASSERT_TRUE(none.ok() && !none->has_value());
  send_all(second, "\r\n");
  send_all(first, "\r\n");
  for (const char* target : {"/first", "/second"}) {
    auto r = listener->next(5s);
    ASSERT_TRUE(r.ok() && r->has_value());
    EXPECT_EQ((*r)->target, target);
    listener->answer(**r, 404, "", "");
  }
  ::close(first);
  ::close(second);
}

// A connection to 127.0.0.1:port made within `limit` (a refused or dropped attempt is retried
// by the system meanwhile), or -1 with the error in `error`. The socket does not block.
int connect_within(uint16_t port, std::chrono::milliseconds limit, int& error) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    error = errno;
    return -1;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  error = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ? 0 : errno;
  if (error == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    socklen_t len = sizeof error;
    error = ETIMEDOUT;
    if (::poll(&p, 1, static_cast<int>(limit.count())) == 1) ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
  }
  if (error != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the listener closed a connection it has not answered.
bool closed_by_listener(int fd) {
  char byte;
  return !(::recv(fd, &byte, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN);
}

// Takes `n` requests, answering each, and returns their targets in the order taken.
std::vector<std::string> take_requests(LoginListener& listener, size_t n) {
  std::vector<std::string> taken;
  while (taken.size() < n) {
    auto r = listener.next(5s);
    if (!r.ok() || !r->has_value()) {
      ADD_FAILURE() << "no request after " << taken.size();
      break;
    }
    taken.push_back((*r)->target);
    listener.answer(**r, 404, "", "");
  }
  return taken;
}

// At the cap of connections, a request that has arrived is never what gives way: the oldest
// connection without a whole request does, or, when every one holds a request, the newcomer waits
// in the kernel's queue. A connection that has sent nothing takes no place at all: the kernel
// keeps it until its first bytes come. All is sent before the listener's first turn.
TEST(LoginListener, AtTheCapARequestThatHasArrivedIsKept) {
  struct Case {
    const char* what;
    // One letter each, in the order they connect: 'r' a request, 'p' the start of a head, 'P' a
    // longer start of a head, 'i' nothing at all.
    std::string connections;
    const char* closed;  // of each, whether the listener closed it ('x') or not ('-')
  };
  const size_t cap = LoginListener::kMaxConnections;
  const Case cases[] = {
      {"every one a request, one past the cap", std::string(cap + 1, 'r'), "-+"},
      {"unfinished heads between two requests, past the cap: the oldest unfinished ones give way",
       "r" + std::string(cap, 'p') + "r", "-x+-+"},
      {"idle ones between two requests, far past the cap: none takes a place", "r" + std::string(4 * cap, 'i') + "r",
       "-+"},
      {"the oldest unfinished head is the longest: it gives way all the same, by age and not by bytes",
       "rP" + std::string(cap - 1, 'p') + "r", "-x-+"},
  };
  auto run = [](const Case& c) {
    auto listener = bind_any();
    std::vector<int> fds;
    for (size_t i = 0; i < c.connections.size(); ++i) {
      int error = 0;
      fds.push_back(connect_within(listener->port(), 3s, error));
      ASSERT_GE(fds.back(), 0) << "connection " << i << ": " << std::strerror(error);
      if (c.connections[i] == 'r') send_all(fds.back(), "GET /" + std::to_string(i) + " HTTP/1.1\r\n\r\n");
      if (c.connections[i] == 'p') send_all(fds.back(), "GET /" + std::to_string(i) + " HTTP/1.1\r\nHost: loc");
      if (c.connections[i] == 'P')
        send_all(fds.back(), "GET /" + std::to_string(i) + " HTTP/1.1\r\nHost: localhost\r\nUser-Agent: a-longer-head");
    }
    std::vector<std::string> expected;
    for (size_t i = 0; i < c.connections.size(); ++i)
      if (c.connections[i] == 'r') expected.push_back("/" + std::to_string(i));
    EXPECT_EQ(take_requests(*listener, expected.size()), expected);
    std::string closed;
    for (size_t i = 0; i < fds.size(); ++i) closed += c.connections[i] != 'r' && closed_by_listener(fds[i]) ? 'x' : '-';
    EXPECT_TRUE(std::regex_match(closed, std::regex(c.closed))) << closed;
    for (int fd : fds) ::close(fd);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    run(c);
  }
}

// The listener holds the cap of unfinished heads after a turn; before its next turn some of them
// end and newcomers arrive. A head that has ended since is a request like any other: it never
// gives way, the oldest still unfinished does, and when every one has ended the newcomers wait
// in the kernel's queue. A turn accepts at most the cap, so that a request is taken before the
// flood behind it is worked through.
TEST(LoginListener, AtTheCapAHeadThatEndedSinceTheLastTurnIsKept) {
  const size_t cap = LoginListener::kMaxConnections;
  struct Case {
    const char* what;
    size_t ending;          // the first this many of the held heads end before the next turn
    std::string newcomers;  // one letter each: 'r' a request, 'p' the start of a head
    size_t takes;           // the requests taken, in the order the connections came
    std::string closed;     // then, of each connection: closed by the listener ('x') or not ('-')
  };
  const Case cases[] = {
      {"the oldest ended: the next oldest gives way to a request", 1, "r", 2,
       "-x" + std::string(cap - 2, '-') + "-"},
      {"every one ended: the request waits for them to be taken", cap, "r", cap + 1, std::string(cap + 1, '-')},
      {"the oldest ended, and many newcomers came: it is taken after one turn's worth of them", 1,
       std::string(4 * cap, 'p'), 1, "-" + std::string(cap, 'x') + std::string(4 * cap - 1, '-')},
  };
  auto run = [&](const Case& c) {
    auto listener = bind_any();
    std::vector<int> fds;
    auto head = [](size_t i) { return "GET /" + std::to_string(i) + " HTTP/1.1\r\nHost: loc"; };
    for (size_t i = 0; i < cap; ++i) {
      fds.push_back(test::connect_local(listener->port()));
      ASSERT_GE(fds.back(), 0);
      send_all(fds.back(), head(i));
    }
    auto none = listener->next(20ms);  // the first turn: every one held, none whole
    ASSERT_TRUE(none.ok() && !none->has_value());
    for (size_t i = 0; i < c.ending; ++i) send_all(fds[i], "\r\n\r\n");
    for (char kind : c.newcomers) {
      int error = 0;
      fds.push_back(connect_within(listener->port(), 3s, error));
      ASSERT_GE(fds.back(), 0) << std::strerror(error);
      send_all(fds.back(), head(fds.size() - 1) + (kind == 'r' ? "\r\n\r\n" : ""));
    }
    std::vector<std::string> expected;
    for (size_t i = 0; i < fds.size() && expected.size() < c.takes; ++i)
      if (i < c.ending || (i >= cap && c.newcomers[i - cap] == 'r')) expected.push_back("/" + std::to_string(i));
    const auto taken = take_requests(*listener, c.takes);
    EXPECT_EQ(taken, expected);
    std::string closed;
    for (size_t i = 0; i < fds.size(); ++i) {
      const bool answered = std::find(taken.begin(), taken.end(), "/" + std::to_string(i)) != taken.end();
      closed += !answered && closed_by_listener(fds[i]) ? 'x' : '-';
    }
    EXPECT_EQ(closed, c.closed);
    for (int fd : fds) ::close(fd);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    run(c);
  }
}

std::chrono::nanoseconds cpu_time(clockid_t clock) {
  timespec t{};
  ::clock_gettime(clock, &t);
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// Local processes that open connections to 127.0.0.1:port as fast as they can, each keeping its
// last kHeld open and resetting the oldest (a reset leaves no port waiting, so the flood never
// runs the machine out of local ports). Each connection sends nothing, or the start of a head
// that never ends. A process stops by itself after kMaxConnects or kMaxRun, when told to, or
// when the test's process dies.
//
// Enough are held that a connection is still open when the listener gets to it through a full
// accept queue, so the listener's slots hold live connections and its choice of which gives way
// matters; and fewer, together, than the system keeps half-open for a listening socket
// (SOMAXCONN), past which it answers with SYN cookies and hands connections over before their
// first bytes have come.
class Flood {
 public:
  enum class Kind { Idle, UnfinishedHeads };
  static constexpr int kProcesses = 2;
  static constexpr size_t kHeld = 1800;
  static_assert(kProcesses * kHeld < 4096);
  static constexpr long kMaxConnects = 4'000'000;
  // Longer than the callbacks and their wait: the flood goes on until every one has ended.
  static constexpr std::chrono::seconds kMaxRun{90};

  Flood(uint16_t port, Kind kind) {
    shared_ = static_cast<Shared*>(
        ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    if (shared_ == MAP_FAILED) throw std::runtime_error("mmap failed");
    new (shared_) Shared{};
    const pid_t parent = ::getpid();
    for (int i = 0; i < kProcesses; ++i) {
      pid_t pid = ::fork();
      if (pid < 0) throw std::runtime_error("fork failed");
      if (pid == 0) run(parent, port, kind, shared_->connects[i]);  // never returns
      pids_.push_back(pid);
    }
  }
  ~Flood() { stop(); }
  // Stops every process and waits for it; the connections each opened.
  std::vector<long> stop() {
    if (!shared_) return counts_;
    shared_->stop.store(true);
    for (size_t i = 0; i < pids_.size(); ++i) {
      int status = 0;
      while (::waitpid(pids_[i], &status, 0) < 0 && errno == EINTR) {
      }
      counts_.push_back(shared_->connects[i].load());
    }
    ::munmap(shared_, sizeof(Shared));
    shared_ = nullptr;
    return counts_;
  }

 private:
  struct Shared {
    std::atomic<bool> stop{false};
    std::atomic<long> connects[kProcesses]{};
  };
  static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<long>::is_always_lock_free);

  // The child: system calls only, nothing that allocates or locks.
  [[noreturn]] void run(pid_t parent, uint16_t port, Kind kind, std::atomic<long>& connects) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(0);
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
      files.rlim_cur = files.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &files);
    }
    timespec start{};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    static const char kHead[] = "GET /callback?state=x HTTP/1.1\r\nHost: loc";
    const linger reset{1, 0};
    static int held[kHeld];
    static bool unsent[kHeld];
    for (size_t i = 0; i < kHeld; ++i) held[i] = -1, unsent[i] = false;
    long n = 0;
    for (size_t slot = 0; n < kMaxConnects && !shared_->stop.load(std::memory_order_relaxed);
         slot = (slot + 1) % kHeld) {
      timespec now{};
      ::clock_gettime(CLOCK_MONOTONIC, &now);
      if (now.tv_sec - start.tv_sec >= kMaxRun.count()) break;
      if (held[slot] >= 0) ::close(held[slot]);
      held[slot] = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (held[slot] < 0) continue;
      ::setsockopt(held[slot], SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      ::connect(held[slot], reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      connects.store(++n, std::memory_order_relaxed);
      unsent[slot] = kind == Kind::UnfinishedHeads;
      // A head goes out once its connection is up: tried on this turn and the next few.
      for (size_t back = 0; back < 4; ++back) {
        size_t s = (slot + kHeld - back) % kHeld;
        if (unsent[s] && ::send(held[s], kHead, sizeof kHead - 1, MSG_NOSIGNAL | MSG_DONTWAIT) > 0)
          unsent[s] = false;
      }
    }
    for (int fd : held)
      if (fd >= 0) ::close(fd);
    ::_exit(0);
  }

  Shared* shared_ = nullptr;
  std::vector<pid_t> pids_;
  std::vector<long> counts_;
};

// One request on a fresh connection, all of it bounded by `limit`: the status of the answer read
// to its end, or 0 when none came whole in time (connect included).
struct TimedReply {
  int status = 0;
  const char* stage = "connect";  // where it stopped: connect, send, answer, done
  int error = 0;
  std::string raw;
  std::chrono::steady_clock::duration took{};
};
TimedReply timed_get(uint16_t port, const std::string& target, std::chrono::milliseconds limit) {
  TimedReply r;
  const auto start = std::chrono::steady_clock::now();
  const auto until = start + limit;
  auto left_ms = [&] {
    return static_cast<int>(std::max<int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count()));
  };
  int fd = connect_within(port, limit, r.error);
  const bool up = fd >= 0;
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: localhost:" + std::to_string(port) + "\r\n\r\n";
  if (up) {
    r.stage = "send";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
      r.error = errno;
    } else {
      r.stage = "answer";
      r.error = ETIMEDOUT;
      char buf[4096];
      pollfd p{fd, POLLIN, 0};
      while (::poll(&p, 1, left_ms()) == 1) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0) {
          r.raw.append(buf, static_cast<size_t>(n));
          continue;
        }
        r.error = n == 0 ? 0 : errno;
        if (n == 0) {
          r.stage = "done";
          if (r.raw.rfind("HTTP/1.1 ", 0) == 0) r.status = std::stoi(r.raw.substr(9, 3));
        }
        break;
      }
    }
  }
  if (up) ::close(fd);
  r.took = std::chrono::steady_clock::now() - start;
  return r;
}

// One login attempt on a listener of its own, its wait on a thread like "oauth"; the code goes
// to a scripted service.
class FloodedAttempt {
 public:
  static constexpr const char* kState = "s0me-State_0123456789abcdefghijklmnopqrstuv";

  FloodedAttempt() : cancel_(std::make_shared<std::atomic<bool>>(false)) {
    fake_.reply("POST", "/data-api/token", 200, R"({"access_token":"A1","refresh_token":"R1","expires_in":3600})");
    fake_.reply("GET", "/data-api/User/me", 200, R"({"name":"Mari Maasikas"})");
    fake_.reply("GET", "/data-api/Club", 200, "item_id,name\nu1,Alpha\n", "text/x-q7-api-list");
    auto listener = LoginListener::bind(0);
    if (!listener) throw std::runtime_error(listener.error());
    port_ = (*listener)->port();
    LoginAttempt a;
    a.auth = std::make_shared<AuthState>();
    a.hooks.emit_auth = [this](const std::string& p) { events_(p); };
    a.service.dataApi = fake_.base() + "/data-api";
    a.service.clientId = "6f1c2a9e-3b7d-4e85-9a10-5c2d8e4f7b31";
    a.service.timeout = std::chrono::seconds(10);
    a.deadline_clock = monotonic_clock();
    a.state = kState;
    a.verifier = "v3rifier-0123456789abcdefghijklmnopqrstuvwx";
    a.listener = std::move(*listener);
    a.cancel = cancel_;
    thread_ = std::thread([a = std::move(a)]() mutable { wait_for_login(std::move(a)); });
  }
  ~FloodedAttempt() {
    cancel_->store(true);
    if (thread_.joinable()) thread_.join();
  }
  uint16_t port() const { return port_; }
  test::AuthEvents& events() { return events_; }

 private:
  test::FakeService fake_;
  std::shared_ptr<std::atomic<bool>> cancel_;
  test::AuthEvents events_;
  uint16_t port_ = 0;
  std::thread thread_;
};

// While two local processes flood the port, the browser's callbacks on fresh connections, one
// every 100 ms, are each answered, and the real one ends the login.
//
// Judged as a browser sees it. The flood fills the accept queue faster than one listener can
// empty it, so the system drops a connection attempt now and then and tries it again a second
// later, then two seconds after that, and so on: such a callback is slow, not lost. It is lost
// when its connection is closed or reset with no answer, or when no whole answer comes within
// what a browser waits for a page, its connection tried again as the system tries it. The
// slowest answer and the real callback's time to the end of the login are reported.
void callbacks_survive(Flood::Kind kind) {
  constexpr int kCallbacks = 48;
  constexpr auto kLimit = std::chrono::milliseconds(30000);  // what a browser waits, at the least
  FloodedAttempt attempt;
  Flood flood(attempt.port(), kind);
  // Callbacks of an earlier tab: each gets the "Login expired" page and the wait goes on.
  std::vector<TimedReply> replies(kCallbacks);
  std::vector<std::thread> browsers;
  auto at = std::chrono::steady_clock::now();
  for (int i = 0; i < kCallbacks; ++i) {
    at += std::chrono::milliseconds(100);
    std::this_thread::sleep_until(at);
    browsers.emplace_back([&, i] { replies[i] = timed_get(attempt.port(), "/callback?state=old&code=c", kLimit); });
  }
  for (auto& b : browsers) b.join();
  // Then the real one.
  const auto start = std::chrono::steady_clock::now();
  TimedReply real = timed_get(attempt.port(), std::string("/callback?state=") + FloodedAttempt::kState + "&code=the-code", kLimit);
  auto out = attempt.events().wait();
  const auto ended = std::chrono::steady_clock::now() - start;
  const auto counts = flood.stop();

  const auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  int answered = 0;
  std::chrono::steady_clock::duration slowest{};
  for (int i = 0; i < kCallbacks; ++i) {
    const bool ok = replies[i].status == 200 && replies[i].raw.find("<title>Login expired</title>") != std::string::npos;
    if (ok) ++answered, slowest = std::max(slowest, replies[i].took);
    else
      ADD_FAILURE() << "callback " << i << " was lost: it stopped at " << replies[i].stage << " after "
                    << ms(replies[i].took) << " ms with " << replies[i].raw.size() << " bytes ("
                    << std::strerror(replies[i].error) << ")";
  }
  std::cout << "answered " << answered << " of " << kCallbacks << ", the slowest in " << ms(slowest)
            << " ms; the real callback answered in " << ms(real.took) << " ms, the login ended in " << ms(ended)
            << " ms; flood connections: " << counts[0] << " + " << counts[1] << "\n";
  ::testing::Test::RecordProperty("callbacks_answered", answered);
  ::testing::Test::RecordProperty("slowest_answer_ms", std::to_string(ms(slowest)));
  ::testing::Test::RecordProperty("real_callback_ended_login_ms", std::to_string(ms(ended)));
  EXPECT_EQ(answered, kCallbacks);
  EXPECT_EQ(real.status, 200);
  EXPECT_NE(real.raw.find("<title>Logged in</title>"), std::string::npos);
  EXPECT_EQ(out.value("state", ""), "done");
  EXPECT_LT(ended, kLimit);
}

TEST(LoginListener, CallbacksAreAnsweredWhileLocalProcessesFloodThePortWithIdleConnections) {
  callbacks_survive(Flood::Kind::Idle);
}

TEST(LoginListener, CallbacksAreAnsweredWhileLocalProcessesHoldUnfinishedHeads) {
  callbacks_survive(Flood::Kind::UnfinishedHeads);
}

// The floor of the drip's cost: a bare poll loop on its own thread that reads connections of the
// same kind (accepted on 127.0.0.1) and throws the bytes away.
class DripFloor {
 public:
  explicit DripFloor(size_t connections) {
    listening_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listening_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listening_, 64) != 0 ||
        ::getsockname(listening_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("cannot listen");
    for (size_t i = 0; i < connections; ++i) {
      senders.push_back(test::connect_local(ntohs(addr.sin_port)));
      readers_.push_back(::accept4(listening_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (senders.back() < 0 || readers_.back() < 0) throw std::runtime_error("cannot connect");
    }
    thread_ = std::thread([this] {
      std::vector<pollfd> fds;
      for (int fd : readers_) fds.push_back(pollfd{fd, POLLIN, 0});
      char chunk[4096];
      while (!stop_) {
        if (::poll(fds.data(), fds.size(), 250) <= 0) continue;
        for (auto& p : fds)
          if (p.revents) ::recv(p.fd, chunk, sizeof chunk, 0);
      }
    });
  }
  ~DripFloor() {
    stop_ = true;
    thread_.join();
    for (int fd : senders) ::close(fd);
    for (int fd : readers_) ::close(fd);
    ::close(listening_);
  }
  clockid_t clock() {
    clockid_t c;
    if (::pthread_getcpuclockid(thread_.native_handle(), &c) != 0) throw std::runtime_error("no thread clock");
    return c;
  }
  std::vector<int> senders;

 private:
  int listening_ = -1;
  std::vector<int> readers_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Any local process can reach the port while a login waits. Fifteen connections that drip header
// lines of a head which never ends, a chunk at a time, cost the listener little more than reading
// them costs a bare poll loop that reads the same drip beside it, and the browser's callback on a
// sixteenth is answered at once.
TEST(LoginListener, DrippedHeadsCostLittleAndTheCallbackIsStillAnswered) {
  auto listener = bind_any();
  // The wait loop of a login attempt, on its own thread.
  struct Waiter {
    std::atomic<bool> stop{false};
    std::mutex mu;
    std::vector<std::string> taken;
    std::thread thread;
    ~Waiter() {
      stop = true;
      if (thread.joinable()) thread.join();
    }
  } waiter;
  waiter.thread = std::thread([&] {
    while (!waiter.stop) {
      auto r = listener->next(250ms);
      if (!r.ok()) return;
      if (!r->has_value()) continue;
      {
        std::lock_guard lock(waiter.mu);
        waiter.taken.push_back((*r)->target);
      }
      listener->answer(**r, 200, "text/plain", "seen");
    }
  });
  clockid_t waiterClock;
  ASSERT_EQ(::pthread_getcpuclockid(waiter.thread.native_handle(), &waiterClock), 0);

  constexpr size_t kDrippers = 15;  // with the callback's, at the cap: nobody gives way
  static_assert(kDrippers + 1 == LoginListener::kMaxConnections);
  std::vector<int> drippers;
  for (size_t i = 0; i < kDrippers; ++i) {
    drippers.push_back(test::connect_local(listener->port()));
    ASSERT_GE(drippers.back(), 0);
  }
  DripFloor floor(kDrippers);
  const clockid_t floorClock = floor.clock();
  // Header lines: every other byte ends a line, none ends the head. Looking through a whole
  // buffer again on a read costs a stop at each of them.
  std::string chunk;
  while (chunk.size() < 10) chunk += "a\n";
  constexpr int kRounds = 1600;  // 16,000 bytes each: under the cap, so every byte is kept
  static_assert(kRounds * 10 < LoginListener::kMaxRequestBytes);
  std::thread browser;
  test::RawReply callback;
  std::chrono::steady_clock::duration callbackTook{};

  const auto cpu0 = cpu_time(waiterClock);
  const auto floor0 = cpu_time(floorClock);
  for (int round = 0; round < kRounds; ++round) {
    // The same chunk to both readers, first to one then to the other.
    for (size_t i = 0; i < kDrippers; ++i) {
      send_all(round % 2 ? floor.senders[i] : drippers[i], chunk);
      send_all(round % 2 ? drippers[i] : floor.senders[i], chunk);
    }
    if (round == kRounds / 2) {
      browser = std::thread([&] {
        auto start = std::chrono::steady_clock::now();
        callback = test::get(listener->port(), "/callback?state=x&code=c");
        callbackTook = std::chrono::steady_clock::now() - start;
      });
    }
    std::this_thread::sleep_for(1ms);  // the drip's pace: mostly a chunk a read
  }
  browser.join();
  // Both have read everything once the listener answers a request sent after the drip.
  EXPECT_EQ(test::get(listener->port(), "/after").body, "seen");
  const auto cpu = cpu_time(waiterClock) - cpu0;
  const auto floorCpu = cpu_time(floorClock) - floor0;

  // No dripping connection was closed: each stayed under the cap, its bytes held.
  for (int fd : drippers) {
    char byte;
    const ssize_t got = ::recv(fd, &byte, 1, MSG_DONTWAIT);
    const int err = errno;
    EXPECT_EQ(got, -1);
    EXPECT_EQ(err, EAGAIN);
  }
  EXPECT_EQ(callback.status, 200);
  EXPECT_EQ(callback.body, "seen");
  EXPECT_LT(callbackTook, 1s);
  {
    std::lock_guard lock(waiter.mu);
    EXPECT_EQ(waiter.taken, (std::vector<std::string>{"/callback?state=x&code=c", "/after"}));
  }
  const double ratio = std::chrono::duration<double>(cpu) / std::chrono::duration<double>(floorCpu);
  RecordProperty("listener_cpu_over_floor", std::to_string(ratio));
#if !defined(__SANITIZE_ADDRESS__)
  // Reading the drip costs the listener about what it costs the bare loop (0.7 to 1.5 times,
  // also with every core busy); looking through each buffer again on every read costs it about
  // three times. Under the sanitizers the bookkeeping weighs more than the reads, so the
  // ratio is checked in the release build only.
  EXPECT_LT(ratio, 2.0) << "the listener used " << ratio << " times the CPU of a bare read of the same drip";
#endif
  for (int fd : drippers) ::close(fd);
}

}  // namespace
}  // namespace pelmar
