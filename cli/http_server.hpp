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
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <httplib.h>

namespace pelmar {

// A request head larger than either is refused with 431 before any of it is parsed.
inline constexpr size_t kMaxHeadBytes = 64 * 1024;
inline constexpr size_t kMaxHeadLines = 101;  // the request line and 100 header lines

struct ConnectionLimits {
  std::chrono::milliseconds head_deadline{std::chrono::milliseconds(1500)};  // a head, from its first byte
  std::chrono::milliseconds request_deadline{std::chrono::seconds(10)};      // the rest of a request (its body)
  std::chrono::milliseconds keep_alive{std::chrono::seconds(5)};             // idle wait for the next request
  std::chrono::milliseconds write_timeout{std::chrono::seconds(5)};          // each wait to send more
  // Read from the socket for one request beyond its head: its body with the body's framing.
  size_t max_request_bytes = 2u << 20;
  size_t max_connections = 256;        // served at once; more wait
  size_t reserved_connections = 128;   // of those, kept for requests that pass the operator check
  size_t max_pending_heads = 512;      // connections waiting for a head; past it the oldest is closed
  size_t max_queued_heads = 512;       // complete heads waiting for a thread, per class; past it the oldest is closed
  size_t max_incoming = 64;            // accepted but not yet taken by the head reader; past it accepting waits
  // Descriptors the connections may hold together; 0: the process's soft limit less the reserve.
  size_t descriptors = 0;
  size_t descriptor_reserve = 256;  // left to the rest of the program: stores, log, port, service
  int listen_backlog = 512;

  // The most connections these limits let the server hold at once.
  size_t most_held() const;
};

// The limits with every connection cap scaled down by the same factor, so that together they
// fit within `descriptors`; limits that fit already are returned as they are.
ConnectionLimits fit_to_descriptors(ConnectionLimits limits, size_t descriptors);

// The descriptors the connections may hold in this process: the limits' own figure, or the
// soft descriptor limit less the reserve.
size_t descriptor_budget(const ConnectionLimits& limits);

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

// How far the head of a request has come, read in one pass as its bytes arrive.
enum class HeadState { incomplete, complete, too_large };
struct HeadScan {
  size_t scanned = 0;  // bytes looked at so far
  size_t lines = 0;    // lines ended before the head's end
  HeadState state = HeadState::incomplete;
};
// Looks at what arrived since the last call: complete once the empty line that ends the headers
// has come within the limits on a head, too large once either limit is passed before it.
HeadState scan_head(std::string_view received, HeadScan& scan);

// Calls fn(line, name, value) for each header line of a request head, up to the empty line that
// ends it: `line` whole with its line end, `name` what stands before its first colon and `value`
// what follows it, both as they are. Lines without a colon are passed over, as the library
// passes them over.
using HeaderLineFn = std::function<void(std::string_view line, std::string_view name, std::string_view value)>;
void for_each_header_line(std::string_view head, const HeaderLineFn& fn);

// Whether the library reads a request's body: for every method but GET, HEAD and OPTIONS.
bool library_reads_body(const httplib::Request& req);

// Removes the header lines named Range (in any case, with blanks before the colon) from the head
// that takes the first head_size bytes of `received`; returns the head's new size.
size_t drop_range_fields(std::string& received, size_t head_size);

}  // namespace pelmar
