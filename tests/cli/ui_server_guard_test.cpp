// The bridge server against clients that misbehave: requests framed two ways, heads that drip or
// never end, strangers holding connections while the operator's commands must still get through.
#include "ui_server_fixture.hpp"

TEST(UiServer, RefusedRequestLeavesNothingBehindToRun) {
  Server s;
  // A request that would change the times target if it ran: it carries the secret, as if the
  // page that hides it had learnt it.
  const std::string body = R"({"url":"127.0.0.1:9"})";
  const std::string secret = std::string(kSecretHeader) + ": " + s.server->token() + "\r\n";
  const std::string inner = "POST /invoke/set_host HTTP/1.1\r\nHost: " + s.host() + "\r\n" + secret +
                            "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                            "\r\n\r\n" + body;
  struct Case {
    const char* what;
    std::string head;  // the outer request's head; `inner` follows as its body or after it
  } cases[] = {
      {"a foreign origin", "POST /invoke/copy_text HTTP/1.1\r\nHost: " + s.host() +
                               "\r\nOrigin: https://evil.example\r\nContent-Type: application/json\r\n"},
      {"a foreign host", "POST /invoke/copy_text HTTP/1.1\r\nHost: evil.example\r\nContent-Type: application/json\r\n"},
      {"no secret", "POST /invoke/copy_text HTTP/1.1\r\nHost: " + s.host() + "\r\nContent-Type: application/json\r\n"},
      {"a body on a poll", "GET /events?after=0 HTTP/1.1\r\nHost: " + s.host() + "\r\n" + secret},
      {"an unknown path", "GET /nothing HTTP/1.1\r\nHost: " + s.host() + "\r\n" + secret},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawConnection conn(s.port);
    ASSERT_TRUE(conn.connected());
    ASSERT_TRUE(conn.send(c.head + "Content-Length: " + std::to_string(inner.size()) + "\r\n\r\n" + inner));
    bool closed = false;
    const std::string reply = conn.read_to_end(closed);
    EXPECT_TRUE(closed) << reply;
    EXPECT_EQ(count_of(reply, "HTTP/1.1 "), 1u) << reply;
    EXPECT_EQ(reply.find("\"result\""), std::string::npos) << reply;
  }
  // A request body that is too big is not read on either.
  {
    RawConnection conn(s.port);
    ASSERT_TRUE(conn.send("POST /invoke/copy_text HTTP/1.1\r\nHost: " + s.host() + "\r\n" + secret +
                          "Content-Type: application/json\r\nContent-Length: 2000000\r\n\r\n" + inner));
    bool closed = false;
    const std::string reply = conn.read_to_end(closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(count_of(reply, "HTTP/1.1 "), 1u) << reply;
  }
  // Allowed requests still share one connection.
  {
    RawConnection conn(s.port);
    const std::string poll = "GET /events?after=0 HTTP/1.1\r\nHost: " + s.host() + "\r\n" + secret + "\r\n";
    ASSERT_TRUE(conn.send(poll + poll + "GET /events?after=0 HTTP/1.1\r\nHost: " + s.host() + "\r\n" + secret +
                          "Connection: close\r\n\r\n"));
    bool closed = false;
    const std::string reply = conn.read_to_end(closed);
    EXPECT_EQ(count_of(reply, "HTTP/1.1 200"), 3u) << reply;
  }
}

TEST(UiServer, SlowClientsAndWaitingPollsLeaveRoomForCommands) {
  UiServerOptions options;
  options.poll_wait = 10min;  // the polls wait for as long as the test runs
  Server s(options);
  EXPECT_GT(listen_backlog(s.port), 5);

  // 40 event polls wait.
  std::vector<std::thread> polls;
  std::atomic<int> pollsAnswered{0};
  for (int i = 0; i < 40; ++i) {
    polls.emplace_back([&] {
      httplib::Client c("127.0.0.1", s.port);
      c.set_read_timeout(600, 0);
      if (c.Get("/events?after=0", s.operator_headers())) ++pollsAnswered;
    });
  }
  ASSERT_TRUE(eventually([&] { return s.server->waiting_polls() == 40; })) << s.server->waiting_polls();

  // 40 clients send their heads one byte at a time, with long pauses.
  const auto drips = open_connections(s.port, 40, "G");
  ASSERT_EQ(drips.size(), 40u);
  std::atomic<bool> dripping{true};
  std::thread dripper([&] {
    const std::string rest = "ET /events?after=0 HTTP/1.1\r\n";
    for (size_t i = 0; i < rest.size() && dripping; ++i) {
      for (auto& d : drips) (void)d->send(rest.substr(i, 1));
      for (int t = 0; t < 30 && dripping; ++t) std::this_thread::sleep_for(100ms);
    }
  });

  // A command is still answered.
  auto r = s.post("/invoke/copy_text", R"({"text":"x"})");
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(json::parse(r->body)["error"], kCliNoClipboard);
  // The waiting polls are all answered by the next event.
  (void)s.events->emit("log", "1");
  EXPECT_TRUE(eventually([&] { return pollsAnswered == 40; }));

  dripping = false;
  dripper.join();
  s.events->close();
  for (auto& t : polls) t.join();
}

TEST(UiServer, AmbiguousLengthIsRefused) {
  Server s;
  const std::string secret = std::string(kSecretHeader) + ": " + s.server->token() + "\r\n";
  // Would run as a request of its own if the server took the first length.
  const std::string inner = "POST /invoke/copy_text HTTP/1.1\r\nHost: " + s.host() + "\r\n" + secret +
                            "Content-Type: application/json\r\nContent-Length: 12\r\n\r\n{\"text\":\"x\"}";
  const std::string n = std::to_string(inner.size());
  const std::string poll = "GET /events?after=0 HTTP/1.1\r\nHost: " + s.host() + "\r\n" + secret;
  const std::string command = "POST /invoke/copy_text HTTP/1.1\r\nHost: " + s.host() + "\r\n" + secret +
                              "Content-Type: application/json\r\n";
  struct Case {
    const char* what;
    std::string head;
  } cases[] = {
      {"two lengths, the first none", poll + "Content-Length: 0\r\nContent-Length: " + n + "\r\n"},
      {"two lengths, the same", poll + "Content-Length: " + n + "\r\ncontent-length: " + n + "\r\n"},
      {"two lengths on a command", command + "Content-Length: 0\r\nContent-Length: " + n + "\r\n"},
      {"a length and a coding", command + "Content-Length: " + n + "\r\nTransfer-Encoding: chunked\r\n"},
      {"a coding and a length", poll + "Transfer-Encoding: chunked\r\nContent-Length: 0\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawConnection conn(s.port);
    ASSERT_TRUE(conn.connected());
    ASSERT_TRUE(conn.send(c.head + "\r\n" + inner));
    bool closed = false;
    const std::string reply = conn.read_to_end(closed);
    EXPECT_TRUE(closed) << reply;
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 400")) << reply;
    EXPECT_EQ(count_of(reply, "HTTP/1.1 "), 1u) << reply;
    EXPECT_EQ(reply.find(kCliNoClipboard), std::string::npos) << reply;
  }
  // One length, or a chunked body alone, is read as before.
  for (const std::string& framing : std::vector<std::string>{"Content-Length: 12\r\n\r\n{\"text\":\"x\"}",
                                    "Transfer-Encoding: chunked\r\n\r\nc\r\n{\"text\":\"x\"}\r\n0\r\n\r\n"}) {
    RawConnection conn(s.port);
    ASSERT_TRUE(conn.send(command + framing));
    bool closed = false;
    const std::string reply = conn.read_to_end(closed);
    EXPECT_NE(reply.find(kCliNoClipboard), std::string::npos) << reply;
  }
}

TEST(UiServer, DrippingStrangersDoNotHoldUpTheOperator) {
  UiServerOptions options = Server::quick();
  // Longer than a command may take here, so the drippers are all still connected when it is
  // answered; the test fails if the command only gets through once they are cut off.
  options.connections.head_deadline = 5s;
  Server s(options);

  // 300 strangers send their heads one byte at a time, every half second.
  const auto drips = open_connections(s.port, 300, "G");
  ASSERT_EQ(drips.size(), 300u);
  std::atomic<bool> dripping{true};
  std::atomic<int> rounds{0};
  std::thread dripper([&] {
    const std::string rest = "ET /events?after=0 HTTP/1.1\r\nHost: " + s.host() + "\r\n";
    for (size_t i = 0; i < rest.size() && dripping; ++i) {
      for (auto& d : drips) (void)d->send(rest.substr(i, 1));
      ++rounds;
      for (int t = 0; t < 5 && dripping; ++t) std::this_thread::sleep_for(100ms);
    }
  });
  ASSERT_TRUE(eventually([&] { return rounds >= 2; }));

  // The operator's command is answered, and a stranger's whole request too.
  auto client = s.client();
  client.set_connection_timeout(4, 0);
  client.set_read_timeout(4, 0);
  auto r = client.Post("/invoke/copy_text", s.operator_headers(), R"({"text":"x"})", "application/json");
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(json::parse(r->body)["error"], kCliNoClipboard);
  auto stranger = s.client().Get("/events?after=0");
  ASSERT_TRUE(stranger);
  EXPECT_EQ(stranger->status, 403);

  // ... while every dripper is still connected.
  size_t open = 0;
  for (auto& d : drips) open += d->still_open() ? 1 : 0;
  EXPECT_EQ(open, drips.size());
  dripping = false;
  dripper.join();
}

TEST(UiServer, StrangersHoldingThreadsLeaveSomeForTheOperator) {
  UiServerOptions options = Server::with_page();
  options.connections.max_connections = 3;
  options.connections.reserved_connections = 2;
  Server s(options);
  // Three strangers announce a body on a page file and never send it: after its answer a
  // serving thread waits a while on each one it takes, for the body it then drops.
  const auto strangers =
      open_connections(s.port, 3, "GET /app.js HTTP/1.1\r\nHost: " + s.host() + "\r\nContent-Length: 100\r\n\r\n");
  ASSERT_EQ(strangers.size(), 3u);
  ASSERT_TRUE(eventually([&] {
    return std::any_of(strangers.begin(), strangers.end(), [](auto& c) { return c->has_reply(); });
  }));
  // The one thread left to strangers is taken; the operator's command gets a kept one at once,
  // before that thread is free for the next stranger (which would have its answer then).
  auto r = s.post("/invoke/copy_text", R"({"text":"x"})");
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(json::parse(r->body)["error"], kCliNoClipboard);
  EXPECT_EQ(std::count_if(strangers.begin(), strangers.end(), [](auto& c) { return c->has_reply(); }), 1);
}

TEST(UiServer, HeadIsCompleteWhereTheLibraryEndsIt) {
  struct Case {
    const char* head;
    bool complete;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", true},
      {"GET / HTTP/1.1\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n{\"body\":1}", true},
      {"GET / HTTP/1.1\r\nHost: a\n\r\n", true},  // a header line ended by LF alone is skipped
      {"GET / HTTP/1.1\r\nHost: a\r\n", false},
      {"GET / HTTP/1.1\r\nHost: a\n\n", false},  // the library would wait for more
      {"GET / HTTP/1.1\r\nHost: a\r\n\r", false},
  };
  for (const auto& c : cases) EXPECT_EQ(head_complete(c.head), c.complete) << c.head;
}

TEST(UiServer, RequestMustArriveWithinItsDeadline) {
  UiServerOptions options = Server::quick();
  options.connections.request_deadline = 1s;
  Server s(options);
  // Each pause is short, but the whole request would take 100 times the deadline.
  const std::string request = "GET /events?after=0 HTTP/1.1\r\nHost: " + s.host() + "\r\nX-Padding: " +
                              std::string(500, 'x') + "\r\n\r\n";
  RawConnection conn(s.port);
  ASSERT_TRUE(conn.connected());
  bool cut = false;
  for (size_t i = 0; i < request.size() && !cut; ++i) {
    if (!conn.send(request.substr(i, 1))) cut = true;
    std::this_thread::sleep_for(60ms);
    bool closed = false;
    const std::string reply = conn.read_to_end(closed, 1ms);
    if (closed) {
      cut = true;
      EXPECT_EQ(reply.find("HTTP/1.1 200"), std::string::npos) << reply;
    }
  }
  EXPECT_TRUE(cut);
  // A request sent at once is answered as before.
  auto r = s.client().Get("/events?after=0", s.operator_headers());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}
