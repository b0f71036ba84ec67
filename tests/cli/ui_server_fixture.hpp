// What the bridge server's tests share: a server on a free loopback port with the page and a
// dispatcher, the server under it with routes of a test's own, a raw connection that writes
// bytes as a misbehaving client would, and readers of what the kernel says of the listening
// socket and of a thread. Every fixture that starts a thread joins it when it ends, so a failed
// assertion ends its own test and no other.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/dispatcher.hpp"
#include "app/shell_config.hpp"
#include "cli/cli_desktop.hpp"
#include "cli/event_log.hpp"
#include "cli/ui_server.hpp"
#include "cli_process.hpp"
#include "support/eventually.hpp"

// The packed page, linked into these tests as into pelmar-cli.
const pelmar::shell::AssetSet& pelmar_page_assets();

using namespace pelmar;
using nlohmann::json;
using namespace std::chrono_literals;

using pelmar::cli_test::count_of;
using pelmar::cli_test::KeptClient;
using pelmar::test_support::eventually;

namespace {

struct Server {
  // `before_run` sees the server once it is made, before it serves.
  explicit Server(UiServerOptions options = quick(), const std::function<void(UiServer&)>& before_run = {}) {
    events = std::make_shared<EventLog>();
    app = std::make_shared<App>(events, std::make_shared<CliDesktop>());
    server = std::make_unique<UiServer>(app, events, options);
    if (before_run) before_run(*server);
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
  // Quick, and serving pelmar-cli's page under its policy.
  static UiServerOptions with_page() {
    UiServerOptions o = quick();
    o.page = &pelmar_page_assets();
    o.page_policy = kPageCsp;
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

// Runs its action when the scope ends, however it ends.
struct AtScopeEnd {
  std::function<void()> action;
  ~AtScopeEnd() { action(); }
};

// The server under the bridge, for routes and operator checks of a test's own: set them, then
// start(). Its end lets go of handlers that wait for `stopping`, closes the connections and
// joins the serving thread.
struct Guarded {
  explicit Guarded(ConnectionLimits limits = {}) : server(limits) {}
  ~Guarded() {
    stopping = true;
    if (!thread.joinable()) return;
    server.close_connections();
    server.stop();
    thread.join();
  }
  void start() {
    port = server.bind_to_any_port("127.0.0.1");
    server.deepen_backlog();
    thread = std::thread([this] {
      listener = ::gettid();
      server.listen_after_bind();
    });
    while (!server.is_running()) std::this_thread::sleep_for(1ms);
  }

  // The routes of the tests of threads and connections, with the operator told apart by the
  // header "X-Operator: yes": /now answers at once; /hold holds its thread until `release` (or the
  // fixture's end), counting in `holding` the requests that reached it.
  void serve_now_and_hold() {
    server.set_operator_check([](std::string_view head) { return head.find("\r\nX-Operator: yes\r\n") != head.npos; });
    server.route("GET", "/now", PathMatch::exact, [](const httplib::Request&, std::string_view, httplib::Response& res) {
      res.set_content("now", "text/plain");
    });
    server.route("GET", "/hold", PathMatch::exact, [this](const httplib::Request&, std::string_view, httplib::Response& res) {
      ++holding;
      test_support::eventually([this] { return release || stopping; });
      res.set_content("held", "text/plain");
    });
  }

  GuardedServer server;
  std::atomic<int> holding{0};
  std::atomic<bool> release{false};
  std::thread thread;
  std::atomic<pid_t> listener{0};  // the thread that accepts connections
  std::atomic<bool> stopping{false};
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
  // A send that cannot go on for this long fails instead of waiting for good.
  void send_timeout(std::chrono::milliseconds t) {
    timeval tv{static_cast<time_t>(t.count() / 1000), static_cast<suseconds_t>(t.count() % 1000 * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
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

// The answer to one request sent whole on a connection of its own, read until the server closes
// it or an answer's body has come, within 10 s.
inline std::string ask(int port, const std::string& request) {
  RawConnection conn(port);
  if (!conn.connected() || !conn.send(request)) return {};
  std::string out;
  bool closed = false;
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (!closed && !pelmar::cli_test::answer_complete(out) && std::chrono::steady_clock::now() < end) {
    out += conn.read_to_end(closed, 50ms);
  }
  return out;
}

// `count` connections to the server at `port`, each of which has sent `first` already; fewer
// than asked for when one could not be opened or written to.
inline std::vector<std::unique_ptr<RawConnection>> open_connections(int port, int count, const std::string& first) {
  std::vector<std::unique_ptr<RawConnection>> out;
  for (int i = 0; i < count; ++i) {
    auto c = std::make_unique<RawConnection>(port);
    if (!c->connected() || !c->send(first)) break;
    out.push_back(std::move(c));
  }
  return out;
}

// What the kernel says of the socket listening on 127.0.0.1:port, read the way `ss` reads it
// (sock_diag): the length of its accept queue and the connections waiting in it; -1 when it is
// not found.
struct ListenQueue {
  int backlog = -1;
  int waiting = -1;
};
inline ListenQueue listen_queue(int port) {
  const int nl = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (nl < 0) return {};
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
  ListenQueue found;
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
          found = {static_cast<int>(d->idiag_wqueue), static_cast<int>(d->idiag_rqueue)};
        }
      }
    }
  }
  ::close(nl);
  return found;
}
inline int listen_backlog(int port) { return listen_queue(port).backlog; }

// The system call a thread of this process is blocked in (its number), -1 when it runs.
inline long blocked_in(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  std::string first;
  in >> first;
  if (first.empty() || first == "running") return -1;
  return std::stol(first);
}

}  // namespace
