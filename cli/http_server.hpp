// The HTTP server under pelmar-cli's bridge: cpp-httplib parses each request and writes its
// answer; the connections, the routes and what the library may do for a request are ours, one
// file each: the connection front (cli/connection_front.hpp: the head reader, the queues, who
// is dropped first), the stream a request is read through (cli/request_stream.hpp) and what the
// library is kept from doing (cli/request_shaping.hpp). Each names its own bounds.
// - A connection gets a serving thread only once a whole head has arrived; part of the threads
//   is kept for the operator (`operator_check` tells their heads apart), whose requests go first.
// - A connection whose answer refused its request (400 on) or left part of it unread is closed,
//   so bytes sent after a refused head never run as a request of their own.
// - A connection that has carried one of the operator's requests serves any number of them.
// - The accept queue is deeper than the library's 5, which overflows in a burst of connections.
//
// Every step the library takes for one request, and its bound here:
// - the head: our head reader hands it over whole, at most kMaxHeadBytes (64 KiB) and 101 lines;
// - the request line: the library answers 414 past 8 KiB; runs of blanks are collapsed first;
// - the target: the library cuts it at the first '#' (the fragment), one pass over the line;
// - the path's decoding: linear in that line; a path past kMaxPathBytes (256) is 414;
// - query parameters: only from that line, so at most about 4,000, in time n log n;
// - header lines and their percent-decoding: at most 100 lines of 8 KiB each, linear;
// - REMOTE_ADDR, REMOTE_PORT, LOCAL_ADDR and LOCAL_PORT: four fields the library adds to every
//   request after any the client sent under those names; nothing here reads them;
// - a `close` token in a Connection field, in any letter case and among other tokens: the
//   connection is closed after the answer, which says `Connection: close` (the library alone
//   looks only at a first field that is exactly "close"); HTTP/1.0 without
//   `Connection: Keep-Alive`: the library closes it; it never keeps more than keep_alive asks for;
// - Range: the fields are removed before the library reads the head, so no answer comes in parts;
// - routing: by exact path or prefix in one pass; no regular expression sees a request's bytes;
// - mount points: the library looks for one on every GET and HEAD before the routes; none is
//   ever set (the calls that would set one are deleted here), so that lookup finds nothing;
// - Expect: 100 Continue only for a request that passed every check and has a route;
// - a body with a length: read only for a route, within request_deadline and max_request_bytes;
//   the library reads one for POST, PUT, PATCH, DELETE and PRI only (library_reads_body);
// - a body without a length, and chunked decoding: the same deadline and max_request_bytes (2 MiB);
// - multipart and form bodies: never parsed: the bridge takes only application/json, checked first;
// - content codings: a coded body is refused before it is read; answers are never compressed;
// - a handler's exception: answered 500 with a fixed text, nothing of the exception's own text
//   sent, and written once to the failure log (the library would send its text in a header);
// - the answer: each wait to send more of it lasts at most write_timeout, and once the server
//   stops, what is left of it has write_timeout in all, however slowly its client reads;
// - keep-alive: a stranger's connection carries 5 requests and waits keep_alive between them,
//   in the head reader, not on a thread.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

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
  // Routes requests by their decoded path, exactly or by prefix, the first route given that takes
  // a request answering it. Set before listening.
  void route(std::string method, std::string path, PathMatch match, RouteHandler handler);
  // A POST route whose handler reads the body itself, through the reader.
  void route_reading(std::string path, PathMatch match, ReadingRouteHandler handler);
  // Looks at each request once its head is parsed, before any of its body is read and before a
  // client that waits to be invited to send one is invited: answers it in `res` and returns true
  // to refuse it. A request it lets through and no route takes is answered 404. Set before
  // listening.
  using Admission = std::function<bool(const httplib::Request& req, std::string_view path, httplib::Response& res)>;
  void set_admission(Admission admission) { admission_ = std::move(admission); }
  // What the server writes to the operator's log when a handler fails: the request's method
  // and path with the failure's text. Set before listening.
  void set_failure_log(std::function<void(const std::string& text)> log) { failure_log_ = std::move(log); }
  // The library's own routes, request hooks, file mounts and failure handlers would match paths
  // against regular expressions, read files and pass over the checks above: the server takes
  // routes, its admission and its failure log only as above.
  template <class... A> void Get(A&&...) = delete;
  template <class... A> void Post(A&&...) = delete;
  template <class... A> void Put(A&&...) = delete;
  template <class... A> void Patch(A&&...) = delete;
  template <class... A> void Delete(A&&...) = delete;
  template <class... A> void Options(A&&...) = delete;
  template <class... A> void set_pre_routing_handler(A&&...) = delete;
  template <class... A> void set_expect_100_continue_handler(A&&...) = delete;
  template <class... A> void set_base_dir(A&&...) = delete;
  template <class... A> void set_mount_point(A&&...) = delete;
  template <class... A> void set_file_request_handler(A&&...) = delete;
  template <class... A> void set_error_handler(A&&...) = delete;
  template <class... A> void set_exception_handler(A&&...) = delete;
  // Deepens the accept queue of the bound socket; call after binding.
  bool deepen_backlog();
  // Makes every connection stop waiting and close; the one answering a request finishes its
  // answer first. Call before stop(), which waits for the connections to end.
  void close_connections();
  // Headers every reply carries, the head reader's own refusals included. Set before listening.
  void set_reply_headers(httplib::Headers headers);
  // The limits in force: those given, fitted to the descriptors the process has.
  const ConnectionLimits& limits() const { return limits_; }

  // Serves the request whose head (and perhaps more) has been received, on a serving thread:
  // the head takes the first head_size bytes of `received`; `served` requests were answered on
  // the connection before, and `operators` tells whether one of them, or this, was the
  // operator's. When it keeps the connection, `received` holds what the client sent beyond this
  // request. When it throws, the connection is left open for its caller to close. The connection
  // front calls it; any caller may, listening or not.
  Served serve(int fd, std::string& received, size_t head_size, size_t served, bool operators);

 private:
  bool process_and_close_socket(socket_t sock) override;
  // Answers a request the server does not take, from its head: its path too long (414), refused
  // by the admission, or taken by no route (404). True when it answered.
  bool screen(const httplib::Request& req, httplib::Response& res) const;
  // Calls the route chosen for the request being served on this thread.
  void run_route(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader) const;
  // Answers a request whose handler failed, and writes the failure to the log once.
  void answer_failure(const httplib::Request& req, httplib::Response& res, std::exception_ptr failure) const;

  const ConnectionLimits limits_;
  std::function<bool(std::string_view)> operator_check_;
  httplib::Headers reply_headers_;
  std::vector<Route> routes_;
  Admission admission_;
  std::function<void(const std::string&)> failure_log_;
  int stop_fd_ = -1;  // an eventfd that turns readable when the connections must close
  ConnectionFront* front_ = nullptr;  // the listening loop's task queue, made when it starts
};

}  // namespace pelmar
