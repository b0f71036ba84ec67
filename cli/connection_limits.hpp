// The limits pelmar-cli's HTTP server holds its connections and requests to, in one place: the
// connection front (cli/connection_front.hpp) keeps the caps on connections and heads, the
// request stream (cli/request_stream.hpp) the deadlines and sizes of one request. Each figure
// below is the default the program runs with.
#pragma once

#include <chrono>
#include <cstddef>

namespace pelmar {

// A request head larger than either is refused with 431 before any of it is parsed.
inline constexpr size_t kMaxHeadBytes = 64 * 1024;
inline constexpr size_t kMaxHeadLines = 101;  // the request line and 100 header lines

struct ConnectionLimits {
  std::chrono::milliseconds head_deadline{std::chrono::milliseconds(1500)};  // a head, from its first byte
  std::chrono::milliseconds request_deadline{std::chrono::seconds(10)};      // the rest of a request (its body)
  std::chrono::milliseconds keep_alive{std::chrono::seconds(5)};             // idle wait for the next request
  // Each wait to send more of an answer; also all the time an answer in progress has once the
  // server stops, so no client reading it slowly, or not at all, holds up the stop for longer.
  std::chrono::milliseconds write_timeout{std::chrono::seconds(5)};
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

}  // namespace pelmar
