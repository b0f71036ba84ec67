// The login listener reading requests that come in pieces, and clients that drip a head which
// never ends.
#include <gtest/gtest.h>

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <mutex>
#include <thread>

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
  int first = test::connect_local(listener->port());
  int second = test::connect_local(listener->port());
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  auto none = listener->next(20ms);  // both accepted, in this order
  ASSERT_TRUE(none.ok() && !none->has_value());
  send_all(second, "GET /second HTTP/1.1\r\n\r\n");
  send_all(first, "GET /first HTTP/1.1\r\n\r\n");
  for (const char* target : {"/first", "/second"}) {
    auto r = listener->next(5s);
    ASSERT_TRUE(r.ok() && r->has_value());
    EXPECT_EQ((*r)->target, target);
    listener->answer(**r, 404, "", "");
  }
  ::close(first);
  ::close(second);
}

std::chrono::nanoseconds cpu_time(clockid_t clock) {
  timespec t{};
  ::clock_gettime(clock, &t);
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// Any local process can reach the port while a login waits. Fifteen connections that drip a
// head which never ends, each chunk in its own read, cost the listener little, and the browser's
// callback on a sixteenth is answered at once.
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
  const std::string chunk(100, '\r');
  constexpr int kRounds = 150;  // 15,000 bytes each: under the cap, so every byte is kept
  static_assert(kRounds * 100 < LoginListener::kMaxRequestBytes);
  std::thread browser;
  test::RawReply callback;
  std::chrono::steady_clock::duration callbackTook{};

  const auto wall0 = std::chrono::steady_clock::now();
  const auto cpu0 = cpu_time(waiterClock);
  for (int round = 0; round < kRounds; ++round) {
    for (int fd : drippers) send_all(fd, chunk);
    if (round == kRounds / 2) {
      browser = std::thread([&] {
        auto start = std::chrono::steady_clock::now();
        callback = test::get(listener->port(), "/callback?state=x&code=c");
        callbackTook = std::chrono::steady_clock::now() - start;
      });
    }
    std::this_thread::sleep_for(5ms);
  }
  const auto cpu = cpu_time(waiterClock) - cpu0;
  const auto wall = std::chrono::steady_clock::now() - wall0;
  browser.join();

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
    EXPECT_EQ(waiter.taken, std::vector<std::string>{"/callback?state=x&code=c"});
  }
  const double share = std::chrono::duration<double>(cpu) / std::chrono::duration<double>(wall);
  RecordProperty("listener_cpu_percent", std::to_string(100 * share));
#if !defined(__SANITIZE_ADDRESS__)
  // A read costs a few microseconds: about 2 % of a core at this pace, where looking through
  // every buffer again on every turn costs 12 % and more. Under the sanitizers the reads alone
  // come near the bound, so it is checked in the release build only.
  EXPECT_LT(share, 0.05) << "the listener used " << 100 * share << " % of a core";
#endif
  for (int fd : drippers) ::close(fd);
}

}  // namespace
}  // namespace pelmar
