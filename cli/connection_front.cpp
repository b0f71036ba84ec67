#include "cli/connection_front.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "app/runtime.hpp"
#include "cli/request_stream.hpp"

namespace pelmar {

namespace {

using Clock = std::chrono::steady_clock;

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

ConnectionFront::ConnectionFront(FrontHooks hooks, const ConnectionLimits& limits)
    : hooks_(std::move(hooks)),
      limits_(limits),
      max_(std::max<size_t>(limits.max_connections, 1)),
      reserved_(std::min(limits.reserved_connections, max_ - 1)),
      head_too_large_(head_too_large_reply(hooks_.reply_headers)),
      pool_(std::make_unique<TaskPool>(max_, std::chrono::seconds(10))) {
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  reader_ = std::thread([this] { read_heads(); });
}

ConnectionFront::~ConnectionFront() {
  shutdown();
  if (wake_fd_ >= 0) ::close(wake_fd_);
  if (hooks_.ended) hooks_.ended();
}

void ConnectionFront::shutdown() {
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

void ConnectionFront::add(int fd, std::string received, size_t served, bool operators) {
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

void ConnectionFront::add_lingering(int fd) {
  PendingConnection c;
  c.fd = fd;
  linger(c);
  hand_to_reader(std::move(c));
}

void ConnectionFront::hand_to_reader(PendingConnection c) {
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

void ConnectionFront::wake() {
  const uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
}

void ConnectionFront::read_heads() {
  std::vector<PendingConnection> pending;
  std::vector<pollfd> fds;
  const int stop_fd = hooks_.stop_fd;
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

void ConnectionFront::refuse_head(PendingConnection& c) {
  (void)!::send(c.fd, head_too_large_.data(), head_too_large_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  linger(c);
}

void ConnectionFront::linger(PendingConnection& c) {
  ::shutdown(c.fd, SHUT_WR);
  c.draining = true;
  std::string().swap(c.received);
  c.deadline = Clock::now() + kLinger;
}

void ConnectionFront::dispatch(PendingConnection c) {
  const std::string_view head(c.received);
  const bool by_operator = hooks_.operator_check && hooks_.operator_check(head);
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

void ConnectionFront::start_locked(PendingConnection c) {
  ++busy_;
  pool_->spawn([this, c = std::move(c)]() mutable {
    Served served = Served::closed;
    try {
      served = hooks_.serve(c.fd, c.received, c.scan.scanned, c.served, c.operators);
    } catch (...) {
      // Nothing more can be made of the connection (out of memory, most likely): it is closed,
      // and its place given back below, so one failed request costs no descriptor and no thread.
      close_now(c.fd);
    }
    switch (served) {
      case Served::kept:
        add(c.fd, std::move(c.received), c.served + 1, c.operators);
        break;
      case Served::lingering:
        add_lingering(c.fd);
        break;
      case Served::closed:
        break;
    }
    finished();
  });
}

void ConnectionFront::finished() {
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

}  // namespace pelmar
