// The server under the bridge and the connections it holds: accepting waits while the head
// reader is behind, the operator's connection outlasts strangers' connections, waiting for a
// head or for a thread, and carries any number of requests, a request that asks to close its
// connection has it closed, and a serving task that fails gives its place and connection back.
#include <sys/syscall.h>

#include <new>

#include "cli/request_stream.hpp"
#include "ui_server_fixture.hpp"

TEST(UiServer, AcceptingWaitsWhileTheHeadReaderIsBehind) {
  ConnectionLimits limits;
  limits.max_incoming = 4;
  limits.descriptors = 4096;  // nothing scaled down
  Guarded g(limits);
  g.serve_now_and_hold();
  // The operator check runs on the head reader: while it holds, the reader takes nothing.
  std::atomic<bool> checking{false}, go_on{false};
  g.server.set_operator_check([&](std::string_view) {
    checking = true;
    eventually([&] { return go_on || g.stopping; });
    return false;
  });
  g.start();
  RawConnection first(g.port);
  ASSERT_TRUE(first.send("GET /now HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(eventually([&] { return checking.load(); }));

  // Of 20 more connections, the server takes the 4 the reader may have waiting and one more,
  // which it holds while it waits for room; the others stay in the kernel's queue, holding no
  // descriptor of the server's.
  const auto more = open_connections(g.port, 20, "GET /now HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(more.size(), 20u);
  EXPECT_TRUE(eventually([&] { return blocked_in(g.listener) == SYS_futex && listen_queue(g.port).waiting == 15; }))
      << "accepting thread in system call " << blocked_in(g.listener) << ", " << listen_queue(g.port).waiting
      << " connections in the kernel's queue";

  // Once the reader goes on, every one of them is answered.
  go_on = true;
  EXPECT_TRUE(eventually([&] {
    return first.has_reply() && std::all_of(more.begin(), more.end(), [](auto& c) { return c->has_reply(); });
  }));
}

TEST(UiServer, TheOperatorsConnectionOutlastsStrangersHeads) {
  ConnectionLimits limits;
  limits.max_pending_heads = 8;
  limits.descriptors = 4096;
  Guarded g(limits);
  g.serve_now_and_hold();
  g.start();

  // The page's connection, kept open between its requests, as a browser keeps it.
  KeptClient page(g.port);
  const httplib::Headers secret{{"X-Operator", "yes"}};
  ASSERT_TRUE(page.client.Get("/now", secret));

  // Strangers' heads that never end, three times as many as may wait, in two waves: the first
  // makes room by closing strangers' connections, the second comes once the operator's connection
  // has been waiting longer than any of them.
  std::vector<std::unique_ptr<RawConnection>> strangers;
  for (int wave = 1; wave <= 2; ++wave) {
    for (auto& c : open_connections(g.port, 12, "GET /now HTTP/1.1\r\n")) strangers.push_back(std::move(c));
    ASSERT_EQ(strangers.size(), 12u * wave);
    // All but the 7 that fit beside the operator's are closed, the longest waiting first.
    ASSERT_TRUE(eventually([&] {
      return std::count_if(strangers.begin(), strangers.end(), [](auto& c) { return !c->still_open(); }) >=
             static_cast<long>(strangers.size()) - 8;
    }));
  }

  // The operator's requests, more than the library's five to a connection, go on the same one.
  for (int i = 0; i < 12; ++i) {
    auto r = page.client.Get("/now", secret);
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->body, "now");
  }
  EXPECT_EQ(page.opened, 1);
  // The strangers kept are the newest: none of the first wave.
  EXPECT_EQ(std::count_if(strangers.begin(), strangers.begin() + 12, [](auto& c) { return c->still_open(); }), 0);
}

TEST(UiServer, TheOperatorsConnectionKeepsItsPlaceInTheQueue) {
  // One thread for strangers' requests and room for one of them to wait.
  ConnectionLimits limits;
  limits.max_connections = 2;
  limits.reserved_connections = 1;
  limits.max_queued_heads = 1;
  limits.descriptors = 4096;
  Guarded g(limits);
  g.serve_now_and_hold();
  g.start();

  // The page's connection carries a command, then a read of one of its files, which goes with
  // strangers' requests: it waits while a stranger holds their thread.
  KeptClient page(g.port);
  ASSERT_TRUE(page.client.Get("/now", {{"X-Operator", "yes"}}));
  RawConnection holder(g.port);
  ASSERT_TRUE(holder.send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(eventually([&] { return g.holding == 1; }));
  std::atomic<bool> read_done{false};
  std::string read_body;
  std::jthread read([&] {
    if (auto r = page.client.Get("/now")) read_body = r->body;
    read_done = true;
  });

  // A stranger coming to the full queue is turned away, and the page's read keeps its place.
  const auto late = open_connections(g.port, 3, "GET /now HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(late.size(), 3u);
  EXPECT_TRUE(eventually([&] { return std::none_of(late.begin(), late.end(), [](auto& c) { return c->still_open(); }); }));
  g.release = true;
  ASSERT_TRUE(eventually([&] { return read_done.load(); }));
  EXPECT_EQ(read_body, "now");
  EXPECT_EQ(page.opened, 1);
}

TEST(UiServer, AConnectionWhoseRequestAsksToCloseIsClosedAfterTheAnswer) {
  Guarded g;
  g.serve_now_and_hold();
  g.start();
  struct Case {
    const char* fields;  // the request's Connection fields
    bool closes;
  } cases[] = {
      {"Connection: close\r\n", true},
      {"Connection: Close\r\n", true},
      {"Connection: CLOSE\r\n", true},
      {"Connection: keep-alive, close\r\n", true},
      {"Connection: keep-alive,\tClose \r\n", true},
      {"Connection: keep-alive\r\nConnection: close\r\n", true},
      {"", false},
      {"Connection: keep-alive\r\n", false},
      {"Connection: closed, x-close\r\nConnection: keep-alive\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields);
    RawConnection conn(g.port);
    ASSERT_TRUE(conn.send(std::string("GET /now HTTP/1.1\r\nHost: x\r\n") + c.fields + "\r\n"));
    std::string first;
    bool closed = false;
    ASSERT_TRUE(eventually([&] {
      first += conn.read_to_end(closed, 10ms);
      return cli_test::answer_complete(first) || closed;
    }));
    ASSERT_TRUE(first.starts_with("HTTP/1.1 200")) << first;
    const std::string head = first.substr(0, first.find("\r\n\r\n") + 2);
    EXPECT_EQ(head.find("\r\nConnection: close\r\n") != std::string::npos, c.closes) << head;
    EXPECT_EQ(head.find("\r\nKeep-Alive:") == std::string::npos, c.closes) << head;
    // A second request on the same connection is answered only when it was kept.
    conn.send("GET /now HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    const std::string second = conn.read_to_end(closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(count_of(second, "HTTP/1.1 200"), c.closes ? 0u : 1u) << second;
  }
}

TEST(ConnectionFront, AServingTaskThatThrowsGivesItsPlaceAndItsConnectionBack) {
  // One serving place: a task that kept it would leave every later connection waiting.
  ConnectionLimits limits;
  limits.max_connections = 1;
  limits.reserved_connections = 0;
  limits.descriptors = 4096;
  std::atomic<int> calls{0};
  std::atomic<int> served{0};
  FrontHooks hooks;
  hooks.serve = [&](int fd, std::string&, size_t, size_t, bool) -> Served {
    switch (++calls) {
      case 1: throw std::bad_alloc();
      case 2: throw 7;
      default:
        ++served;
        close_now(fd);
        return Served::closed;
    }
  };
  ConnectionFront front(std::move(hooks), limits);

  // A socket pair per connection: the front holds one end, the test the other.
  struct Pair {
    int client = -1;
    ~Pair() {
      if (client >= 0) ::close(client);
    }
  };
  const auto connect = [&](Pair& p) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    p.client = sv[1];
    front.add(sv[0], "GET / HTTP/1.1\r\nHost: x\r\n\r\n", 0, false);
  };
  const auto closed_by_server = [](const Pair& p) {
    char c;
    return ::recv(p.client, &c, 1, MSG_DONTWAIT) == 0;
  };
  Pair throws_exception, throws_other, answered;
  for (Pair* p : {&throws_exception, &throws_other}) {
    SCOPED_TRACE(p == &throws_exception ? "an exception" : "something else thrown");
    const int before = calls;
    connect(*p);
    // Its connection is closed, and the one place is free for the next.
    EXPECT_TRUE(eventually([&] { return closed_by_server(*p); }));
    EXPECT_EQ(calls, before + 1);
  }
  connect(answered);
  EXPECT_TRUE(eventually([&] { return served == 1; }));
  EXPECT_TRUE(eventually([&] { return closed_by_server(answered); }));
}
