// The stream the HTTP library reads one connection's requests through, and the socket waits the
// server's parts share. Its bounds, from the server's ConnectionLimits:
// - a request's reading ends at its deadline (request_deadline, from the moment its head was
//   handed over), also while bytes keep coming and also when they already wait in the socket;
// - a request reads at most max_request_bytes from the socket beyond its head (its body with the
//   body's framing), however the library frames the body;
// - each wait to send more of an answer lasts at most write_timeout, and a send never waits
//   inside the kernel (the library's own send time-out on the socket never comes into play);
// - closing the server's connections (its stop descriptor) ends every wait to read at once, and
//   leaves the answer being sent write_timeout in all from that moment, however its client reads.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include <httplib.h>

#include "cli/connection_limits.hpp"

namespace pelmar {

using SteadyClock = std::chrono::steady_clock;

// Milliseconds until `until` for poll(): 0 once it has passed.
int remaining_ms(SteadyClock::time_point until);

// Waits until the socket has the events or the time is up; false also when `stop_fd` (when not
// -1) turns readable, as it does when the server closes its connections.
bool wait_socket(int fd, short events, int stop_fd, SteadyClock::time_point until);

// Shuts the socket down both ways and closes it.
void close_now(int fd);

// A connection's socket as the library reads and writes it, starting with the bytes the head
// reader already took. Reading stops at the request's deadline, also while bytes keep coming,
// and once the request has sent as much as one may, so no client can keep a request open or
// feed the library without end.
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(int fd, int stop_fd, const ConnectionLimits& limits, std::string received);

  // Starts the deadline and the allowance of the request whose head comes first in the stream.
  void start_request();
  // What the client sent beyond the request just served.
  std::string unread() const { return buf_.substr(off_); }

  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override { return fd_; }

 private:
  // Whether more may be read for this request and has come before its deadline. Bytes already
  // waiting do not count once the deadline has passed.
  bool may_read() const;

  const int fd_;
  const int stop_fd_;
  const ConnectionLimits& limits_;
  mutable std::optional<SteadyClock::time_point> stopping_since_;  // when the stop was seen
  SteadyClock::time_point deadline_ = SteadyClock::now();
  size_t allowance_ = 0;  // bytes this request may still read from the socket
  std::string buf_;
  size_t off_ = 0;
};

}  // namespace pelmar
