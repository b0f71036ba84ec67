#include "cli/http_server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <exception>

#include "cli/request_stream.hpp"

namespace pelmar {

namespace {

// What the connection loop and the handlers of one request share on the serving thread.
struct ConnectionState {
  bool close = false;
  bool asks_close = false;       // the request asked for the connection to be closed
  std::string path;              // the request's decoded path
  const Route* route = nullptr;  // the route that takes it
};
thread_local ConnectionState* t_connection = nullptr;

// What the library's request holds in place of the path: the name of the library's own route
// for a routed request, nothing for one no route takes. The library matches the path against a
// regular expression for each of its routes, and the standard library's engine recurses once
// per character matched: it never sees a request's path, only these.
constexpr const char* kRouteName = "/route";
constexpr const char* kReadingRouteName = "/route-reading";

// The answer to a path past kMaxPathBytes, before anything looks at it.
void refuse_long_path(httplib::Response& res) {
  res.status = 414;
  res.set_header("Cache-Control", "no-store");
  res.set_content(R"({"error":"The request's path is too long."})", "application/json");
}

}  // namespace

GuardedServer::GuardedServer(ConnectionLimits limits)
    : limits_(fit_to_descriptors(limits, descriptor_budget(limits))) {
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // The listening loop makes its task queue when it starts and deletes it when it ends.
  new_task_queue = [this] {
    FrontHooks hooks;
    hooks.serve = [this](int fd, std::string& received, size_t head_size, size_t served, bool operators) {
      return serve(fd, received, head_size, served, operators);
    };
    hooks.operator_check = operator_check_;
    hooks.reply_headers = reply_headers_;
    hooks.stop_fd = stop_fd_;
    hooks.ended = [this] { front_ = nullptr; };
    front_ = new ConnectionFront(std::move(hooks), limits_);
    return front_;
  };
  // A handler's failure is answered here, not by the library, which would send its text.
  httplib::Server::set_exception_handler(
      [this](const httplib::Request& req, httplib::Response& res, std::exception_ptr failure) {
        answer_failure(req, res, std::move(failure));
      });
  // The only checks between a parsed head and the body's reading or the invitation to send it.
  httplib::Server::set_expect_100_continue_handler(
      [this](const httplib::Request& req, httplib::Response& res) { return screen(req, res) ? res.status : 100; });
  httplib::Server::set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    return screen(req, res) ? HandlerResponse::Handled : HandlerResponse::Unhandled;
  });
  const auto plain = [this](const httplib::Request& req, httplib::Response& res) { run_route(req, res, nullptr); };
  httplib::Server::Get(kRouteName, plain);
  httplib::Server::Post(kRouteName, plain);
  httplib::Server::Post(kReadingRouteName, [this](const httplib::Request& req, httplib::Response& res,
                                                  const httplib::ContentReader& reader) { run_route(req, res, &reader); });
  // Every answer passes here before it is written.
  set_post_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    if (!t_connection) return;
    if (res.status >= 400 || has_unread_body(req)) t_connection->close = true;
    res.headers.erase("Accept-Ranges");  // the library offers them for HEAD; no answer here has parts
    if (t_connection->close || t_connection->asks_close) {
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

void GuardedServer::route(std::string method, std::string path, PathMatch match, RouteHandler handler) {
  routes_.push_back({std::move(method), std::move(path), match, std::move(handler), {}});
}

void GuardedServer::route_reading(std::string path, PathMatch match, ReadingRouteHandler handler) {
  routes_.push_back({"POST", std::move(path), match, {}, std::move(handler)});
}

bool GuardedServer::screen(const httplib::Request& req, httplib::Response& res) const {
  if (!t_connection) {
    res.status = 500;
    return true;
  }
  const ConnectionState& request = *t_connection;
  if (request.path.size() > kMaxPathBytes) {
    refuse_long_path(res);
    return true;
  }
  if (admission_ && admission_(req, request.path, res)) return true;
  if (!request.route) {
    res.status = 404;
    return true;
  }
  return false;
}

void GuardedServer::run_route(const httplib::Request& req, httplib::Response& res,
                              const httplib::ContentReader* reader) const {
  const Route* route = t_connection ? t_connection->route : nullptr;
  if (!route) {
    res.status = 404;
  } else if (reader) {
    route->reading(req, t_connection->path, res, *reader);
  } else {
    route->handler(req, t_connection->path, res);
  }
}

void GuardedServer::answer_failure(const httplib::Request& req, httplib::Response& res,
                                   std::exception_ptr failure) const {
  std::string what = "an unknown failure";
  try {
    std::rethrow_exception(std::move(failure));
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  // Whatever the handler had put in the answer goes: only the headers every reply has stay.
  res.headers = reply_headers_;
  res.status = 500;
  res.set_header("Cache-Control", "no-store");
  res.set_content(R"({"error":"The server failed to answer this request."})", "application/json");
  if (failure_log_) {
    const std::string_view path = t_connection ? std::string_view(t_connection->path) : std::string_view();
    failure_log_("Failed to answer " + req.method + " " + std::string(path) + ": " + what);
  }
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

Served GuardedServer::serve(int fd, std::string& received, size_t head_size, size_t served,
                                           bool operators) {
  head_size = collapse_request_line_blanks(received, head_size);
  drop_range_fields(received, head_size);
  ConnectionStream stream(fd, stop_fd_, limits_, std::move(received));
  ConnectionState state;
  t_connection = &state;
  stream.start_request();
  // The operator's connection is never closed for the number of requests it has carried, so the
  // page's commands keep the connections it has instead of queueing for new ones behind a flood.
  const bool last = !operators && served + 1 >= std::max<size_t>(keep_alive_max_count_, 1);
  bool client_closes = false;
  const bool ok = process_request(stream, last, client_closes, [this, &state](httplib::Request& req) {
    // Without the client's accepted encodings the library sends every reply as it is.
    req.headers.erase("Accept-Encoding");
    // The library closes only for a first Connection field that is exactly "close".
    state.asks_close = asks_to_close(req);
    // The route is chosen here, once, and the library gets the name of its own route in place
    // of the path.
    state.path = std::move(req.path);
    if (state.path.size() <= kMaxPathBytes) state.route = find_route(routes_, req.method, state.path);
    req.path = !state.route ? "" : state.route->reading ? kReadingRouteName : kRouteName;
  });
  t_connection = nullptr;
  if (state.close) return Served::lingering;
  if (!ok || client_closes || state.asks_close || last) {
    close_now(fd);
    return Served::closed;
  }
  received = stream.unread();
  return Served::kept;
}

}  // namespace pelmar
