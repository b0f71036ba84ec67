// The HTTP server under pelmar-cli's bridge: cpp-httplib's parsing and routing with our own
// handling of connections.
// - One thread reads the heads of all requests: a connection gets a serving thread only once a
//   whole request head has arrived, so clients that send slowly hold no thread. A head must
//   arrive within a short deadline from its first byte; a client dripping bytes is cut off then.
// - Part of the serving threads is kept for requests that carry the operator's secret (the
//   server's `operator_check` tells them apart by their head), so strangers that fill the rest
//   cannot hold up the operator's commands. Requests beyond the threads wait, the operator's first.
// - A request's body must arrive within a deadline too; between requests an idle connection
//   waits in the head reader, not on a thread.
// - A connection whose response refused the request (any status from 400 on) or left part of
//   it unread is closed, so bytes sent after a refused head never run as a request of their own.
// - Replies go out uncompressed: on loopback compressing costs far more time than it saves.
// - The accept queue is deeper than the library's 5, which overflows in a burst of connections
//   and makes the kernel drop them for a second or more.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <httplib.h>

namespace pelmar {

struct ConnectionLimits {
  std::chrono::milliseconds head_deadline{std::chrono::milliseconds(1500)};  // a head, from its first byte
  std::chrono::milliseconds request_deadline{std::chrono::seconds(10)};      // the rest of a request (its body)
  std::chrono::milliseconds keep_alive{std::chrono::seconds(5)};             // idle wait for the next request
  std::chrono::milliseconds write_timeout{std::chrono::seconds(5)};          // each wait to send more
  size_t max_connections = 256;        // served at once; more wait
  size_t reserved_connections = 128;   // of those, kept for requests that pass the operator check
  size_t max_pending_heads = 512;      // connections waiting for a head; past it the oldest is closed
  int listen_backlog = 512;
};

class ConnectionFront;

class GuardedServer : public httplib::Server {
 public:
  explicit GuardedServer(ConnectionLimits limits = {});
  ~GuardedServer() override;
  GuardedServer(const GuardedServer&) = delete;
  GuardedServer& operator=(const GuardedServer&) = delete;

  // Tells from a request's head (request line and headers, as received) whether it comes from
  // the operator; such requests may use the reserved threads and go first. Set before listening.
  void set_operator_check(std::function<bool(std::string_view head)> check) { operator_check_ = std::move(check); }
  // Deepens the accept queue of the bound socket; call after binding.
  bool deepen_backlog();
  // Makes every connection stop waiting and close; the one answering a request finishes its
  // answer first. Call before stop(), which waits for the connections to end.
  void close_connections();

 private:
  friend class ConnectionFront;
  bool process_and_close_socket(socket_t sock) override;
  // Serves the request whose head (and perhaps more) has been received, on a serving thread.
  // True: the connection stays open for another request, `received` then holds what the client
  // sent beyond this one; false: it has been closed.
  bool serve(int fd, std::string& received, size_t served);

  const ConnectionLimits limits_;
  std::function<bool(std::string_view)> operator_check_;
  int stop_fd_ = -1;  // an eventfd that turns readable when the connections must close
  ConnectionFront* front_ = nullptr;  // while listening
};

// Whether a request head is complete: it holds the empty line that ends the headers, as the
// library reads them.
bool head_complete(std::string_view received);

}  // namespace pelmar
