#include "cli/http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "app/runtime.hpp"

namespace pelmar {

namespace {

using Clock = std::chrono::steady_clock;

// What the connection loop and the handlers of one request share on the serving thread.
struct ConnectionState {
  bool close = false;
};
thread_local ConnectionState* t_connection = nullptr;

// One thread per connection, up to the cap; connections beyond it wait for a thread.
class ConnectionThreads final : public httplib::TaskQueue {
 public:
  explicit ConnectionThreads(size_t max) : pool_(std::make_unique<TaskPool>(max, std::chrono::seconds(10))) {}
  void enqueue(std::function<void()> fn) override { pool_->spawn(std::move(fn)); }
  // Lets the accepted connections finish and joins their threads.
  void shutdown() override { pool_.reset(); }

 private:
  std::unique_ptr<TaskPool> pool_;
};

int remaining_ms(Clock::time_point until) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
  if (left <= 0) return 0;
  return static_cast<int>(std::min<long long>(left, 1 << 30));
}

// Waits until the socket has the events or the time is up; false also when the server closes
// its connections.
bool wait_socket(int fd, short events, int stop_fd, Clock::time_point until) {
  for (;;) {
    pollfd p[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
    const int n = ::poll(p, stop_fd >= 0 ? 2 : 1, remaining_ms(until));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    if (stop_fd >= 0 && (p[1].revents & POLLIN)) return false;
    return p[0].revents != 0;  // ready, or hung up / failed: the next call says which
  }
}

void address_of(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  const int r = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len)
                     : ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ip.clear();
  port = 0;
  if (r != 0) return;
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
    ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    port = ntohs(a->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
    ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    port = ntohs(a->sin6_port);
  }
  ip = text;
}

// A connection's socket as the library reads and writes it. Reading stops at the request's
// deadline, not only after a quiet spell, so a slow client cannot keep a request open.
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(int fd, int stop_fd, const ConnectionLimits& limits)
      : fd_(fd), stop_fd_(stop_fd), limits_(limits) {}

  // Waits up to the keep-alive time for the next request to begin.
  bool wait_for_request() {
    if (off_ < len_) return true;
    return wait_socket(fd_, POLLIN, stop_fd_, Clock::now() + limits_.keep_alive);
  }
  void start_request() { deadline_ = Clock::now() + limits_.request_deadline; }

  bool is_readable() const override { return off_ < len_ || wait_socket(fd_, POLLIN, stop_fd_, deadline_); }
  bool is_writable() const override {
    return wait_socket(fd_, POLLOUT, -1, Clock::now() + limits_.write_timeout);
  }

  ssize_t read(char* ptr, size_t size) override {
    if (off_ == len_) {
      if (!wait_socket(fd_, POLLIN, stop_fd_, deadline_)) return -1;
      ssize_t n;
      do {
        n = ::recv(fd_, buf_, sizeof buf_, 0);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) return n;
      off_ = 0;
      len_ = static_cast<size_t>(n);
    }
    const size_t take = std::min(size, len_ - off_);
    std::memcpy(ptr, buf_ + off_, take);
    off_ += take;
    return static_cast<ssize_t>(take);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    ssize_t n;
    do {
      n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { address_of(fd_, true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address_of(fd_, false, ip, port); }
  socket_t socket() const override { return fd_; }

 private:
  const int fd_;
  const int stop_fd_;
  const ConnectionLimits& limits_;
  Clock::time_point deadline_ = Clock::now();
  char buf_[4096];
  size_t off_ = 0;
  size_t len_ = 0;
};

// Whether the request announced a body that the library does not read for its method.
bool has_unread_body(const httplib::Request& req) {
  if (req.method != "GET" && req.method != "HEAD" && req.method != "OPTIONS") return false;
  if (req.has_header("Transfer-Encoding")) return true;
  const std::string length = req.get_header_value("Content-Length");
  return !length.empty() && length != "0";
}

// Closes after the answer has left: what the client still sends is read and dropped for a
// moment, so that closing with unread bytes does not reset the connection before the client
// has read the answer.
void close_lingering(int fd) {
  ::shutdown(fd, SHUT_WR);
  const auto until = Clock::now() + std::chrono::seconds(1);
  size_t dropped = 0;
  char sink[4096];
  while (dropped < (2u << 20) && wait_socket(fd, POLLIN, -1, until)) {
    const ssize_t n = ::recv(fd, sink, sizeof sink, 0);
    if (n <= 0) break;
    dropped += static_cast<size_t>(n);
  }
  ::close(fd);
}

}  // namespace

GuardedServer::GuardedServer(ConnectionLimits limits) : limits_(limits) {
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  const size_t max = limits_.max_connections == 0 ? 1 : limits_.max_connections;
  new_task_queue = [max] { return new ConnectionThreads(max); };
  // Every answer passes here before it is written.
  set_post_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    if (!t_connection) return;
    if (res.status >= 400 || has_unread_body(req)) t_connection->close = true;
    if (t_connection->close) {
      res.headers.erase("Keep-Alive");
      if (!res.has_header("Connection")) res.set_header("Connection", "close");
    }
  });
}

GuardedServer::~GuardedServer() {
  if (stop_fd_ >= 0) ::close(stop_fd_);
}

bool GuardedServer::deepen_backlog() {
  const socket_t sock = svr_sock_;
  if (sock == INVALID_SOCKET) return false;
  // Listening again on a listening socket only changes the length of its queue.
  return ::listen(sock, limits_.listen_backlog) == 0;
}

void GuardedServer::close_connections() {
  if (stop_fd_ < 0) return;
  const uint64_t one = 1;
  (void)!::write(stop_fd_, &one, sizeof one);
}

bool GuardedServer::process_and_close_socket(socket_t sock) {
  ConnectionStream stream(sock, stop_fd_, limits_);
  ConnectionState state;
  t_connection = &state;
  bool ok = true;
  for (size_t left = std::max<size_t>(keep_alive_max_count_, 1); left > 0; --left) {
    if (!stream.wait_for_request()) break;
    stream.start_request();
    bool client_closes = false;
    ok = process_request(stream, left == 1, client_closes, nullptr);
    if (!ok || client_closes || state.close) break;
  }
  t_connection = nullptr;
  if (state.close) {
    close_lingering(sock);
  } else {
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
  }
  return ok;
}

}  // namespace pelmar
