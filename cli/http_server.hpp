// The HTTP server under pelmar-cli's bridge: cpp-httplib's parsing and routing with our own
// handling of connections.
// - Each connection is served by a thread of its own (up to a cap), so a client that sends its
//   request slowly, or waits in a long poll, holds only its own connection and never the thread
//   another request needs.
// - A request must arrive whole (head and body) within a deadline; a client dripping bytes is
//   cut off at the deadline, however short its pauses.
// - A connection whose response refused the request (any status from 400 on) or left part of
//   it unread is closed, so bytes sent after a refused head never run as a request of their own.
// - The accept queue is deeper than the library's 5, which overflows in a burst of connections
//   and makes the kernel drop them for a second or more.
#pragma once

#include <chrono>
#include <cstddef>

#include <httplib.h>

namespace pelmar {

struct ConnectionLimits {
  std::chrono::milliseconds request_deadline{std::chrono::seconds(10)};  // head and body of one request
  std::chrono::milliseconds keep_alive{std::chrono::seconds(5)};         // idle wait for the next request
  std::chrono::milliseconds write_timeout{std::chrono::seconds(5)};      // each wait to send more
  size_t max_connections = 256;                                         // served at once; more wait
  int listen_backlog = 512;
};

class GuardedServer : public httplib::Server {
 public:
  explicit GuardedServer(ConnectionLimits limits = {});
  ~GuardedServer() override;
  GuardedServer(const GuardedServer&) = delete;
  GuardedServer& operator=(const GuardedServer&) = delete;

  // Deepens the accept queue of the bound socket; call after binding.
  bool deepen_backlog();
  // Makes every connection stop waiting and close; the one answering a request finishes its
  // answer first. Call before stop(), which waits for the connections to end.
  void close_connections();

 private:
  bool process_and_close_socket(socket_t sock) override;

  const ConnectionLimits limits_;
  int stop_fd_ = -1;  // an eventfd that turns readable when the connections must close
};

}  // namespace pelmar
