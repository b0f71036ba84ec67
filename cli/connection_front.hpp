// The connection front of pelmar-cli's HTTP server: the task queue the library hands every
// accepted connection to. One thread reads the heads of all connections at once; a connection
// gets a serving thread only once a whole request head has arrived, the operator's first. Its
// bounds, all in ConnectionLimits unless named here:
// - a head past kMaxHeadBytes (64 KiB) or kMaxHeadLines (the request line and 100 header lines)
//   is answered 431 by the head reader and never parsed or kept; it is read 8 KiB at a time, so
//   it passes its limit by no more than that;
// - a head must arrive within head_deadline from its first byte; an idle connection waits for
//   its next head keep_alive long, in the head reader, not on a thread;
// - connections waiting for a head: max_pending_heads, past it the oldest stranger's is closed,
//   the operator's only once no stranger's is left;
// - complete heads waiting for a thread: max_queued_heads for each class, with the same rule;
// - connections accepted but not yet taken by the head reader: max_incoming, past it accepting
//   waits and new connections wait in the kernel's queue (listen_backlog deep);
// - serving threads: max_connections, of which reserved_connections only for the operator;
// - all of these together fit within the descriptors the process may spend on them
//   (descriptor_budget: the soft limit less descriptor_reserve), scaled down when they do not;
// - a connection whose answer closed it is drained for kLinger (1 s) and at most kLingerBytes
//   (2 MiB) before it is closed.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <httplib.h>

namespace pelmar {

class GuardedServer;
class TaskPool;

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

// A connection between requests: the bytes of the next head read so far. One whose head was
// refused is drained until it closes or its linger ends.
struct PendingConnection {
  int fd = -1;
  std::string received;
  size_t served = 0;  // requests answered on it before
  bool operators = false;  // one of them was the operator's
  std::chrono::steady_clock::time_point deadline;
  HeadScan scan;
  bool draining = false;
  size_t dropped = 0;  // bytes drained
};

// The task queue the library hands every accepted connection to. Its own thread reads the
// heads of all connections at once; a connection whose head is complete goes to a serving
// thread, the operator's on the reserved ones as well.
class ConnectionFront final : public httplib::TaskQueue {
 public:
  ConnectionFront(GuardedServer& server, const ConnectionLimits& limits);
  ~ConnectionFront() override;

  // The accept loop's call: it runs process_and_close_socket, which adds the socket here.
  void enqueue(std::function<void()> fn) override { fn(); }

  // Closes the connections waiting for a head or a thread and joins the serving threads.
  void shutdown() override;

  // A connection waiting for its next request: new, or back from a served one.
  void add(int fd, std::string received, size_t served, bool operators);

  // A connection whose answer closed it, to linger in the head reader.
  void add_lingering(int fd);

 private:
  // While the head reader has not yet taken the connections handed to it before, this waits (new
  // connections then wait in the accept queue), so that no burst holds more than the limits allow.
  void hand_to_reader(PendingConnection c);

  void wake();

  void read_heads();

  // Answers a head past its limits with 431 and drains the connection for a moment before it is
  // closed; nothing of it is kept. The answer is small and goes out at once or not at all: the
  // head reader never waits on one client.
  void refuse_head(PendingConnection& c);

  // Closes the sending side and lets the connection drain until it closes or its linger ends.
  static void linger(PendingConnection& c);

  // Gives the connection with a complete head a serving thread, or queues it for the next free one.
  void dispatch(PendingConnection c);

  void start_locked(PendingConnection c);

  void finished();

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

}  // namespace pelmar
