// The bridge server against clients that misbehave: requests framed two ways, heads that drip,
// never end or grow past their limits, requests that never finish while bytes keep coming,
// strangers holding connections while the operator's commands must still get through.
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

  // 40 event polls wait; they are answered at the end however the test ends.
  std::vector<std::jthread> polls;
  AtScopeEnd answer_polls{[&] { s.events->close(); }};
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
  std::jthread dripper([&](std::stop_token stop) {
    const std::string rest = "ET /events?after=0 HTTP/1.1\r\n";
    for (size_t i = 0; i < rest.size() && !stop.stop_requested(); ++i) {
      for (auto& d : drips) (void)d->send(rest.substr(i, 1));
      for (int t = 0; t < 30 && !stop.stop_requested(); ++t) std::this_thread::sleep_for(100ms);
    }
  });

  // A command is still answered.
  auto r = s.post("/invoke/copy_text", R"({"text":"x"})");
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(json::parse(r->body)["error"], kCliNoClipboard);
  // The waiting polls are all answered by the next event.
  (void)s.events->emit("log", "1");
  EXPECT_TRUE(eventually([&] { return pollsAnswered == 40; }));
}

TEST(UiServer, AmbiguousOrUnreadableLengthIsRefused) {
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
  // A length that is not a number the library reads as no body, or as the number it starts with:
  // a command that needs no arguments would be answered and its body run as a request of its own.
  // Every command of the core needs it or its arguments, so a route of the test's own plays one.
  {
    Guarded g;
    g.server.set_admission([&g](const httplib::Request& req, std::string_view path, httplib::Response& res) {
      return refuse_request(req, path, g.port, "secret", res);
    });
    g.server.route("POST", "/invoke/", PathMatch::prefix,
                   [](const httplib::Request&, std::string_view path, httplib::Response& res) {
                     res.set_content(std::string(path), "text/plain");
                   });
    g.start();
    const std::string head = "Host: 127.0.0.1:" + std::to_string(g.port) +
                             "\r\nX-Pelmar-Token: secret\r\nContent-Type: application/json\r\n";
    const std::string second = "POST /invoke/second HTTP/1.1\r\n" + head + "Content-Length: 0\r\n\r\n";
    for (const char* length : {"abc", "0x10", "+5", "5 5"}) {
      SCOPED_TRACE(length);
      RawConnection conn(g.port);
      ASSERT_TRUE(conn.send("POST /invoke/first HTTP/1.1\r\n" + head + "Content-Length: " + length + "\r\n\r\n" +
                            second));
      bool closed = false;
      const std::string reply = conn.read_to_end(closed);
      EXPECT_TRUE(closed) << reply;
      EXPECT_TRUE(reply.starts_with("HTTP/1.1 400")) << reply;
      EXPECT_EQ(count_of(reply, "HTTP/1.1 "), 1u) << reply;
      EXPECT_NE(reply.find("The request's length is not a number."), std::string::npos) << reply;
    }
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
  // Room for all of them, whatever this process's own descriptor limit.
  options.connections.descriptors = 4096;
  Server s(options);

  // 300 strangers send their heads one byte at a time, every half second.
  const auto drips = open_connections(s.port, 300, "G");
  ASSERT_EQ(drips.size(), 300u);
  std::atomic<int> rounds{0};
  std::jthread dripper([&](std::stop_token stop) {
    const std::string rest = "ET /events?after=0 HTTP/1.1\r\nHost: " + s.host() + "\r\n";
    for (size_t i = 0; i < rest.size() && !stop.stop_requested(); ++i) {
      for (auto& d : drips) (void)d->send(rest.substr(i, 1));
      ++rounds;
      for (int t = 0; t < 5 && !stop.stop_requested(); ++t) std::this_thread::sleep_for(100ms);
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
}

TEST(UiServer, StrangersHoldingThreadsLeaveSomeForTheOperator) {
  // The server under the bridge, with a request that holds its thread until the test lets it go:
  // the bridge's own answers no longer hold one for long, even after a refusal.
  ConnectionLimits limits;
  limits.max_connections = 3;
  limits.reserved_connections = 2;
  Guarded g(limits);
  g.serve_now_and_hold();
  g.start();
  const int port = g.port;
  auto& holding = g.holding;
  auto& release = g.release;

  // Three strangers ask for what holds a thread: the one thread left to strangers takes the
  // first, the others wait for it.
  const auto strangers = open_connections(port, 3, "GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(strangers.size(), 3u);
  ASSERT_TRUE(eventually([&] { return holding == 1; }));
  // The operator is answered at once, on a kept thread, again and again...
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(4, 0);
  for (int i = 0; i < 3; ++i) {
    auto r = c.Get("/now", {{"X-Operator", "yes"}});
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->body, "now");
  }
  // ... and no stranger took a kept thread meanwhile.
  EXPECT_EQ(holding, 1);
  EXPECT_EQ(std::count_if(strangers.begin(), strangers.end(), [](auto& s) { return s->has_reply(); }), 0);
  release = true;
  EXPECT_TRUE(eventually([&] {
    return std::all_of(strangers.begin(), strangers.end(), [](auto& s) { return s->has_reply(); });
  }));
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
  for (const auto& c : cases) {
    HeadScan scan;
    EXPECT_EQ(scan_head(c.head, scan) == HeadState::complete, c.complete) << c.head;
  }
}

TEST(UiServer, RequestMustArriveWithinItsDeadline) {
  UiServerOptions options = Server::quick();
  options.connections.request_deadline = 1s;
  Server s(options);
  // Each pause is short, but the whole request would take 100 times the deadline. It carries the
  // secret, so a head let through in the end would be answered 200.
  const std::string request = "GET /events?after=0 HTTP/1.1\r\nHost: " + s.host() + "\r\n" + kSecretHeader + ": " +
                              s.server->token() + "\r\nX-Padding: " + std::string(500, 'x') + "\r\n\r\n";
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

TEST(UiServer, HeadScanFindsTheEndOrTheLimitInOnePass) {
  const std::string lines100 = [] {
    std::string h;
    for (int i = 0; i < 100; ++i) h += "a: b\r\n";
    return h;
  }();
  struct Case {
    const char* what;
    std::string received;
    HeadState state;
  } cases[] = {
      {"a whole head", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", HeadState::complete},
      {"a whole head and a body", "POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}", HeadState::complete},
      {"the headers' end not yet come", "GET / HTTP/1.1\r\nHost: a\r\n", HeadState::incomplete},
      {"100 header lines", "GET / HTTP/1.1\r\n" + lines100 + "\r\n", HeadState::complete},
      {"101 header lines", "GET / HTTP/1.1\r\n" + lines100 + "a: b\r\n\r\n", HeadState::too_large},
      {"101 header lines, no end yet", "GET / HTTP/1.1\r\n" + lines100 + "a: b\r\n", HeadState::too_large},
      {"a head of exactly 64 KiB", "GET / HTTP/1.1\r\nX: " + std::string(kMaxHeadBytes - 23, 'x') + "\r\n\r\n",
       HeadState::complete},
      {"a byte more", "GET / HTTP/1.1\r\nX: " + std::string(kMaxHeadBytes - 22, 'x') + "\r\n\r\n",
       HeadState::too_large},
      {"a line that never ends", "GET /" + std::string(kMaxHeadBytes, 'x'), HeadState::too_large},
      {"LF-only lines past the limit", "GET / HTTP/1.1\n" + std::string(200, '\n'), HeadState::too_large},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HeadScan whole;
    EXPECT_EQ(scan_head(c.received, whole), c.state);
    // Read as it arrives, in pieces of every size, the verdict is the same.
    for (size_t piece : {1u, 2u, 3u, 7u, 8192u}) {
      HeadScan scan;
      HeadState state = HeadState::incomplete;
      for (size_t end = piece; state == HeadState::incomplete; end += piece) {
        state = scan_head(std::string_view(c.received).substr(0, std::min(end, c.received.size())), scan);
        if (end >= c.received.size()) break;
      }
      EXPECT_EQ(state, c.state) << "in pieces of " << piece;
    }
  }
}

TEST(UiServer, HeadsPastTheirLimitsAreAnswered431AndClosed) {
  Server s(Server::with_page());
  const std::string opening = "GET / HTTP/1.1\r\nHost: " + s.host() + "\r\n";
  std::string lines = "Connection: close\r\n";  // so the allowed one ends at its answer
  for (int i = 0; i < 98; ++i) lines += "a: b\r\n";
  // Header lines over and over, never ending the head.
  std::string endless = opening;
  while (endless.size() < 600 * 1024) endless += "a:b\r\n";
  struct Case {
    const char* what;
    std::string sent;
    const char* status;
  } cases[] = {
      {"a head of 70 KiB", opening + "X-Long: " + std::string(70 * 1024, 'x') + "\r\n\r\n", "HTTP/1.1 431"},
      {"101 header lines", opening + lines + "a: b\r\n\r\n", "HTTP/1.1 431"},
      {"header lines that never end", endless, "HTTP/1.1 431"},
      {"100 header lines", opening + lines + "\r\n", "HTTP/1.1 200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawConnection conn(s.port);
    ASSERT_TRUE(conn.connected());
    conn.send_timeout(10s);
    (void)conn.send(c.sent);  // the server may stop reading and close before all of it is sent
    bool closed = false;
    const std::string reply = conn.read_to_end(closed, 10s);
    EXPECT_TRUE(reply.starts_with(c.status)) << reply.substr(0, 200);
    if (std::string_view(c.status).ends_with("431")) {
      EXPECT_TRUE(closed);
      EXPECT_EQ(count_of(reply, "HTTP/1.1 "), 1u) << reply;
      EXPECT_NE(reply.find("X-Frame-Options: DENY"), std::string::npos) << reply;
    }
  }
  // A head past its limits behind a request answered on the same connection.
  {
    RawConnection conn(s.port);
    const std::string poll = "GET /events?after=0 HTTP/1.1\r\nHost: " + s.host() + "\r\n" + kSecretHeader + ": " +
                             s.server->token() + "\r\n\r\n";
    ASSERT_TRUE(conn.send(poll + opening + lines + "a: b\r\na: b\r\n\r\n"));
    bool closed = false;
    const std::string reply = conn.read_to_end(closed, 10s);
    EXPECT_TRUE(closed);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200")) << reply;
    EXPECT_EQ(count_of(reply, "HTTP/1.1 431"), 1u) << reply;
  }
  // And the operator is answered as before.
  auto r = s.post("/invoke/copy_text", R"({"text":"x"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(json::parse(r->body)["error"], kCliNoClipboard);
}

TEST(UiServer, RequestIsCutWhileItsClientNeverPauses) {
  // A chunked body of one-byte chunks behind long chunk extensions: the library reads on and on
  // while the body grows slowly enough never to reach its own limit. Only the deadline, or the
  // cap on what one request may read, can end it.
  struct Case {
    const char* what;
    std::chrono::milliseconds deadline;
    size_t allowance;
  } cases[] = {
      {"at its deadline", 1s, std::numeric_limits<size_t>::max()},
      {"past what one request may read", 10min, 2u << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    UiServerOptions options = Server::quick();
    options.connections.request_deadline = c.deadline;
    options.connections.max_request_bytes = c.allowance;
    Server s(options);
    RawConnection conn(s.port);
    ASSERT_TRUE(conn.connected());
    conn.send_timeout(10s);
    ASSERT_TRUE(conn.send("POST /invoke/copy_text HTTP/1.1\r\nHost: " + s.host() + "\r\n" + kSecretHeader + ": " +
                          s.server->token() + "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"));
    // Many chunks to a send, so the socket never runs dry between two of them.
    std::string chunk;
    for (int i = 0; i < 64; ++i) chunk += "1;" + std::string(500000, 'x') + "\r\n{\r\n";
    const auto start = std::chrono::steady_clock::now();
    size_t sent = 0;
    bool cut = false;
    while (!cut && std::chrono::steady_clock::now() - start < 30s) {
      cut = !conn.send(chunk);
      if (!cut) sent += chunk.size();
    }
    EXPECT_TRUE(cut) << sent << " bytes sent over 30 s and the request still read";
    bool closed = false;
    const std::string reply = conn.read_to_end(closed, 10s);
    EXPECT_EQ(reply.find("HTTP/1.1 200"), std::string::npos) << reply;
  }
}

TEST(UiServer, RequestDeadlineHoldsWhileItsBytesWait) {
  // The handler reads the body only once its deadline has passed and far more of it waits in
  // the socket than one read takes: the socket never runs dry, so only the deadline itself can
  // stop the reading.
  ConnectionLimits limits;
  limits.request_deadline = 1ms;
  Guarded g(limits);
  std::atomic<size_t> sent{0}, read{0};
  std::atomic<bool> handled{false};
  g.server.route_reading("/body", PathMatch::exact, [&](const httplib::Request&, std::string_view, httplib::Response& res,
                                                        const httplib::ContentReader& reader) {
    const auto entered = std::chrono::steady_clock::now();
    eventually([&] { return g.stopping || (sent >= 64 * 1024 && std::chrono::steady_clock::now() > entered + 1ms); });
    reader([&](const char*, size_t n) {
      read += n;
      return true;
    });
    handled = true;
    res.set_content("read", "text/plain");
  });
  g.start();
  RawConnection conn(g.port);
  ASSERT_TRUE(conn.connected());
  conn.send_timeout(10s);
  const size_t body = 1u << 20;
  ASSERT_TRUE(conn.send("POST /body HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body) + "\r\n\r\n"));
  const std::string piece(4096, 'x');
  for (size_t off = 0; off < body; off += piece.size()) {
    if (!conn.send(piece)) break;  // cut: the server closed the connection
    sent += piece.size();
  }
  ASSERT_TRUE(eventually([&] { return handled.load(); }));
  // What the head reader took with the head, and nothing from the socket.
  EXPECT_LT(read, 16u * 1024) << "of " << sent << " bytes sent";
}

TEST(UiServer, ConnectionCapsFitTheDescriptorsThereAre) {
  const ConnectionLimits defaults;
  EXPECT_GT(defaults.most_held(), 1024u);  // so a limit of 1024 makes them shrink
  for (size_t descriptors : {size_t{1} << 20, defaults.most_held(), size_t{768}, size_t{200}, size_t{12}}) {
    SCOPED_TRACE(descriptors);
    const ConnectionLimits fit = fit_to_descriptors(defaults, descriptors);
    EXPECT_LE(fit.most_held(), descriptors);
    if (defaults.most_held() <= descriptors) {
      EXPECT_EQ(fit.max_connections, defaults.max_connections);
      EXPECT_EQ(fit.max_pending_heads, defaults.max_pending_heads);
      continue;
    }
    EXPECT_GE(fit.max_connections, 2u);
    // The operator keeps threads of their own, and strangers at least one.
    EXPECT_GE(fit.reserved_connections, 1u);
    EXPECT_LT(fit.reserved_connections, fit.max_connections);
    EXPECT_GE(fit.max_pending_heads, 1u);
    EXPECT_GE(fit.max_queued_heads, 1u);
    EXPECT_GE(fit.max_incoming, 1u);
  }
  // Without a figure of its own, the server takes the soft limit less the reserve.
  rlimit lim{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur > 2 * defaults.descriptor_reserve) {
    EXPECT_EQ(descriptor_budget(defaults), lim.rlim_cur - defaults.descriptor_reserve);
  }
  ConnectionLimits own;
  own.descriptors = 300;
  EXPECT_EQ(descriptor_budget(own), 300u);
  UiServerOptions options = Server::quick();
  options.connections.descriptors = 300;
  Server s(options);
  EXPECT_EQ(s.server->connection_limits().most_held(), fit_to_descriptors(options.connections, 300).most_held());
}
