#include "cli/http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "app/runtime.hpp"
#include "core/base/descriptors.hpp"
#include "core/base/text.hpp"

namespace pelmar {

namespace {

using Clock = std::chrono::steady_clock;

// What the connection loop and the handlers of one request share on the serving thread.
struct ConnectionState {
  bool close = false;
};
thread_local ConnectionState* t_connection = nullptr;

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

// A connection's socket as the library reads and writes it, starting with the bytes the head
// reader already took. Reading stops at the request's deadline, also while bytes keep coming,
// and once the request has sent as much as one may, so no client can keep a request open or
// feed the library without end.
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(int fd, int stop_fd, const ConnectionLimits& limits, std::string received)
      : fd_(fd), stop_fd_(stop_fd), limits_(limits), buf_(std::move(received)) {}

  void start_request() {
    deadline_ = Clock::now() + limits_.request_deadline;
    allowance_ = limits_.max_request_bytes;
  }
  // What the client sent beyond the request just served.
  std::string unread() const { return buf_.substr(off_); }

  bool is_readable() const override { return off_ < buf_.size() || may_read(); }
  bool is_writable() const override {
    return wait_socket(fd_, POLLOUT, -1, Clock::now() + limits_.write_timeout);
  }

  ssize_t read(char* ptr, size_t size) override {
    if (off_ == buf_.size()) {
      if (!may_read()) return -1;
      char chunk[4096];
      ssize_t n;
      do {
        n = ::recv(fd_, chunk, std::min(sizeof chunk, allowance_), 0);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) return n;
      allowance_ -= static_cast<size_t>(n);
      buf_.assign(chunk, static_cast<size_t>(n));
      off_ = 0;
    }
    const size_t take = std::min(size, buf_.size() - off_);
    std::memcpy(ptr, buf_.data() + off_, take);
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
  // Whether more may be read for this request and has come before its deadline. Bytes already
  // waiting do not count once the deadline has passed.
  bool may_read() const {
    return allowance_ > 0 && Clock::now() < deadline_ && wait_socket(fd_, POLLIN, stop_fd_, deadline_);
  }

  const int fd_;
  const int stop_fd_;
  const ConnectionLimits& limits_;
  Clock::time_point deadline_ = Clock::now();
  size_t allowance_ = 0;  // bytes this request may still read from the socket
  std::string buf_;
  size_t off_ = 0;
};

// Whether the request announced a body that the library does not read for its method.
bool has_unread_body(const httplib::Request& req) {
  if (library_reads_body(req)) return false;
  if (req.has_header("Transfer-Encoding")) return true;
  const std::string length = req.get_header_value("Content-Length");
  return !length.empty() && length != "0";
}

// After an answer that closes the connection, what the client still sends is read and dropped
// for a moment, up to a cap, so that closing with unread bytes does not reset the connection
// before the client has read the answer. The head reader does it, so no serving thread waits.
constexpr auto kLinger = std::chrono::seconds(1);
constexpr size_t kLingerBytes = 2u << 20;

// The head reader's answer to a head past its limits, whole, with the headers every reply has.
std::string head_too_large_reply(const httplib::Headers& headers) {
  const std::string body = R"({"error":"The request's head is too large."})";
  std::string out = "HTTP/1.1 431 Request Header Fields Too Large\r\n";
  for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
  out += "Content-Type: application/json\r\nCache-Control: no-store\r\nConnection: close\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
  return out;
}

void close_now(int fd) {
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

}  // namespace

HeadState scan_head(std::string_view received, HeadScan& scan) {
  if (scan.state != HeadState::incomplete) return scan.state;
  // The library ends the headers only at an empty line ended by CR LF (it skips lines ended by
  // LF alone); a head handed over before that would hold a serving thread while it waits.
  // Every line end is looked at once; the two bytes before it tell whether it ends the head.
  for (size_t i = received.find('\n', scan.scanned); i != std::string_view::npos; i = received.find('\n', i + 1)) {
    if (i + 1 > kMaxHeadBytes) break;
    if (i >= 2 && received[i - 1] == '\r' && received[i - 2] == '\n') {
      scan.scanned = i + 1;
      return scan.state = HeadState::complete;
    }
    if (++scan.lines > kMaxHeadLines) return scan.state = HeadState::too_large;
  }
  scan.scanned = received.size();
  if (received.size() > kMaxHeadBytes) return scan.state = HeadState::too_large;
  return HeadState::incomplete;
}

void for_each_header_line(std::string_view head, const HeaderLineFn& fn) {
  // Header lines only: the request line may hold anything.
  for (size_t start = head.find('\n'); start != std::string_view::npos && ++start < head.size();) {
    const size_t end = head.find('\n', start);
    const std::string_view line = head.substr(start, end == std::string_view::npos ? end : end + 1 - start);
    if (line == "\r\n") return;
    std::string_view field = line;
    if (field.ends_with('\n')) field.remove_suffix(1);
    if (field.ends_with('\r')) field.remove_suffix(1);
    if (const size_t colon = field.find(':'); colon != std::string_view::npos) {
      fn(line, field.substr(0, colon), field.substr(colon + 1));
    }
    start = end;
  }
}

bool library_reads_body(const httplib::Request& req) {
  return req.method != "GET" && req.method != "HEAD" && req.method != "OPTIONS";
}

size_t drop_range_fields(std::string& received, size_t head_size) {
  const std::string_view head(received.data(), std::min(head_size, received.size()));
  std::string kept;
  size_t copied = 0;  // of the head, up to here kept or dropped
  for_each_header_line(head, [&](std::string_view line, std::string_view name, std::string_view) {
    if (!ascii_iequals(trim_ws(name), "Range")) return;
    const size_t at = static_cast<size_t>(line.data() - head.data());
    kept.append(head.substr(copied, at - copied));
    copied = at + line.size();
  });
  if (copied == 0) return head.size();
  kept.append(head.substr(copied));
  const size_t size = kept.size();
  kept.append(received, head.size());
  received = std::move(kept);
  return size;
}

size_t ConnectionLimits::most_held() const {
  return max_connections + max_pending_heads + max_incoming + 2 * max_queued_heads;
}

ConnectionLimits fit_to_descriptors(ConnectionLimits limits, size_t descriptors) {
  const size_t held = limits.most_held();
  if (held <= descriptors) return limits;
  auto scaled = [&](size_t cap, size_t least) { return std::max(least, cap * descriptors / held); };
  limits.max_connections = scaled(limits.max_connections, 2);
  limits.reserved_connections = std::min(scaled(limits.reserved_connections, 1), limits.max_connections - 1);
  limits.max_pending_heads = scaled(limits.max_pending_heads, 1);
  limits.max_queued_heads = scaled(limits.max_queued_heads, 1);
  limits.max_incoming = scaled(limits.max_incoming, 1);
  return limits;
}

size_t descriptor_budget(const ConnectionLimits& limits) {
  if (limits.descriptors > 0) return limits.descriptors;
  const size_t soft = descriptor_limit();
  if (soft == 0) return limits.most_held();
  // A limit too small for the reserve still leaves the connections half of it.
  return soft > 2 * limits.descriptor_reserve ? soft - limits.descriptor_reserve : soft / 2;
}

// A connection between requests: the bytes of the next head read so far. One whose head was
// refused is drained until it closes or its linger ends.
struct PendingConnection {
  int fd = -1;
  std::string received;
  size_t served = 0;  // requests answered on it before
  bool operators = false;  // one of them was the operator's
  Clock::time_point deadline;
  HeadScan scan;
  bool draining = false;
  size_t dropped = 0;  // bytes drained
};

// The task queue the library hands every accepted connection to. Its own thread reads the
// heads of all connections at once; a connection whose head is complete goes to a serving
// thread, the operator's on the reserved ones as well.
class ConnectionFront final : public httplib::TaskQueue {
 public:
  ConnectionFront(GuardedServer& server, const ConnectionLimits& limits)
      : server_(server),
        limits_(limits),
        max_(std::max<size_t>(limits.max_connections, 1)),
        reserved_(std::min(limits.reserved_connections, max_ - 1)),
        head_too_large_(head_too_large_reply(server.reply_headers_)),
        pool_(std::make_unique<TaskPool>(max_, std::chrono::seconds(10))) {
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    server_.front_ = this;
    reader_ = std::thread([this] { read_heads(); });
  }
  ~ConnectionFront() override {
    shutdown();
    server_.front_ = nullptr;
    if (wake_fd_ >= 0) ::close(wake_fd_);
  }

  // The accept loop's call: it runs process_and_close_socket, which adds the socket here.
  void enqueue(std::function<void()> fn) override { fn(); }

  // Closes the connections waiting for a head or a thread and joins the serving threads.
  void shutdown() override {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      stopped_ = true;
    }
    room_.notify_all();
    wake();
    if (reader_.joinable()) reader_.join();
    std::deque<PendingConnection> queued;
    {
      std::lock_guard lock(mu_);
      for (auto* q : {&operator_queue_, &open_queue_}) {
        for (auto& c : *q) queued.push_back(std::move(c));
        q->clear();
      }
    }
    for (auto& c : queued) close_now(c.fd);
    pool_.reset();
  }

  // A connection waiting for its next request: new, or back from a served one.
  void add(int fd, std::string received, size_t served, bool operators) {
    PendingConnection c;
    c.fd = fd;
    c.received = std::move(received);
    c.served = served;
    c.operators = operators;
    c.deadline = Clock::now() + (c.received.empty() ? limits_.keep_alive : limits_.head_deadline);
    if (scan_head(c.received, c.scan) == HeadState::complete) {
      dispatch(std::move(c));
      return;
    }
    hand_to_reader(std::move(c));
  }

  // A connection whose answer closed it, to linger in the head reader.
  void add_lingering(int fd) {
    PendingConnection c;
    c.fd = fd;
    linger(c);
    hand_to_reader(std::move(c));
  }

 private:
  // While the head reader has not yet taken the connections handed to it before, this waits (new
  // connections then wait in the accept queue), so that no burst holds more than the limits allow.
  void hand_to_reader(PendingConnection c) {
    {
      std::unique_lock lock(mu_);
      room_.wait(lock, [&] { return stopped_ || closing_ || incoming_.size() < limits_.max_incoming; });
      if (!stopped_ && !closing_) {
        incoming_.push_back(std::move(c));
        c.fd = -1;
      }
    }
    if (c.fd >= 0) {
      close_now(c.fd);
      return;
    }
    wake();
  }

  void wake() {
    const uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }

  void read_heads() {
    std::vector<PendingConnection> pending;
    std::vector<pollfd> fds;
    const int stop_fd = server_.stop_fd_;
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (stopped_) break;
        if (!incoming_.empty()) room_.notify_all();
        for (auto& c : incoming_) {
          // Back from a served request with too much of the next head already.
          if (c.scan.state == HeadState::too_large) refuse_head(c);
          pending.push_back(std::move(c));
        }
        incoming_.clear();
      }
      // Past the limit the connections waiting longest make room, the operator's only once no
      // stranger's is left.
      if (pending.size() > limits_.max_pending_heads) {
        size_t drop = pending.size() - limits_.max_pending_heads;
        for (const bool operators : {false, true}) {
          for (auto& c : pending) {
            if (drop == 0) break;
            if (c.operators != operators) continue;
            close_now(c.fd);
            c.fd = -1;
            --drop;
          }
        }
        std::erase_if(pending, [](const PendingConnection& c) { return c.fd < 0; });
      }
      Clock::time_point next = Clock::now() + std::chrono::seconds(60);
      fds.clear();
      fds.push_back({wake_fd_, POLLIN, 0});
      fds.push_back({closing_ ? -1 : stop_fd, POLLIN, 0});
      for (const auto& c : pending) {
        fds.push_back({c.fd, POLLIN, 0});
        next = std::min(next, c.deadline);
      }
      if (::poll(fds.data(), fds.size(), remaining_ms(next)) < 0 && errno != EINTR) {
        // Out of memory for the moment: nothing is ready, the deadlines still hold.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (fds[0].revents & POLLIN) {
        uint64_t n;
        (void)!::read(wake_fd_, &n, sizeof n);
      }
      if (!closing_ && (fds[1].revents & POLLIN)) {
        std::lock_guard lock(mu_);
        closing_ = true;
        room_.notify_all();
        for (auto& c : pending) close_now(c.fd);
        pending.clear();
        for (auto* q : {&operator_queue_, &open_queue_}) {
          for (auto& c : *q) close_now(c.fd);
          q->clear();
        }
        continue;
      }
      const auto now = Clock::now();
      size_t kept = 0;
      for (size_t i = 0; i < pending.size(); ++i) {
        PendingConnection& c = pending[i];
        bool done = false;  // handed over or closed
        if (fds[i + 2].revents != 0) {
          // A head is read 8 KiB at a time, so it passes its limit by no more than that.
          const ssize_t n = ::recv(c.fd, chunk_.data(), c.draining ? chunk_.size() : 8192, MSG_DONTWAIT);
          if (n > 0 && c.draining) {
            c.dropped += static_cast<size_t>(n);
            if (c.dropped >= kLingerBytes) {
              close_now(c.fd);
              done = true;
            }
          } else if (n > 0) {
            if (c.received.empty()) c.deadline = now + limits_.head_deadline;
            c.received.append(chunk_.data(), static_cast<size_t>(n));
            const HeadState state = scan_head(c.received, c.scan);
            if (state == HeadState::complete) {
              dispatch(std::move(c));
              done = true;
            } else if (state == HeadState::too_large) {
              refuse_head(c);
            }
          } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            close_now(c.fd);
            done = true;
          }
        }
        if (!done && c.deadline <= now) {
          close_now(c.fd);
          done = true;
        }
        if (!done) {
          if (kept != i) pending[kept] = std::move(c);
          ++kept;
        }
      }
      pending.resize(kept);
    }
    for (auto& c : pending) close_now(c.fd);
  }

  // Answers a head past its limits with 431 and drains the connection for a moment before it is
  // closed; nothing of it is kept. The answer is small and goes out at once or not at all: the
  // head reader never waits on one client.
  void refuse_head(PendingConnection& c) {
    (void)!::send(c.fd, head_too_large_.data(), head_too_large_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    linger(c);
  }

  // Closes the sending side and lets the connection drain until it closes or its linger ends.
  static void linger(PendingConnection& c) {
    ::shutdown(c.fd, SHUT_WR);
    c.draining = true;
    std::string().swap(c.received);
    c.deadline = Clock::now() + kLinger;
  }

  // Gives the connection with a complete head a serving thread, or queues it for the next free one.
  void dispatch(PendingConnection c) {
    const std::string_view head(c.received);
    const bool by_operator = server_.operator_check_ && server_.operator_check_(head);
    c.operators = c.operators || by_operator;
    std::lock_guard lock(mu_);
    if (stopped_ || closing_) {
      close_now(c.fd);
      return;
    }
    if (busy_ + (by_operator ? 0 : reserved_) < max_) {
      start_locked(std::move(c));
      return;
    }
    auto& queue = by_operator ? operator_queue_ : open_queue_;
    if (queue.size() >= limits_.max_queued_heads) {
      // The longest waiting makes room, the operator's connections only once no stranger's is
      // left: a stranger arriving at a queue of theirs is turned away instead.
      auto drop = std::find_if(queue.begin(), queue.end(), [](const PendingConnection& q) { return !q.operators; });
      if (drop == queue.end() && !c.operators) {
        close_now(c.fd);
        return;
      }
      if (drop == queue.end()) drop = queue.begin();
      close_now(drop->fd);
      queue.erase(drop);
    }
    queue.push_back(std::move(c));
  }

  void start_locked(PendingConnection c) {
    ++busy_;
    pool_->spawn([this, c = std::move(c)]() mutable {
      switch (server_.serve(c.fd, c.received, c.scan.scanned, c.served, c.operators)) {
        case GuardedServer::Served::kept:
          add(c.fd, std::move(c.received), c.served + 1, c.operators);
          break;
        case GuardedServer::Served::lingering:
          add_lingering(c.fd);
          break;
        case GuardedServer::Served::closed:
          break;
      }
      finished();
    });
  }

  void finished() {
    std::lock_guard lock(mu_);
    --busy_;
    if (stopped_) return;
    while (!operator_queue_.empty() && busy_ < max_) {
      PendingConnection c = std::move(operator_queue_.front());
      operator_queue_.pop_front();
      start_locked(std::move(c));
    }
    while (!open_queue_.empty() && busy_ + reserved_ < max_) {
      PendingConnection c = std::move(open_queue_.front());
      open_queue_.pop_front();
      start_locked(std::move(c));
    }
  }

  GuardedServer& server_;
  const ConnectionLimits& limits_;
  const size_t max_;
  const size_t reserved_;
  const std::string head_too_large_;
  std::array<char, 64 * 1024> chunk_{};  // the head reader's own
  int wake_fd_ = -1;
  std::mutex mu_;
  std::condition_variable room_;  // the head reader has taken the connections added
  bool stopped_ = false;
  std::atomic<bool> closing_{false};  // the server closes its connections
  std::vector<PendingConnection> incoming_;
  size_t busy_ = 0;  // connections on a serving thread
  std::deque<PendingConnection> operator_queue_;
  std::deque<PendingConnection> open_queue_;
  std::unique_ptr<TaskPool> pool_;
  std::thread reader_;
};

GuardedServer::GuardedServer(ConnectionLimits limits)
    : limits_(fit_to_descriptors(limits, descriptor_budget(limits))) {
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  new_task_queue = [this] { return new ConnectionFront(*this, limits_); };
  // Every answer passes here before it is written.
  set_post_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    if (!t_connection) return;
    if (res.status >= 400 || has_unread_body(req)) t_connection->close = true;
    res.headers.erase("Accept-Ranges");  // the library offers them for HEAD; no answer here has parts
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

void GuardedServer::set_reply_headers(httplib::Headers headers) {
  reply_headers_ = headers;
  set_default_headers(std::move(headers));
}

void GuardedServer::close_connections() {
  if (stop_fd_ < 0) return;
  const uint64_t one = 1;
  (void)!::write(stop_fd_, &one, sizeof one);
}

bool GuardedServer::process_and_close_socket(socket_t sock) {
  // An answer goes out as its head and its body: with Nagle's delay the body would wait for the
  // client's delayed acknowledgement of the head, 40 ms on every request of a kept connection.
  const int one = 1;
  ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (front_) {
    front_->add(sock, {}, 0, false);
  } else {
    close_now(sock);
  }
  return true;
}

GuardedServer::Served GuardedServer::serve(int fd, std::string& received, size_t head_size, size_t served,
                                           bool operators) {
  drop_range_fields(received, head_size);
  ConnectionStream stream(fd, stop_fd_, limits_, std::move(received));
  ConnectionState state;
  t_connection = &state;
  stream.start_request();
  // The operator's connection is never closed for the number of requests it has carried, so the
  // page's commands keep the connections it has instead of queueing for new ones behind a flood.
  const bool last = !operators && served + 1 >= std::max<size_t>(keep_alive_max_count_, 1);
  bool client_closes = false;
  // Without the client's accepted encodings the library sends every reply as it is.
  const bool ok = process_request(stream, last, client_closes,
                                  [](httplib::Request& req) { req.headers.erase("Accept-Encoding"); });
  t_connection = nullptr;
  if (state.close) return Served::lingering;
  if (!ok || client_closes || last) {
    close_now(fd);
    return Served::closed;
  }
  received = stream.unread();
  return Served::kept;
}

}  // namespace pelmar
