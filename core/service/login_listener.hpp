// The loopback listener of one login attempt, and the reading of the callback's address.
// Plain sockets: bound with SO_REUSEADDR only, on 127.0.0.1 and, where the system has an IPv6
// loopback, on [::1] too (the redirect names "localhost", which a browser may try as ::1
// first: nobody else may hold that port there). Several connections are served side by side,
// each with a read time-out and a size cap, so an idle or stalled local client never holds up
// the cancel, the deadline or the browser's own request. Each byte read is looked at once for
// the end of a head, when it comes and on its own connection: a client dripping a head that
// never ends costs no more than reading it.
//
// Any local process can open connections to the port as fast as it can while a login waits;
// the browser's callback must still be answered. So:
// - The kernel hands over a connection only once its first bytes have come (TCP_DEFER_ACCEPT,
//   for as long as the read time-out): a connection that sends nothing takes no slot here, and
//   a browser whose request comes a moment after its connection (a busy machine) is not taken
//   for an idle one. The kernel holds such connections in its queue of half-open ones, bounded
//   by the system; past that, or once the wait is over, it hands them over all the same, and the
//   rules below apply.
// - A connection is read as soon as it is accepted: the browser's request is usually there
//   already, and a whole request is never what gives way.
// - At the cap of connections, the oldest one without a whole request gives way, once what the
//   kernel holds for it has been read; a request that has arrived is kept. By age rather than by
//   the bytes sent: a connection just accepted has sent nothing yet and may be the browser's,
//   whose request is on its way; by bytes, a flood of unfinished heads would make it the first
//   to go, where by age it has as long as the next connections take to fill the cap.
// - One that has sent part of a head gives way before one that has sent nothing. The kernel can
//   hand over a connection before its first bytes (under SYN cookies, or once the deferral is
//   over): when the browser's first bytes were dropped at a full queue, its system sends them
//   again later, and until then its connection must outlast a flood of unfinished heads.
// - When every slot holds a whole request, nothing more is accepted until they are taken: the
//   newcomers wait in the kernel's queue.
// - That queue is as deep as the system allows (SOMAXCONN), so that a burst of connections does
//   not drop the browser's attempt (a dropped one is tried again only a second later).
// - A turn accepts at most the cap's number of connections, so that under a flood whole
//   requests are still taken between turns.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/result.hpp"

namespace pelmar {

class LoginListener {
 public:
  struct Request {
    std::string method;
    std::string target;  // path and query as sent
    int fd = -1;
  };

  // Binds 127.0.0.1:`port` and [::1]:`port` (0 picks a port free on both). Fails with the
  // system's text when either is taken; a system without an IPv6 loopback gets 127.0.0.1 alone.
  static Result<std::unique_ptr<LoginListener>> bind(uint16_t port);
  // Whether the listener also took [::1].
  bool on_ipv6() const { return fds_.size() > 1; }
  ~LoginListener();
  LoginListener(const LoginListener&) = delete;
  LoginListener& operator=(const LoginListener&) = delete;

  uint16_t port() const { return port_; }

  // Waits at most `wait` for one complete request. None when none came; an error when the
  // listening socket failed.
  Result<std::optional<Request>> next(std::chrono::milliseconds wait);
  // Answers and closes the request's connection; a failed write is ignored.
  void answer(Request& request, int status, const std::string& contentType, const std::string& body);

  static constexpr size_t kMaxRequestBytes = 16 * 1024;
  static constexpr std::chrono::milliseconds kReadTimeout{10000};
  static constexpr size_t kMaxConnections = 16;

 private:
  struct Conn {
    int fd = -1;
    std::string buf;
    std::chrono::steady_clock::time_point started;
    size_t head = 0;  // where the head ends in `buf`, once it has
    size_t need = 0;  // with the head: the bytes of the whole request, its body included
  };
  LoginListener(std::vector<int> fds, uint16_t port) : fds_(std::move(fds)), port_(port) {}
  static bool complete(const Conn& c) { return c.head && c.buf.size() >= c.need; }
  void accept_some(int listening);
  std::optional<size_t> victim();
  bool read_conn(size_t index);
  void close_conn(size_t index);
  void add_bytes(Conn& c, const char* bytes, size_t n);
  std::optional<Request> take_complete();

  std::vector<int> fds_;  // listening: 127.0.0.1, then [::1] when there is one
  uint16_t port_ = 0;
  std::vector<Conn> conns_;
};

// A request target read as "http://localhost{}": its path (dot segments resolved) and its
// query, or none when it does not parse as an address.
struct CallbackTarget {
  std::string path;
  std::optional<std::string> query;
};
std::optional<CallbackTarget> parse_callback_target(const std::string& target);

}  // namespace pelmar
