// Any local process, and any web page through the browser, can send pelmar-cli's server a
// request. This feeds a stranger's bytes through everything the server does with a head, and
// traps where one of its promises breaks:
// - the head reader's scan (scan_head): fed the input in pieces, and a byte at a time, it comes
//   to what one scan of the whole comes to, and that is what the limits on a head say; the same
//   with the head moved to the edge of kMaxHeadBytes. An incomplete or too large head ends there,
//   as in the front (it waits, or answers 431);
// - the collapse of blanks in the request line: the library reads the line as before;
// - a complete head goes to GuardedServer::serve() on one end of a socket pair, the rest of the
//   input waiting on the other end, whose sending side is shut so that every read ends at once.
//   serve() drops Range fields, lets the library parse the head, caps and routes the path and
//   runs the admission (refuse_request, as the bridge's) and a handler; the admission and the
//   handlers check the library's parsed request, and every answer written is read and checked:
//   every complete head gets exactly one final answer (an invitation to send the body, 100
//   Continue, is none), and a request that asks to close its connection (a `close` token in a
//   Connection field, in any case and among other tokens, or HTTP/1.0 without keep-alive) does
//   not have it kept. A connection that serve() keeps goes on with its next head, as in the front.
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <httplib.h>

#include "cli/connection_front.hpp"
#include "cli/connection_limits.hpp"
#include "cli/http_server.hpp"
#include "cli/request_shaping.hpp"
#include "cli/ui_server.hpp"
#include "core/base/text.hpp"

namespace {

using namespace pelmar;

// The server's address and secret, as the seeds carry them (Host: 127.0.0.1:8123).
constexpr int kPort = 8123;
const std::string kToken = "fuzz-secret-0123456789abcdefghijklmnopqrstu";
// What the page route's handler throws for GET /fail; no answer may carry it.
constexpr const char* kFailureText = "handler-failure-text-for-the-log-only";

void expect(bool ok, const char* broken) {
  if (ok) return;
  std::fprintf(stderr, "request_head_fuzz: %s\n", broken);
  std::fflush(stderr);
  __builtin_trap();
}

// ---- the head reader's scan

bool same_scan(const HeadScan& a, const HeadScan& b) {
  // A head refused as too large is never handed on, so where its scan stopped does not matter.
  return a.state == b.state && (a.state == HeadState::too_large || a.scanned == b.scanned);
}

// What the limits say of a head that has arrived as `lead` bytes without a line end and then
// `r`: complete when the empty line that ends it ("\n\r\n", the CR LF line after a line end)
// ends within kMaxHeadBytes with at most kMaxHeadLines lines before it; too large once more
// lines than that, or more bytes, came without it.
HeadScan by_limits(std::string_view r, size_t lead = 0) {
  HeadScan out;
  const size_t within = kMaxHeadBytes > lead ? kMaxHeadBytes - lead : 0;  // bytes of r within the limit
  const size_t at = r.find("\n\r\n");
  const size_t looked = std::min({r.size(), within, at == std::string_view::npos ? at : at + 2});
  const auto lines = static_cast<size_t>(std::count(r.begin(), r.begin() + static_cast<ptrdiff_t>(looked), '\n'));
  if (at != std::string_view::npos && at + 3 <= within && lines <= kMaxHeadLines) {
    out.state = HeadState::complete;
    out.scanned = lead + at + 3;
  } else if (lines > kMaxHeadLines || lead + r.size() > kMaxHeadBytes) {
    out.state = HeadState::too_large;
  } else {
    out.scanned = lead + r.size();
  }
  return out;
}

// Scans `text` as the head reader does while it arrives: `first` bytes first (0: none
// special), then pieces of 1 to 64 bytes, as the bytes of `lengths` say in turn; stops where the
// reader stops.
HeadScan scan_in_pieces(std::string_view text, size_t first, std::string_view lengths) {
  HeadScan scan;
  static std::string received;  // kept, with its room, from one call to the next
  received.clear();
  size_t k = 0;
  while (received.size() < text.size()) {
    size_t n = text.size();
    if (received.empty() && first > 0) {
      n = first;
    } else if (!lengths.empty()) {
      n = 1 + static_cast<unsigned char>(lengths[k++ % lengths.size()]) % 64;
    }
    received.append(text.substr(received.size(), n));
    if (scan_head(received, scan) != HeadState::incomplete) break;
  }
  return scan;
}

HeadScan check_head_scan(std::string_view input) {
  HeadScan whole;
  scan_head(input, whole);
  expect(same_scan(whole, by_limits(input)), "the head scan disagrees with the limits on a head");
  expect(same_scan(whole, scan_in_pieces(input, 0, input)), "a head scanned in pieces ends elsewhere");
  expect(same_scan(whole, scan_in_pieces(input, 0, std::string_view("\0", 1))),
         "a head scanned a byte at a time ends elsewhere");

  // The same head moved so that its end (or the input's end) falls within 4 bytes of
  // kMaxHeadBytes, on either side, by a filler that lengthens its request line.
  const size_t at = input.find("\n\r\n");
  const size_t end = at == std::string_view::npos ? input.size() : at + 3;
  const size_t edge = kMaxHeadBytes - 4 + input.size() % 9;
  if (end <= edge) {
    static std::string moved;
    const size_t filler = edge - end;
    moved.assign(filler, 'a');
    moved.append(input);
    HeadScan far;
    scan_head(moved, far);
    expect(same_scan(far, by_limits(input, filler)), "the head scan disagrees with the limits at kMaxHeadBytes");
    expect(same_scan(far, scan_in_pieces(moved, filler, input)),
           "a head near kMaxHeadBytes scanned in pieces ends elsewhere");
  }
  return whole;
}

// ---- the request line's blanks

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The parts the library reads a request line as (less its CR): split at every space, each part
// trimmed of spaces and tabs, empty parts skipped.
std::vector<std::string_view> library_parts(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  std::vector<std::string_view> parts;
  size_t begin = 0;
  for (size_t i = 0; i <= line.size(); ++i) {
    if (i < line.size() && line[i] != ' ') continue;
    std::string_view part = line.substr(begin, i - begin);
    while (!part.empty() && is_blank(part.front())) part.remove_prefix(1);
    while (!part.empty() && is_blank(part.back())) part.remove_suffix(1);
    if (!part.empty()) parts.push_back(part);
    begin = i + 1;
  }
  return parts;
}

// The collapse of blanks in the request line leaves the library reading the line as before, and
// every space in it alone among blanks; a line the library refuses as too long, and everything
// after the line, as they were.
void check_blank_collapse(std::string_view head) {
  std::string collapsed(head);
  const size_t size = collapse_request_line_blanks(collapsed, head.size());
  expect(size == collapsed.size(), "the collapsed head's size is not the head's");
  const std::string_view before = head.substr(0, head.find('\n'));
  const std::string_view after = std::string_view(collapsed).substr(0, collapsed.find('\n'));
  expect(head.substr(before.size()) == std::string_view(collapsed).substr(after.size()),
         "the collapse changed more than the request line");
  if (before.size() + 1 > CPPHTTPLIB_REQUEST_URI_MAX_LENGTH) {
    expect(after == before, "a request line the library refuses was changed");
    return;
  }
  expect(library_parts(after) == library_parts(before), "the collapse changed how the library reads the line");
  for (size_t i = 0; i + 1 < after.size(); ++i) {
    expect(!(is_blank(after[i]) && is_blank(after[i + 1]) && (after[i] == ' ' || after[i + 1] == ' ')),
           "a run of blanks with a space is left in the request line");
  }
}

// ---- what a head asks of its connection

// What a request head says of its connection, read from its bytes as the library reads its
// fields: the lines after the request line up to the empty one, each ended by CR LF (the library
// passes over lines ended by LF alone), its name all before the first colon.
struct ConnectionAsk {
  bool close_token = false;  // a Connection field holds the token `close`, in any case
  bool http10_without_keep_alive = false;  // HTTP/1.0 and no Connection field that may keep it
};

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

ConnectionAsk connection_ask(std::string_view head) {
  ConnectionAsk out;
  bool may_keep = false;
  size_t start = head.find('\n');
  const std::string_view request_line = head.substr(0, start);
  for (++start; start < head.size();) {
    const size_t end = head.find('\n', start);
    if (end == std::string_view::npos) break;
    std::string_view line = head.substr(start, end - start);
    start = end + 1;
    if (line == "\r") break;  // the head's end
    if (!line.ends_with('\r')) continue;
    line.remove_suffix(1);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || !ascii_iequals(line.substr(0, colon), "Connection")) continue;
    const std::string_view value = line.substr(colon + 1);
    // The library decodes percent escapes in a field's value: one may spell keep-alive.
    may_keep = may_keep || value.find('%') != std::string_view::npos ||
               ascii_lower(value).find("keep-alive") != std::string::npos;
    for (size_t t = 0; t <= value.size();) {
      const size_t comma = std::min(value.find(',', t), value.size());
      out.close_token = out.close_token || ascii_iequals(trim_blanks(value.substr(t, comma - t)), "close");
      t = comma + 1;
    }
  }
  const std::vector<std::string_view> parts = library_parts(request_line);
  out.http10_without_keep_alive = parts.size() == 3 && parts[2] == "HTTP/1.0" && !may_keep;
  return out;
}

// ---- the server, as the bridge's

// What the server's callbacks saw of the request being served.
struct Seen {
  bool admitted = false;  // the admission let it through
  bool refused = false;   // the admission refused it
  bool routed = false;    // one of our routes takes it
  bool threw = false;     // its handler failed
  bool announced_body = false;  // it announced a body that the library does not read for its method
  size_t failures_logged = 0;
};
Seen g_seen;
int g_fd = -1;         // the server's end of the connection being served
int g_waiting = 0;     // bytes beyond the head waiting on it when serve() started

int bytes_waiting(int fd) {
  int n = 0;
  return ::ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

// Which of our routes takes a request, by its method and decoded path; the first that matches.
enum class Takes { none, command, events, files };
Takes route_for(const std::string& method, std::string_view path) {
  if (method == "POST" && path.starts_with("/invoke/")) return Takes::command;
  const bool get = method == "GET" || method == "HEAD";
  if (get && path == "/events") return Takes::events;
  if (get && path.starts_with("/")) return Takes::files;
  return Takes::none;
}

bool reads_body(const std::string& method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE" || method == "PRI";
}

// What holds for every request the library hands on, from the admission on.
void check_parsed(const httplib::Request& req, std::string_view path) {
  expect(!req.has_header("Range") && req.ranges.empty(), "the library saw a Range field");
  expect(!req.has_header("Accept-Encoding"), "the library saw the accepted encodings");
  expect(path.size() <= kMaxPathBytes, "a path past kMaxPathBytes was looked at");
  const bool routed = route_for(req.method, path) != Takes::none;
  expect(req.path == (routed ? "/route" : ""), "the library's path is not one of our route names");
}

// What holds for every request that reaches a handler: it passed every check.
void check_handled(const httplib::Request& req, std::string_view path, Takes route) {
  check_parsed(req, path);
  expect(g_seen.admitted && !g_seen.refused, "a handler ran for a request the admission did not let through");
  expect(route_for(req.method, path) == route, "a handler ran for a request of another route");
  expect(req.path == "/route", "a handler saw a path that is not its route's name");
  // A body in a content coding, on a request whose body the library reads.
  if (reads_body(req.method)) {
    for (size_t i = 0; i < req.get_header_value_count("Content-Encoding"); ++i) {
      const std::string coding = req.get_header_value("Content-Encoding", i);
      const std::string_view c = trim_ws(coding);
      expect(c.empty() || ascii_iequals(c, "identity"), "a coded body reached a handler");
    }
  }
  const size_t lengths = req.get_header_value_count("Content-Length");
  expect(lengths <= 1 && !(lengths == 1 && req.has_header("Transfer-Encoding")),
         "a request of ambiguous length reached a handler");
  expect(lengths == 0 || all_ascii_digits(req.get_header_value("Content-Length")),
         "a request whose length is not a number reached a handler");
  const std::string host = req.get_header_value("Host");
  const std::string p = std::to_string(kPort);
  expect(ascii_iequals(host, "127.0.0.1:" + p) || ascii_iequals(host, "localhost:" + p),
         "a handler ran for another Host");
  if (req.has_header("Origin")) {
    const std::string origin = req.get_header_value("Origin");
    expect(ascii_iequals(origin, "http://127.0.0.1:" + p) || ascii_iequals(origin, "http://localhost:" + p),
           "a handler ran for another Origin");
  }
  if (route != Takes::files) {
    bool secret = false;
    for (size_t i = 0; i < req.get_header_value_count(kSecretHeader); ++i) {
      secret = secret || req.get_header_value(kSecretHeader, i) == kToken;
    }
    expect(secret, "a command or an event poll ran without the secret");
  }
  if (route == Takes::command) {
    expect(is_json_content_type(req.get_header_value("Content-Type")), "a command ran without application/json");
  }
}

// The server as the bridge sets it up: its admission, its failure log and routes of the same
// shape, whose handlers answer a fixed text (the page route's fails for /fail).
void set_up(GuardedServer& s) {
  s.set_payload_max_length(1 << 20);
  s.set_reply_headers({{"X-Frame-Options", "DENY"}});
  s.set_admission([](const httplib::Request& req, std::string_view path, httplib::Response& res) {
    check_parsed(req, path);
    expect(bytes_waiting(g_fd) == g_waiting, "bytes beyond the head were read before the admission");
    const bool refused = refuse_request(req, path, kPort, kToken, res);
    (refused ? g_seen.refused : g_seen.admitted) = true;
    g_seen.routed = !req.path.empty();
    const std::string length = req.get_header_value("Content-Length");
    g_seen.announced_body = !reads_body(req.method) &&
                            (req.has_header("Transfer-Encoding") || length.find_first_not_of('0') != std::string::npos);
    return refused;
  });
  s.set_failure_log([](const std::string& text) {
    ++g_seen.failures_logged;
    expect(text.find(" /fail: ") != std::string::npos, "the failure log does not name the request");
  });
  s.route("POST", "/invoke/", PathMatch::prefix, [](const httplib::Request& req, std::string_view path,
                                                     httplib::Response& res) {
    check_handled(req, path, Takes::command);
    res.set_content(R"({"result":null})", "application/json");
  });
  s.route("GET", "/events", PathMatch::exact, [](const httplib::Request& req, std::string_view path,
                                                  httplib::Response& res) {
    check_handled(req, path, Takes::events);
    res.set_content(R"({"events":[],"next":0})", "application/json");
  });
  s.route("GET", "/", PathMatch::prefix, [](const httplib::Request& req, std::string_view path,
                                             httplib::Response& res) {
    check_handled(req, path, Takes::files);
    if (path == "/fail") {
      g_seen.threw = true;
      throw std::runtime_error(kFailureText);
    }
    res.set_content("page file", "text/plain");
  });
}

// One server for every input, never listening: serve() is called on it directly.
GuardedServer& server() {
  static GuardedServer s;
  static const bool ready = (set_up(s), true);
  (void)ready;
  return s;
}

// Reads what the server wrote for one request: at most one 100 Continue, then one answer, and
// checks it against what the server's callbacks saw and what became of the connection.
void check_answers(std::string_view out, Served served_as, size_t served, bool operators, const ConnectionAsk& ask) {
  size_t pos = 0;
  size_t continues = 0;
  int status = 0;  // the answer's, once read
  bool closes = false;
  while (pos < out.size()) {
    expect(out.substr(pos).starts_with("HTTP/1.1 ") && out.size() >= pos + 12, "an answer without a status line");
    const size_t end = out.find("\r\n\r\n", pos);
    expect(end != std::string_view::npos, "an answer's head is cut short");
    const std::string_view digits = out.substr(pos + 9, 3);
    const int code = (digits[0] - '0') * 100 + (digits[1] - '0') * 10 + (digits[2] - '0');
    const std::string_view head = out.substr(pos, end + 2 - pos);
    pos = end + 4;
    if (code == 100) {
      expect(head == "HTTP/1.1 100 Continue\r\n", "an invitation to send a body with headers of its own");
      expect(++continues == 1, "more than one invitation to send a body");
      continue;
    }
    status = code;
    expect(status != 206, "an answer in parts (206)");
    bool framed = false;
    std::optional<size_t> length;
    for (size_t at = head.find("\r\n") + 2; at < head.size();) {
      const size_t eol = head.find("\r\n", at);
      const std::string_view line = head.substr(at, eol - at);
      at = eol + 2;
      const size_t colon = line.find(": ");
      expect(colon != std::string_view::npos, "an answer's header line without a value");
      const std::string_view name = line.substr(0, colon);
      const std::string_view value = line.substr(colon + 2);
      expect(!ascii_iequals(name, "Accept-Ranges") && !ascii_iequals(name, "Content-Range"),
             "an answer offers or sends ranges");
      expect(!ascii_iequals(name, "Content-Encoding"), "an answer in a content coding");
      expect(!ascii_iequals(name, "Content-Type") || ascii_lower(value).find("multipart") == std::string::npos,
             "a multipart answer");
      expect(!ascii_iequals(name, "EXCEPTION_WHAT"), "a handler's failure sent in a header");
      framed = framed || (ascii_iequals(name, "X-Frame-Options") && value == "DENY");
      if (ascii_iequals(name, "Connection") && value == "close") closes = true;
      if (ascii_iequals(name, "Content-Length")) {
        size_t n = 0;
        std::from_chars(value.data(), value.data() + value.size(), n);
        length = n;
      }
    }
    expect(framed, "an answer without the headers every reply carries");
    // Its body, or none for HEAD; a second answer would follow it. The library writes the
    // refusal of a request that waits to be invited to send its body (Expect) without a length:
    // the connection's closing ends it.
    const size_t body = out.size() - pos;
    if (length) {
      expect(body == 0 || body == *length, "more than one answer to one request");
    } else {
      expect(closes && served_as != Served::kept, "an answer without a length on a kept connection");
      expect(out.find("HTTP/1.1 ", pos) == std::string_view::npos, "more than one answer to one request");
    }
    pos = out.size();
  }
  expect(status != 0, "a complete head got no final answer");
  expect(!ask.close_token || closes, "the answer to a request asking to close does not say it closes");
  expect(continues == 0 || (g_seen.admitted && g_seen.routed), "a body was invited before the checks let it through");
  expect(!g_seen.admitted || g_seen.routed || status == 404, "a request no route takes was not answered 404");
  expect(out.find(kFailureText) == std::string_view::npos, "a handler's failure text was sent");
  expect(g_seen.threw ? status == 500 && g_seen.failures_logged == 1 : g_seen.failures_logged == 0,
         "a handler's failure was not answered 500 and logged once");
  // Refused by its head, or taken by no route: none of its body was read.
  if (served_as != Served::closed && (g_seen.refused || (g_seen.admitted && !g_seen.routed))) {
    expect(bytes_waiting(g_fd) == g_waiting, "the body of a refused request was read");
  }
  if (served_as == Served::kept) {
    expect(status != 0 && status < 400, "a connection was kept after its request was refused");
    expect(!closes, "a connection was kept after its answer said it closes");
    expect(!ask.close_token && !ask.http10_without_keep_alive, "a connection was kept after its request asked to close");
    expect(!g_seen.announced_body, "a connection was kept with a body unread");
    expect(operators || served + 1 < CPPHTTPLIB_KEEPALIVE_MAX_COUNT,
           "a stranger's connection carried more than its requests");
  }
}

std::string read_available(int fd) {
  std::string out;
  char chunk[8192];
  for (;;) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n <= 0) return out;
    out.append(chunk, static_cast<size_t>(n));
  }
}

// Serves the connection whose client sent `input`, the first head_size bytes its first head,
// as the front serves it: a kept connection goes on with its next head, read 8 KiB at a time.
void serve_connection(std::string_view input, size_t head_size) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return;
  const int fd = sv[0];
  const int client = sv[1];
  // What follows the head waits in the socket, as much as it holds; then the client's sending
  // side is shut, so the server's reads end instead of waiting.
  const std::string_view rest = input.substr(head_size);
  for (size_t sent = 0; sent < rest.size();) {
    const ssize_t n = ::send(client, rest.data() + sent, rest.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  ::shutdown(client, SHUT_WR);

  std::string received(input.substr(0, head_size));
  bool operators = false;
  for (size_t served = 0;; ++served) {
    operators = operators || head_carries_secret(std::string_view(received).substr(0, head_size), kToken);
    g_seen = {};
    g_fd = fd;
    g_waiting = bytes_waiting(fd);
    const ConnectionAsk ask = connection_ask(std::string_view(received).substr(0, head_size));
    const Served served_as = server().serve(fd, received, head_size, served, operators);
    check_answers(read_available(client), served_as, served, operators, ask);
    if (served_as == Served::closed) break;  // serve() closed it
    if (served_as == Served::lingering) {
      ::close(fd);
      break;
    }
    HeadScan next;
    while (scan_head(received, next) == HeadState::incomplete) {
      char chunk[8192];
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n <= 0) break;
      received.append(chunk, static_cast<size_t>(n));
    }
    // The front would wait for the rest, answer 431 or see the client gone.
    if (next.state != HeadState::complete) {
      ::close(fd);
      break;
    }
    head_size = next.scanned;
  }
  ::close(client);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const HeadScan scan = check_head_scan(input);
  if (scan.state != HeadState::complete) return 0;
  check_blank_collapse(input.substr(0, scan.scanned));
  serve_connection(input, scan.scanned);
  return 0;
}
