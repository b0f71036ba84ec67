#include "cli/http_server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "cli/request_stream.hpp"

namespace pelmar {

namespace {

// What the connection loop and the handlers of one request share on the serving thread.
struct ConnectionState {
  bool close = false;
};
thread_local ConnectionState* t_connection = nullptr;

}  // namespace

GuardedServer::GuardedServer(ConnectionLimits limits)
    : limits_(fit_to_descriptors(limits, descriptor_budget(limits))) {
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  new_task_queue = [this] { return new ConnectionFront(*this, limits_); };
  // Every answer passes here before it is written.
  set_post_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    if (!t_connection) return;
    if (res.status >= 400 || has_unread_body(req)) t_connection->close = true;
    res.headers.erase("Accept-Ranges");  // the library offers them for HEAD; no answer here has parts
    if (t_connection->close) {
      res.headers.erase("Keep-Alive");
      if (!res.has_header("Connection")) res.set_header("Connection", "close");
    }
  });
}

GuardedServer::~GuardedServer() {
  if (stop_fd_ >= 0) ::close(stop_fd_);
}

bool GuardedServer::deepen_backlog() {
  const socket_t sock = svr_sock_;
  if (sock == INVALID_SOCKET) return false;
  // Listening again on a listening socket only changes the length of its queue.
  return ::listen(sock, limits_.listen_backlog) == 0;
}

void GuardedServer::set_reply_headers(httplib::Headers headers) {
  reply_headers_ = headers;
  set_default_headers(std::move(headers));
}

void GuardedServer::close_connections() {
  if (stop_fd_ < 0) return;
  const uint64_t one = 1;
  (void)!::write(stop_fd_, &one, sizeof one);
}

bool GuardedServer::process_and_close_socket(socket_t sock) {
  // An answer goes out as its head and its body: with Nagle's delay the body would wait for the
  // client's delayed acknowledgement of the head, 40 ms on every request of a kept connection.
  const int one = 1;
  ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (front_) {
    front_->add(sock, {}, 0, false);
  } else {
    close_now(sock);
  }
  return true;
}

GuardedServer::Served GuardedServer::serve(int fd, std::string& received, size_t head_size, size_t served,
                                           bool operators) {
  drop_range_fields(received, head_size);
  ConnectionStream stream(fd, stop_fd_, limits_, std::move(received));
  ConnectionState state;
  t_connection = &state;
  stream.start_request();
  // The operator's connection is never closed for the number of requests it has carried, so the
  // page's commands keep the connections it has instead of queueing for new ones behind a flood.
  const bool last = !operators && served + 1 >= std::max<size_t>(keep_alive_max_count_, 1);
  bool client_closes = false;
  // Without the client's accepted encodings the library sends every reply as it is.
  const bool ok = process_request(stream, last, client_closes,
                                  [](httplib::Request& req) { req.headers.erase("Accept-Encoding"); });
  t_connection = nullptr;
  if (state.close) return Served::lingering;
  if (!ok || client_closes || last) {
    close_now(fd);
    return Served::closed;
  }
  received = stream.unread();
  return Served::kept;
}

}  // namespace pelmar
