// The connection front of pelmar-cli's HTTP server: the task queue the library hands every
// accepted connection to. One thread reads the heads of all connections at once; a connection
// gets a serving thread only once a whole request head has arrived, the operator's first. Its
// bounds, all in ConnectionLimits (cli/connection_limits.hpp) unless named here:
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
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <httplib.h>

#include "cli/connection_limits.hpp"

namespace pelmar {

class TaskPool;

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

// What became of a connection once one request on it was served: kept open for another request
// (`received` then holds what the client sent beyond this one), lingering (the answer closes it,
// once the client has had time to read it) or closed.
enum class Served { kept, lingering, closed };

// What the front asks of the server it feeds, set once when the server starts listening.
struct FrontHooks {
  // Serves the request whose head takes the first head_size bytes of `received`, on a serving
  // thread: `served` requests were answered on the connection before, and `operators` tells
  // whether one of them was the operator's. When it throws, the connection is still open and the
  // front closes it; its serving place is given back whatever it does.
  std::function<Served(int fd, std::string& received, size_t head_size, size_t served, bool operators)> serve;
  // Tells from a complete head whether it comes from the operator; none: nobody is.
  std::function<bool(std::string_view head)> operator_check;
  // Headers every reply carries, the front's own 431 included.
  httplib::Headers reply_headers;
  // Turns readable when the server closes its connections.
  int stop_fd = -1;
  // Called as the front's last act, once every connection it held is closed.
  std::function<void()> ended;
};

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
  ConnectionFront(FrontHooks hooks, const ConnectionLimits& limits);
  ~ConnectionFront() override;

  // The accept loop's call: it runs the library's process_and_close_socket, which adds the
  // socket here.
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

  const FrontHooks hooks_;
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
