// The bridge server in-process: who it answers, how answers, errors and the page's files look.
#include "ui_server_fixture.hpp"

TEST(UiServer, AnswersWithResultOrError) {
  Server s;
  // A command that needs no state, answered by pelmar-cli's desktop.
  auto r = s.post("/invoke/copy_text", R"({"text":"x"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(json::parse(r->body), (json{{"error", kCliNoClipboard}}));
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");

  r = s.post("/invoke/open_url", R"({"url":"http://plain.example"})");
  EXPECT_EQ(json::parse(r->body)["error"], "only https links open from the app");

  // Before set-up the state is missing.
  r = s.post("/invoke/logs", "{}");
  EXPECT_EQ(r->status, 400);
  EXPECT_TRUE(json::parse(r->body)["error"].get<std::string>().starts_with("state not managed for field `state` on command `logs`"));

  r = s.post("/invoke/Logs", "{}");
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(json::parse(r->body)["error"], "Command Logs not found");

  r = s.post("/invoke/copy_text", "[1,2]");
  EXPECT_EQ(r->status, 400);
  r = s.post("/invoke/copy_text", "{not json");
  EXPECT_EQ(r->status, 400);
  // An empty body reads as no arguments.
  r = s.post("/invoke/copy_text", "");
  EXPECT_EQ(json::parse(r->body)["error"], "invalid args `text` for command `copy_text`: command copy_text missing required key text");

  // A body nested 100 000 deep (200 KB) is refused, and the server goes on answering.
  const std::string deep = "{\"text\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  r = s.post("/invoke/copy_text", deep);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(json::parse(r->body)["error"], args_too_deep_text());
  // So is a body of more values than any command takes.
  std::string many = "{\"text\":[{}";
  for (size_t i = 1; i < kMaxArgsValues; ++i) many += ",{}";
  r = s.post("/invoke/copy_text", many + "]}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(json::parse(r->body)["error"], args_too_many_values_text());
  r = s.post("/invoke/copy_text", R"({"text":"x"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(json::parse(r->body)["error"], kCliNoClipboard);

  auto page = s.client().Get("/", s.operator_headers());
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 404);
}

TEST(UiServer, RefusesRequestsNotMeantForIt) {
  Server s;
  const std::string own = s.origin();
  struct Case {
    httplib::Headers headers;
    const char* type;
    int status;
  } cases[] = {
      {{}, "application/json", 400},  // reaches the command (copy_text fails in pelmar-cli)
      {{{"Origin", own}}, "application/json", 400},
      {{{"Origin", "http://localhost:" + std::to_string(s.port)}}, "application/json", 400},
      {{}, "application/json; charset=utf-8", 400},
      {{{"Origin", "http://evil.example"}}, "application/json", 403},
      {{{"Origin", "null"}}, "application/json", 403},
      {{{"Origin", own + ".evil.example"}}, "application/json", 403},
      {{{"Host", "evil.example"}}, "application/json", 403},
      {{{"Host", "127.0.0.1:1"}}, "application/json", 403},
      {{}, "text/plain", 415},
      {{}, "application/x-www-form-urlencoded", 415},
      {{}, "application/jsonx", 415},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + (c.headers.empty() ? "" : c.headers.begin()->second));
    auto r = s.post("/invoke/copy_text", R"({"text":"x"})", c.headers, c.type);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    // Only the allowed ones reached the command.
    EXPECT_EQ(r->body.find(kCliNoClipboard) != std::string::npos, c.status == 400);
  }
  // The event poll checks the Host and the Origin too.
  auto headers = s.operator_headers();
  headers.emplace("Origin", "https://evil.example");
  auto r = s.client().Get("/events?after=0", headers);
  EXPECT_EQ(r->status, 403);
}

TEST(UiServer, AnswersOnlyTheHolderOfItsSecret) {
  Server s;
  const std::string token = s.server->token();
  // At least 128 random bits, fresh for every run.
  EXPECT_GE(token.size(), 22u);
  Server other;
  EXPECT_NE(other.server->token(), token);
  EXPECT_EQ(s.server->launch_url(), "http://127.0.0.1:" + std::to_string(s.port) + "/?token=" + token);

  std::string wrong = token;
  wrong.back() = wrong.back() == 'A' ? 'B' : 'A';
  struct Case {
    const char* what;
    std::string query;  // added to the path
    httplib::Headers headers;
    bool allowed;
  } cases[] = {
      {"nothing", "", {}, false},
      {"a wrong secret", "", {{kSecretHeader, wrong}}, false},
      {"a secret cut short", "", {{kSecretHeader, token.substr(0, token.size() - 1)}}, false},
      {"the secret and more", "", {{kSecretHeader, token + "x"}}, false},
      {"an empty secret", "", {{kSecretHeader, ""}}, false},
      {"another run's secret", "", {{kSecretHeader, other.server->token()}}, false},
      {"the secret in the query", "?token=" + token, {}, false},
      {"the secret in a cookie", "", {{"Cookie", "pelmar_ui_" + std::to_string(s.port) + "=" + token}}, false},
      {"the secret under another header", "", {{"X-Token", token}}, false},
      {"the secret", "", {{kSecretHeader, token}}, true},
      {"the secret, header name in lower case", "", {{"x-pelmar-token", token}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto client = s.client();
    // A command that would read the club's PIN, one that would redirect the uploads, the
    // event poll.
    auto snapshot = client.Post(("/invoke/snapshot" + c.query).c_str(), c.headers, "{}", "application/json");
    auto host = client.Post(("/invoke/set_host" + c.query).c_str(), c.headers, R"({"url":"127.0.0.1:9"})",
                            "application/json");
    auto events = client.Get(("/events" + std::string(c.query.empty() ? "?" : c.query + "&") + "after=0").c_str(),
                             c.headers);
    for (auto* r : {&snapshot, &host, &events}) {
      ASSERT_TRUE(*r);
      EXPECT_EQ((*r)->status == 403, !c.allowed);
      EXPECT_FALSE((*r)->has_header("Set-Cookie"));
    }
    if (c.allowed) {
      // Reached the commands (no state before set-up) and the poll.
      EXPECT_TRUE(json::parse(snapshot->body)["error"].get<std::string>().starts_with("state not managed"));
      EXPECT_EQ(events->status, 200);
    }
  }

  // The page's files hold no secret and load without it: the printed address serves the page
  // itself and sets no cookie.
  for (const std::string& path : std::vector<std::string>{"/", "/?token=" + token, "/app.js"}) {
    SCOPED_TRACE(path);
    auto r = s.client().Get(path.c_str());
    ASSERT_TRUE(r);
    EXPECT_NE(r->status, 403);
    EXPECT_FALSE(r->has_header("Set-Cookie"));
  }
  // Anything but reading a file needs the secret.
  auto put = s.client().Put("/app.js", "x", "application/json");
  ASSERT_TRUE(put);
  EXPECT_EQ(put->status, 403);

  // The head reader tells the operator's requests by the same header.
  const std::string line = "POST /invoke/logs HTTP/1.1\r\nHost: x\r\n";
  EXPECT_TRUE(head_carries_secret(line + "X-Pelmar-Token: " + token + "\r\n\r\n", token));
  EXPECT_TRUE(head_carries_secret(line + "x-pelmar-token:\t" + token + " \r\nA: b\r\n\r\n", token));
  EXPECT_FALSE(head_carries_secret(line + "X-Pelmar-Token: " + wrong + "\r\n\r\n", token));
  EXPECT_FALSE(head_carries_secret("GET /?X-Pelmar-Token: " + token + " HTTP/1.1\r\n\r\n", token));
  EXPECT_FALSE(head_carries_secret(line + "\r\nX-Pelmar-Token: " + token + "\r\n", token));  // in the body
}

TEST(UiServer, RepliesGoOutUncompressed) {
  Server s(Server::with_page());
  auto headers = s.operator_headers();
  headers.emplace("Accept-Encoding", "br, gzip, deflate");
  auto c = s.client();
  c.set_decompress(false);
  for (const char* path : {"/", "/app.js", "/events?after=0", "/invoke/copy_text"}) {
    SCOPED_TRACE(path);
    auto r = std::string(path).starts_with("/invoke/")
                 ? c.Post(path, headers, R"({"text":"x"})", "application/json")
                 : c.Get(path, headers);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_header("Content-Encoding")) << r->get_header_value("Content-Encoding");
    EXPECT_EQ(r->body.find('\0'), std::string::npos);
  }
  auto file = c.Get("/app.js", headers);
  EXPECT_TRUE(file->body == *shell::decompress(*shell::find_asset(pelmar_page_assets(), "/app.js")));
}

TEST(UiServer, NoReplyMayBeFramed) {
  Server s(Server::with_page());
  auto c = s.client();
  struct Case {
    const char* what;
    httplib::Result reply;
  } cases[] = {
      {"the page", c.Get("/")},
      {"a file", c.Get("/app.js")},
      {"a missing file", c.Get("/nope")},
      {"a refused poll", c.Get("/events?after=0")},
      {"a poll", c.Get("/events?after=0", s.operator_headers())},
      {"a command", c.Post("/invoke/copy_text", s.operator_headers(), "{}", "application/json")},
  };
  for (auto& [what, r] : cases) {
    SCOPED_TRACE(what);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->get_header_value("X-Frame-Options"), "DENY");
    ASSERT_EQ(r->get_header_value_count("Content-Security-Policy"), 1u);
    const std::string csp = r->get_header_value("Content-Security-Policy");
    EXPECT_NE(csp.find("frame-ancestors 'none'"), std::string::npos) << csp;
  }
  // The page's own policy also allows no other base address and no form target.
  const std::string page = cases[0].reply->get_header_value("Content-Security-Policy");
  EXPECT_NE(page.find("; base-uri 'none'"), std::string::npos) << page;
  EXPECT_NE(page.find("; form-action 'none'"), std::string::npos) << page;
  EXPECT_TRUE(page.starts_with("default-src 'self'; ")) << page;
}

TEST(UiServer, PollsBeyondTheLimitDoNotWait) {
  UiServerOptions options;
  options.poll_wait = 10min;
  options.max_waiting_polls = 2;
  Server s(options);
  // Two polls wait; they are answered at the end however the test ends, and then joined.
  std::vector<std::jthread> polls;
  AtScopeEnd answer_polls{[&] { s.events->close(); }};
  for (int i = 0; i < 2; ++i) {
    polls.emplace_back([&] {
      httplib::Client c("127.0.0.1", s.port);
      c.set_read_timeout(600, 0);
      (void)c.Get("/events?after=0", s.operator_headers());
    });
  }
  ASSERT_TRUE(eventually([&] { return s.server->waiting_polls() == 2; }));
  auto r = s.client().Get("/events?after=0", s.operator_headers());
  ASSERT_TRUE(r);
  auto body = json::parse(r->body);
  EXPECT_TRUE(body["events"].empty());
  EXPECT_GT(body["next"].get<uint64_t>(), 0u);
}

TEST(UiServer, EventsLongPoll) {
  Server s;
  (void)s.events->emit("log", R"({"at":1,"level":"warn","message":"old"})");
  auto c = s.client();
  // A page that has seen nothing gets nothing from before it asked.
  auto r = c.Get("/events?after=0", s.operator_headers());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  auto body = json::parse(r->body);
  EXPECT_TRUE(body["events"].empty()) << r->body;
  const uint64_t next = body["next"];
  (void)s.events->emit("log", R"({"at":2,"level":"warn","message":"hi"})");
  r = c.Get(("/events?after=" + std::to_string(next)).c_str(), s.operator_headers());
  body = json::parse(r->body);
  EXPECT_EQ(body["next"], next + 1);
  ASSERT_EQ(body["events"].size(), 1u);
  EXPECT_EQ(body["events"][0]["event"], "log");
  EXPECT_EQ(body["events"][0]["payload"]["message"], "hi");
  // Nothing newer: the poll ends after its wait with the same position.
  r = c.Get(("/events?after=" + std::to_string(next + 1)).c_str(), s.operator_headers());
  EXPECT_EQ(json::parse(r->body), (json{{"next", next + 1}, {"events", json::array()}}));
  r = c.Get("/events?after=x", s.operator_headers());
  EXPECT_EQ(r->status, 400);
}

TEST(UiServer, ServesThePageFiles) {
  Server s(Server::with_page());
  const shell::AssetSet& set = pelmar_page_assets();
  auto c = s.client();

  // Every packed file at its key, decompressed, with its media type.
  ASSERT_FALSE(set.files.empty());
  for (const auto& file : set.files) {
    SCOPED_TRACE(std::string(file.key));
    auto r = c.Get(std::string(file.key).c_str(), s.operator_headers());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    if (shell::media_type(file.key) != "text/html") {
      EXPECT_TRUE(r->body == *shell::decompress(file));  // the entry page's nonce is checked below
    }
    EXPECT_EQ(r->get_header_value("Content-Type"), shell::media_type(file.key));
    if (shell::media_type(file.key) != "text/html") {
      EXPECT_EQ(r->get_header_value("Content-Security-Policy"), "frame-ancestors 'none'");
    }
  }
  EXPECT_NE(c.Get("/img/pelmar-app-256.png", s.operator_headers())->status, 404);

  // "/" is the entry page, under the window's completed policy plus this server's own origin,
  // with a fresh style nonce each time that matches the page's style element.
  std::set<std::string> nonces;
  for (int i = 0; i < 2; ++i) {
    auto r = c.Get("/", s.operator_headers());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("Content-Type"), "text/html");
    EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store");
    const std::string csp = r->get_header_value("Content-Security-Policy");
    EXPECT_NE(csp.find("connect-src ipc: http://ipc.localhost 'self'"), std::string::npos) << csp;
    EXPECT_NE(csp.find(std::string("script-src 'self' ") + std::string(set.script_digests[0]) + " " +
                       std::string(set.script_digests[1])),
              std::string::npos)
        << csp;
    const auto at = csp.find("'nonce-");
    ASSERT_NE(at, std::string::npos) << csp;
    const std::string nonce = csp.substr(at + 7, csp.find('\'', at + 7) - at - 7);
    EXPECT_NE(r->body.find("nonce=\"" + nonce + "\""), std::string::npos);
    EXPECT_EQ(r->body.find(shell::kStyleNoncePlaceholder), std::string::npos);
    nonces.insert(nonce);
  }
  EXPECT_EQ(nonces.size(), 2u);

  // Unknown paths are not found.
  for (const char* path : {"/nope.html", "/img", "/img/", "/index.html/", "/../index.html", "/INDEX.HTML", "/app.js.map"}) {
    SCOPED_TRACE(path);
    auto r = c.Get(path, s.operator_headers());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
  }
  auto stranger = c.Get("/");
  ASSERT_TRUE(stranger);
  EXPECT_EQ(stranger->status, 200);

  // A server without page files answers every page path with not found.
  Server bare;
  auto none = bare.client().Get("/", bare.operator_headers());
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 404);
}

TEST(UiServer, PagePolicyAllowsItsOwnOrigin) {
  struct Case {
    const char* policy;
    const char* expected;
  } cases[] = {
      {"default-src 'self'; connect-src ipc: http://ipc.localhost", "default-src 'self'; connect-src ipc: http://ipc.localhost 'self'"},
      {"connect-src 'self' ipc:", "connect-src 'self' ipc:"},
      {"connect-src 'SELF'", "connect-src 'SELF'"},
      {"connect-src 'none'", "connect-src 'none' 'self'"},
      {"default-src 'self';  script-src 'self' ;", "default-src 'self'; script-src 'self'"},
      {"Connect-Src x:", "Connect-Src x: 'self'"},
      {"connect-srcx a:", "connect-srcx a:"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bridge_page_policy(c.policy), c.expected) << c.policy;
  }
  EXPECT_EQ(bridge_page_policy(kPageCsp),
            "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; script-src 'self'; "
            "connect-src ipc: http://ipc.localhost 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
}

TEST(CliDesktop, StartsProgramsFromAnArgumentVector) {
  // The argument is handed over as one word: nothing in it is read by a shell.
  EXPECT_TRUE(spawn_detached({"true", "https://example.org/?a=1;b=$(false)"}));
  auto missing = spawn_detached({"pelmar-no-such-program"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
  CliDesktop desktop;
  EXPECT_EQ(desktop.main_window(), nullptr);
  EXPECT_EQ(desktop.copy_text("x").error(), kCliNoClipboard);
}
