// The HTTP server under pelmar-cli's bridge: cpp-httplib's parsing and routing with our own
// handling of connections.
// - One thread reads the heads of all requests: a connection gets a serving thread only once a
//   whole request head has arrived, so clients that send slowly hold no thread. A head must
//   arrive within a short deadline from its first byte; a client dripping bytes is cut off then.
// - A head has a hard size: past 64 KiB or 100 header lines it is answered 431 by the head reader
//   and the connection closed, so no head larger than that is ever parsed or kept.
// - Part of the serving threads is kept for requests that carry the operator's secret (the
//   server's `operator_check` tells them apart by their head), so strangers that fill the rest
//   cannot hold up the operator's commands. Requests beyond the threads wait, the operator's first.
// - A request's body must arrive within a deadline too, and no more than a set number of bytes
//   is read for one request: a client that never pauses is cut all the same. Between requests
//   an idle connection waits in the head reader, not on a thread.
// - The connections held at once (waiting for a head, queued, served) fit within a share of the
//   process's descriptor limit, so a flood of them leaves the stores and the log room to save.
// - A connection whose response refused the request (any status from 400 on) or left part of
//   it unread is closed, so bytes sent after a refused head never run as a request of their own.
//   What the client still sends is drained for a moment first, by the head reader, not a thread.
// - A connection that has carried a request of the operator's is theirs: it serves any number of
//   requests, and when connections waiting for a head or a thread must make room it goes last.
// - No request gets part of an answer: Range fields never reach the library, which would build
//   one copy of the answer for each range a head names (thousands fit in one).
// - Replies go out uncompressed: on loopback compressing costs far more time than it saves.
// - The accept queue is deeper than the library's 5, which overflows in a burst of connections
//   and makes the kernel drop them for a second or more.
//
// Its parts, one file each: the connection front (cli/connection_front.hpp: the head reader, the
// queues, who is dropped first), the stream a request is read through (cli/request_stream.hpp)
// and what the library is kept from doing for a request (cli/request_shaping.hpp).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include <httplib.h>

#include "cli/connection_front.hpp"
#include "cli/request_shaping.hpp"

namespace pelmar {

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
  // Headers every reply carries, the head reader's own refusals included. Set before listening.
  void set_reply_headers(httplib::Headers headers);
  // The limits in force: those given, fitted to the descriptors the process has.
  const ConnectionLimits& limits() const { return limits_; }

 private:
  friend class ConnectionFront;
  bool process_and_close_socket(socket_t sock) override;
  // Serves the request whose head (and perhaps more) has been received, on a serving thread.
  // kept: the connection stays open for another request, `received` then holds what the client
  // sent beyond this one; lingering: the answer closes it, once the client has had time to read
  // it; closed: it has been closed.
  enum class Served { kept, lingering, closed };
  // The head takes the first head_size bytes of `received`; `served` requests were answered on
  // the connection before, and `operators` tells whether one of them, or this, was the operator's.
  Served serve(int fd, std::string& received, size_t head_size, size_t served, bool operators);

  const ConnectionLimits limits_;
  std::function<bool(std::string_view)> operator_check_;
  httplib::Headers reply_headers_;
  int stop_fd_ = -1;  // an eventfd that turns readable when the connections must close
  ConnectionFront* front_ = nullptr;  // while listening
};

}  // namespace pelmar
