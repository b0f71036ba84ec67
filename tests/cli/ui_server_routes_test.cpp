// What the HTTP library is kept from doing with a request's line and path: no path past the cap
// reaches a route, routes are chosen by exact path or prefix, a request no route takes is
// answered before its body is read, a request line's runs of blanks are read in one pass, and a
// handler's failure is answered with a fixed text and written to the operator's log.
#include "app/app_state.hpp"
#include "app/setup.hpp"
#include "core/engine/control.hpp"
#include "core/engine/engine.hpp"
#include "ui_server_fixture.hpp"

namespace {

std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

// The library's own ways to answer requests, which would pass over the server's checks, cannot
// be set on it: routes by regular expression, file mounts, and handlers of its own for errors.
template <class S>
concept TakesLibraryHandlers = requires(S& s, httplib::Server::Handler h) {
  s.Get("/", h);
} || requires(S& s) { s.set_mount_point("/", "/tmp"); } || requires(S& s) { s.set_base_dir("/tmp"); } ||
    requires(S& s, httplib::Server::Handler h) { s.set_file_request_handler(h); } ||
    requires(S& s, httplib::Server::Handler h) { s.set_error_handler(h); } ||
    requires(S& s, httplib::Server::ExceptionHandler h) { s.set_exception_handler(h); };
static_assert(TakesLibraryHandlers<httplib::Server>);
static_assert(!TakesLibraryHandlers<GuardedServer>);

}  // namespace

TEST(UiServer, PathsPastTheCapAreRefusedBeforeAnyRouteForEveryone) {
  Server s(Server::with_page());
  const std::string secret = std::string(kSecretHeader) + ": " + s.server->token() + "\r\n";
  const std::string host = "Host: " + s.host() + "\r\n";
  // A name of `n` bytes in all under /, as a page file's path would be.
  auto path = [](size_t n) { return "/" + std::string(n - 1, 'a'); };
  std::string encoded = "/";  // decodes to kMaxPathBytes + 1 bytes
  for (size_t i = 1; i <= kMaxPathBytes; ++i) encoded += "%61";
  struct Case {
    const char* what;
    std::string request;
    const char* status;
  } cases[] = {
      {"a stranger's read at the cap", "GET " + path(kMaxPathBytes) + " HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 404"},
      {"a stranger's read past it", "GET " + path(kMaxPathBytes + 1) + " HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 414"},
      {"the operator's read past it", "GET " + path(4000) + " HTTP/1.1\r\n" + host + secret + "\r\n", "HTTP/1.1 414"},
      {"past it once decoded", "GET " + encoded + " HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 414"},
      {"a query past it, the path not", "GET /?" + std::string(4000, 'q') + " HTTP/1.1\r\n" + host + "\r\n",
       "HTTP/1.1 200"},
      {"the operator's command past it",
       "POST /invoke/" + std::string(4000, 'x') + " HTTP/1.1\r\n" + host + secret +
           "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}",
       "HTTP/1.1 414"},
      {"a stranger's event poll past it", "GET /events" + std::string(4000, '/') + " HTTP/1.1\r\n" + host + "\r\n",
       "HTTP/1.1 414"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string reply = ask(s.port, c.request);
    EXPECT_EQ(status_line(reply).substr(0, 12), c.status) << status_line(reply);
    if (std::string_view(c.status).ends_with("414")) {
      EXPECT_NE(reply.find("\r\nConnection: close\r\n"), std::string::npos) << reply;
      EXPECT_NE(reply.find("path is too long"), std::string::npos) << reply;
    }
  }
  // And the operator's commands reach their command as before (copy_text fails in pelmar-cli).
  auto r = s.post("/invoke/copy_text", R"({"text":"x"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(json::parse(r->body)["error"], kCliNoClipboard);
}

TEST(UiServer, RoutesAreChosenByExactPathOrPrefixInTheirOrder) {
  const std::vector<Route> routes{
      {"GET", "/events", PathMatch::exact, {}, {}},
      {"POST", "/invoke/", PathMatch::prefix, {}, {}},
      {"GET", "/", PathMatch::prefix, {}, {}},
  };
  struct Case {
    const char* method;
    const char* path;
    long route;  // its place in the list from 1; 0: none
  } cases[] = {
      {"GET", "/events", 1},   {"HEAD", "/events", 1},   {"GET", "/events/", 3},  {"GET", "/event", 3},
      {"POST", "/events", 0},  {"POST", "/invoke/x", 2}, {"POST", "/invoke/", 2}, {"POST", "/invoke", 0},
      {"GET", "/invoke/x", 3}, {"GET", "/", 3},          {"HEAD", "/app.js", 3},  {"PUT", "/invoke/x", 0},
      {"OPTIONS", "/", 0},     {"GET", "", 0},           {"get", "/", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    const Route* r = find_route(routes, c.method, c.path);
    EXPECT_EQ(r ? r - routes.data() + 1 : 0, c.route);
  }
}

TEST(UiServer, ARequestNoRouteTakesIsAnsweredBeforeItsBody) {
  UiServerOptions options = Server::quick();
  options.connections.request_deadline = 10min;  // the body would be waited for far longer than the test
  Server s(options);
  const std::string secret = std::string(kSecretHeader) + ": " + s.server->token() + "\r\n";
  for (const char* method : {"POST", "PUT", "PATCH", "DELETE"}) {
    SCOPED_TRACE(method);
    // The operator's, announcing a body that never comes, to a path no route of its method takes.
    RawConnection conn(s.port);
    ASSERT_TRUE(conn.send(std::string(method) + " /events HTTP/1.1\r\nHost: " + s.host() + "\r\n" + secret +
                          "Content-Type: application/json\r\nContent-Length: 100\r\n\r\n"));
    ASSERT_TRUE(eventually([&] { return conn.has_reply(); }));
    bool closed = false;
    const std::string reply = conn.read_to_end(closed, 10s);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 404")) << reply;
    EXPECT_TRUE(closed);
  }
  // Nor is a client waiting to send it invited to.
  RawConnection conn(s.port);
  ASSERT_TRUE(conn.send("POST /elsewhere HTTP/1.1\r\nHost: " + s.host() + "\r\n" + secret +
                        "Content-Type: application/json\r\nExpect: 100-continue\r\nContent-Length: 100\r\n\r\n"));
  ASSERT_TRUE(eventually([&] { return conn.has_reply(); }));
  bool closed = false;
  const std::string reply = conn.read_to_end(closed, 10s);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 404")) << reply;
  EXPECT_EQ(reply.find("HTTP/1.1 100"), std::string::npos) << reply;
}

TEST(UiServer, AChunkedCommandBodyIsHeldToTheLengthAnAnnouncedOneIs) {
  Server s;
  // Past the 1 MiB a command may carry, in chunks, within what one request may read.
  const std::string text(1100 * 1024, 'x');
  const std::string body = R"({"text":")" + text + R"("})";
  std::string chunked;
  for (size_t off = 0; off < body.size(); off += 65536) {
    const std::string piece = body.substr(off, 65536);
    char size[16];
    std::snprintf(size, sizeof size, "%zx", piece.size());
    chunked += std::string(size) + "\r\n" + piece + "\r\n";
  }
  chunked += "0\r\n\r\n";
  const std::string head = "POST /invoke/copy_text HTTP/1.1\r\nHost: " + s.host() + "\r\n" + kSecretHeader + ": " +
                           s.server->token() + "\r\nContent-Type: application/json\r\n";
  const std::string chunked_reply = ask(s.port, head + "Transfer-Encoding: chunked\r\n\r\n" + chunked);
  EXPECT_TRUE(chunked_reply.starts_with("HTTP/1.1 413")) << chunked_reply.substr(0, 300);
  // As the same body with its length announced is.
  const std::string announced = ask(s.port, head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_TRUE(announced.starts_with("HTTP/1.1 413")) << announced.substr(0, 300);
  // A small chunked body still reaches the command (copy_text fails in pelmar-cli).
  const std::string small = ask(s.port, head + "Transfer-Encoding: chunked\r\n\r\nc\r\n{\"text\":\"x\"}\r\n0\r\n\r\n");
  EXPECT_NE(small.find(kCliNoClipboard), std::string::npos) << small;
}

TEST(UiServer, RequestLineBlanksAreCollapsedAsTheLibraryWouldReadThem) {
  const std::string rest = "Host: a\r\nB:  c  d\r\n\r\nGET  /  HTTP/1.1\r\n";
  struct Case {
    const char* what;
    std::string line;
    std::string kept;
  } cases[] = {
      {"single spaces", "GET / HTTP/1.1\r\n", "GET / HTTP/1.1\r\n"},
      {"runs of spaces", "GET" + std::string(8000, ' ') + "/  HTTP/1.1\r\n", "GET / HTTP/1.1\r\n"},
      {"spaces and tabs", "GET \t \t/\t HTTP/1.1 \t\r\n", "GET / HTTP/1.1 \r\n"},
      {"tabs alone stay", "GET\t/a\tb HTTP/1.1\r\n", "GET\t/a\tb HTTP/1.1\r\n"},
      {"a line ended by LF alone", "GET  /  HTTP/1.1\n", "GET / HTTP/1.1\n"},
      // The library refuses a line past 8 KiB with 414 without reading it: left as it is.
      {"past what the library reads", "GET" + std::string(9000, ' ') + "/ HTTP/1.1\r\n",
       "GET" + std::string(9000, ' ') + "/ HTTP/1.1\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string head = c.line + rest.substr(0, rest.find("GET"));
    std::string received = head + rest.substr(rest.find("GET"));
    EXPECT_EQ(collapse_request_line_blanks(received, head.size()), head.size() - c.line.size() + c.kept.size());
    // Header lines and what follows the head are untouched.
    EXPECT_EQ(received, c.kept + rest);
  }
  // Read as before: a line with thousands of blanks is answered as the plain one is.
  Server s(Server::with_page());
  const std::string plain = ask(s.port, "GET /app.js HTTP/1.1\r\nHost: " + s.host() + "\r\n\r\n");
  const std::string blanks = ask(s.port, "GET" + std::string(8000, ' ') + "/app.js" + std::string(40, ' ') +
                                             "HTTP/1.1\r\nHost: " + s.host() + "\r\n\r\n");
  EXPECT_EQ(status_line(blanks), status_line(plain));
  EXPECT_EQ(blanks.size(), plain.size());
}

TEST(UiServer, AHandlersFailureIsAnsweredWithAFixedTextAndLoggedOnce) {
  Guarded g;
  std::mutex mu;
  std::vector<std::string> logged;
  g.server.set_failure_log([&](const std::string& text) {
    std::lock_guard lock(mu);
    logged.push_back(text);
  });
  g.server.route("GET", "/fails", PathMatch::exact, [](const httplib::Request&, std::string_view, httplib::Response&) {
    throw std::runtime_error("no room in /home/op/.local\r\nX-Injected: yes");
  });
  g.server.route("POST", "/half", PathMatch::prefix, [](const httplib::Request&, std::string_view, httplib::Response& res) {
    res.set_header("X-Half", "done");
    res.set_content("half an answer", "text/plain");
    throw 42;
  });
  g.start();
  struct Case {
    const char* what;
    std::string request;
    std::string log;
  } cases[] = {
      {"an exception", "GET /fails HTTP/1.1\r\nHost: x\r\n\r\n",
       "Failed to answer GET /fails: no room in /home/op/.local\r\nX-Injected: yes"},
      {"something else thrown, after half an answer",
       "POST /half/way HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}",
       "Failed to answer POST /half/way: an unknown failure"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::lock_guard lock(mu);
      logged.clear();
    }
    const std::string answer = ask(g.port, c.request);
    EXPECT_EQ(status_line(answer), "HTTP/1.1 500 Internal Server Error");
    EXPECT_NE(answer.find(R"({"error":"The server failed to answer this request."})"), std::string::npos) << answer;
    // Nothing of the failure, nor of what the handler had put in the answer, goes out.
    for (const char* leak : {"EXCEPTION_WHAT", "no room", "X-Injected", "X-Half", "half an answer"}) {
      EXPECT_EQ(answer.find(leak), std::string::npos) << leak << " in " << answer;
    }
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
    std::lock_guard lock(mu);
    EXPECT_EQ(logged, std::vector<std::string>{c.log});
  }
}

TEST(UiServer, AHandlersFailureGoesToStderrBeforeSetUpAndToTheEnginesLogAfter) {
  // A route of the test's own on the bridge's server, whose handler fails, beside the bridge's.
  Server s(Server::quick(), [](UiServer& server) {
    server.http_server().route("POST", "/fails", PathMatch::exact,
                               [](const httplib::Request&, std::string_view, httplib::Response&) {
      throw std::runtime_error("the disk went away");
    });
  });
  const std::string request = "POST /fails HTTP/1.1\r\nHost: " + s.host() + "\r\n" + kSecretHeader + ": " +
                              s.server->token() + "\r\nContent-Length: 0\r\n\r\n";
  const std::string logged = "Failed to answer POST /fails: the disk went away";
  const auto failed_answer = [&] {
    const std::string answer = ask(s.port, request);
    EXPECT_EQ(status_line(answer), "HTTP/1.1 500 Internal Server Error");
    EXPECT_EQ(answer.find("the disk went away"), std::string::npos) << answer;
  };

  // Before set-up there is no engine and so no log: the failure goes to stderr.
  testing::internal::CaptureStderr();
  failed_answer();
  EXPECT_EQ(count_of(testing::internal::GetCapturedStderr(), "pelmar-cli: " + logged + "\n"), 1u);

  // After set-up, as pelmar-cli runs, it goes to the engine's log, once, and not to stderr.
  cli_test::TempDir home;
  SetupOptions options;
  options.simulate = "1";
  options.xdg_data_home = home.path.string();
  options.home = home.path.string();
  ASSERT_TRUE(setup(s.app, options));
  const std::shared_ptr<AppState> state = s.app->state();
  AtScopeEnd stop_engine{[&] { shutdown_engine(*state->engine); }};
  testing::internal::CaptureStderr();
  failed_answer();
  EXPECT_EQ(testing::internal::GetCapturedStderr().find(logged), std::string::npos);
  std::vector<LogEntry> entries;
  for (const LogEntry& e : state->engine->log().entries()) {
    if (e.message == logged) entries.push_back(e);
  }
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, LogLevel::Error);
}
