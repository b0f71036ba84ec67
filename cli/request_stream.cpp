#include "cli/request_stream.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace pelmar {

namespace {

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

}  // namespace

int remaining_ms(SteadyClock::time_point until) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - SteadyClock::now()).count();
  if (left <= 0) return 0;
  return static_cast<int>(std::min<long long>(left, 1 << 30));
}

bool wait_socket(int fd, short events, int stop_fd, SteadyClock::time_point until) {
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

void close_now(int fd) {
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

ConnectionStream::ConnectionStream(int fd, int stop_fd, const ConnectionLimits& limits, std::string received)
    : fd_(fd), stop_fd_(stop_fd), limits_(limits), buf_(std::move(received)) {}

void ConnectionStream::start_request() {
  deadline_ = SteadyClock::now() + limits_.request_deadline;
  allowance_ = limits_.max_request_bytes;
}

bool ConnectionStream::is_readable() const { return off_ < buf_.size() || may_read(); }

bool ConnectionStream::is_writable() const {
  // The answer in progress is finished when the server stops, but a client that reads it slowly
  // must not hold the stop: from the moment it is seen, what is left has one write_timeout.
  SteadyClock::time_point until = SteadyClock::now() + limits_.write_timeout;
  for (;;) {
    if (stopping_since_) until = std::min(until, *stopping_since_ + limits_.write_timeout);
    pollfd p[2] = {{fd_, POLLOUT, 0}, {stopping_since_ ? -1 : stop_fd_, POLLIN, 0}};
    const int n = ::poll(p, 2, remaining_ms(until));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    if (p[0].revents != 0) return true;  // room, or hung up / failed: the send says which
    stopping_since_ = SteadyClock::now();
  }
}

ssize_t ConnectionStream::read(char* ptr, size_t size) {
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

ssize_t ConnectionStream::write(const char* ptr, size_t size) {
  // What fits goes at once and the library calls again for the rest: a blocking send would wait
  // in the kernel, past the waits above, for as long as the library's send time-out.
  for (;;) {
    if (!is_writable()) return -1;
    const ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) return n;
  }
}

void ConnectionStream::get_remote_ip_and_port(std::string& ip, int& port) const { address_of(fd_, true, ip, port); }

void ConnectionStream::get_local_ip_and_port(std::string& ip, int& port) const { address_of(fd_, false, ip, port); }

bool ConnectionStream::may_read() const {
  return allowance_ > 0 && SteadyClock::now() < deadline_ && wait_socket(fd_, POLLIN, stop_fd_, deadline_);
}

}  // namespace pelmar
