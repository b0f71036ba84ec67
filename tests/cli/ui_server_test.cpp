// The bridge server in-process: who it answers, how answers and errors look, and how it holds
// up against clients that misbehave.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <set>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/dispatcher.hpp"
#include "app/shell_config.hpp"
#include "cli/cli_desktop.hpp"
#include "cli/event_log.hpp"
#include "cli/ui_server.hpp"
#include "support/eventually.hpp"

// The packed page, linked into these tests as into pelmar-cli.
const pelmar::shell::AssetSet& pelmar_page_assets();

using namespace pelmar;
using nlohmann::json;
using namespace std::chrono_literals;

using pelmar::test_support::eventually;

namespace {

struct Server {
  explicit Server(UiServerOptions options = quick()) {
    events = std::make_shared<EventLog>();
    app = std::make_shared<App>(events, std::make_shared<CliDesktop>());
    server = std::make_unique<UiServer>(app, events, options);
    port = *server->bind(0);
    thread = std::thread([this] { server->run(); });
    server->wait_until_running();
  }
  ~Server() {
    events->close();
    server->stop();
    thread.join();
  }

  static UiServerOptions quick() {
    UiServerOptions o;
    o.poll_wait = 50ms;
    return o;
  }

  // The secret as the page sends it.
  httplib::Headers operator_headers() const { return {{kSecretHeader, server->token()}}; }

  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(60, 0);
    return c;
  }

  httplib::Result post(const std::string& path, const std::string& body, httplib::Headers headers = {},
                       const char* type = "application/json") {
    for (auto& h : operator_headers()) headers.emplace(h);
    return client().Post(path.c_str(), headers, body, type);
  }

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }
  std::string host() const { return "127.0.0.1:" + std::to_string(port); }

  std::shared_ptr<EventLog> events;
  std::shared_ptr<App> app;
  std::unique_ptr<UiServer> server;
  std::thread thread;
  int port = 0;
};

// A plain TCP connection to the server, for what an HTTP client would not send.
class RawConnection {
 public:
  explicit RawConnection(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return connected_; }
  // Whether the server has sent anything yet, without waiting.
  bool has_reply() const {
    char c;
    return ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
  }
  // Whether the server has neither closed nor reset the connection, without waiting.
  bool still_open() const {
    char c;
    const ssize_t n = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  bool send(const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }
  // Everything the server sends until it closes the connection; `closed` tells whether it did
  // within the cap.
  std::string read_to_end(bool& closed, std::chrono::milliseconds cap = 60s) {
    std::string out;
    closed = false;
    const auto end = std::chrono::steady_clock::now() + cap;
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed = true;
        break;
      }
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

// The accept-queue length the kernel gives the socket listening on 127.0.0.1:port, read the way
// `ss` reads it (sock_diag); -1 when it is not found.
int listen_backlog(int port) {
  const int nl = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (nl < 0) return -1;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  message.request.sdiag_family = AF_INET;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = 1u << 10;  // TCP_LISTEN
  int found = -1;
  if (::send(nl, &message, sizeof message, 0) == static_cast<ssize_t>(sizeof message)) {
    alignas(nlmsghdr) char buf[32768];
    bool done = false;
    while (!done) {
      const ssize_t got = ::recv(nl, buf, sizeof buf, 0);
      if (got <= 0) break;
      int n = static_cast<int>(got);
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, n); h = NLMSG_NEXT(h, n)) {
        if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
          done = true;
          break;
        }
        const auto* d = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        if (ntohs(d->id.idiag_sport) == port && d->id.idiag_src[0] == htonl(INADDR_LOOPBACK)) {
          found = static_cast<int>(d->idiag_wqueue);
        }
      }
    }
  }
  ::close(nl);
  return found;
}

}  // namespace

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
  std::vector<std::unique_ptr<RawConnection>> drips;
  for (int i = 0; i < 40; ++i) {
    drips.push_back(std::make_unique<RawConnection>(s.port));
    ASSERT_TRUE(drips.back()->connected());
    ASSERT_TRUE(drips.back()->send("G"));
  }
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
  std::vector<std::unique_ptr<RawConnection>> drips;
  for (int i = 0; i < 300; ++i) {
    drips.push_back(std::make_unique<RawConnection>(s.port));
    ASSERT_TRUE(drips.back()->connected());
    ASSERT_TRUE(drips.back()->send("G"));
  }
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
  UiServerOptions options = Server::quick();
  options.page = &pelmar_page_assets();
  options.page_policy = kPageCsp;
  options.connections.max_connections = 3;
  options.connections.reserved_connections = 2;
  Server s(options);
  // Three strangers announce a body on a page file and never send it: after its answer a
  // serving thread waits a while on each one it takes, for the body it then drops.
  std::vector<std::unique_ptr<RawConnection>> strangers;
  for (int i = 0; i < 3; ++i) {
    strangers.push_back(std::make_unique<RawConnection>(s.port));
    ASSERT_TRUE(strangers.back()->send("GET /app.js HTTP/1.1\r\nHost: " + s.host() + "\r\nContent-Length: 100\r\n\r\n"));
  }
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

TEST(UiServer, RepliesGoOutUncompressed) {
  UiServerOptions options = Server::quick();
  options.page = &pelmar_page_assets();
  options.page_policy = kPageCsp;
  Server s(options);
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
  UiServerOptions options = Server::quick();
  options.page = &pelmar_page_assets();
  options.page_policy = kPageCsp;
  Server s(options);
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
  std::vector<std::thread> polls;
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
  s.events->close();
  for (auto& t : polls) t.join();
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
  UiServerOptions options = Server::quick();
  options.page = &pelmar_page_assets();
  options.page_policy = kPageCsp;
  Server s(options);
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
