#include "core/service/login_listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "core/base/text.hpp"

namespace pelmar {

namespace {

using steady = std::chrono::steady_clock;

std::string errno_text(int err) { return std::strerror(err); }

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "";
  }
}

// Where the head ends (just past its blank line, "\r\n\r\n" or "\n\n", whichever ends first)
// when it ends at one of the bytes from `from` on, or 0. Only those bytes are looked at, and
// the three before them that may begin the blank line.
size_t header_end(std::string_view buf, size_t from) {
  for (size_t i = buf.find('\n', from); i != std::string_view::npos; i = buf.find('\n', i + 1)) {
    if (i >= 1 && buf[i - 1] == '\n') return i + 1;
    if (i >= 3 && buf.substr(i - 3, 3) == "\r\n\r") return i + 1;
  }
  return 0;
}

std::optional<size_t> content_length(const std::string& head) {
  size_t pos = 0;
  while (pos < head.size()) {
    size_t eol = head.find('\n', pos);
    if (eol == std::string::npos) eol = head.size();
    std::string line = head.substr(pos, eol - pos);
    pos = eol + 1;
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    if (!ascii_iequals(std::string_view(line).substr(0, colon), "content-length")) continue;
    size_t v = 0;
    bool any = false;
    for (size_t i = colon + 1; i < line.size(); ++i) {
      char c = line[i];
      if (is_ascii_digit(c)) {
        any = true;
        if (v > (size_t{1} << 40)) return std::nullopt;
        v = v * 10 + static_cast<size_t>(c - '0');
      } else if (c != ' ' && c != '\t' && c != '\r') {
        return std::nullopt;
      }
    }
    if (any) return v;
  }
  return std::nullopt;
}

bool dot_segment(std::string_view segment) {
  const std::string s = ascii_lower(segment);
  return s == "." || s == "%2e";
}
bool dotdot_segment(std::string_view segment) {
  const std::string s = ascii_lower(segment);
  return s == ".." || s == ".%2e" || s == "%2e." || s == "%2e%2e";
}

// The host and port after "http://", as the address parser would check them.
bool valid_authority(const std::string& authority) {
  std::string hostport = authority;
  size_t at = hostport.rfind('@');
  if (at != std::string::npos) hostport = hostport.substr(at + 1);
  std::string host = hostport;
  size_t colon = hostport.rfind(':');
  if (colon != std::string::npos) {
    std::string port = hostport.substr(colon + 1);
    host = hostport.substr(0, colon);
    for (char c : port)
      if (c < '0' || c > '9') return false;
    size_t first = port.find_first_not_of('0');
    if (first != std::string::npos) {
      std::string digits = port.substr(first);
      if (digits.size() > 5 || std::stoul(digits) > 65535) return false;
    }
  }
  if (host.empty()) return false;
  for (size_t i = 0; i < host.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(host[i]);
    if (c <= 0x20 || c == 0x7F || std::strchr("#%/:<>?@[\\]^|", c)) {
      if (c == '%' && i + 2 < host.size() && hex_value(host[i + 1]) >= 0 && hex_value(host[i + 2]) >= 0) {
        // A percent escape decodes to a code point that is checked the same way.
        int v = std::stoi(host.substr(i + 1, 2), nullptr, 16);
        if (v <= 0x20 || v == 0x7F || std::strchr("#%/:<>?@[\\]^|", v)) return false;
        i += 2;
        continue;
      }
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<CallbackTarget> parse_callback_target(const std::string& target) {
  std::string rest = target;
  size_t hash = rest.find('#');
  if (hash != std::string::npos) rest = rest.substr(0, hash);
  CallbackTarget out;
  size_t q = rest.find('?');
  if (q != std::string::npos) {
    out.query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  std::string path;
  if (!rest.empty() && rest[0] != '/' && rest[0] != '\\') {
    // Without a leading slash the target continues the host name.
    size_t slash = rest.find_first_of("/\\");
    std::string authority = "localhost" + rest.substr(0, slash == std::string::npos ? rest.size() : slash);
    if (!valid_authority(authority)) return std::nullopt;
    path = slash == std::string::npos ? "/" : rest.substr(slash);
  } else {
    if (!valid_authority("localhost")) return std::nullopt;
    path = rest.empty() ? "/" : rest;
  }
  for (char& c : path)
    if (c == '\\') c = '/';
  // Resolve dot segments.
  std::vector<std::string> segments;
  size_t pos = 1;
  bool trailing_slash = false;
  while (true) {
    size_t next = path.find('/', pos);
    std::string seg = path.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
    bool last = next == std::string::npos;
    if (dotdot_segment(seg)) {
      if (!segments.empty()) segments.pop_back();
      trailing_slash = last;
    } else if (dot_segment(seg)) {
      trailing_slash = last;
    } else {
      segments.push_back(seg);
      trailing_slash = false;
    }
    if (last) break;
    pos = next + 1;
  }
  out.path.clear();
  for (const auto& s : segments) out.path += "/" + s;
  if (trailing_slash || out.path.empty()) out.path += "/";
  return out;
}

namespace {

// A listening socket with address reuse only: no SO_REUSEPORT, so no other process can share
// the port and take the browser's redirect. The error is the system's errno.
Result<int, int> listen_on(const sockaddr* addr, socklen_t len) {
  int fd = ::socket(addr->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail_with(errno);
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (addr->sa_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
  // Connections come to accept() with their first bytes (see the header); in whole seconds.
  const int defer = static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(LoginListener::kReadTimeout).count());
  ::setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &defer, sizeof defer);
  if (::bind(fd, addr, len) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    ::close(fd);
    return fail_with(err);
  }
  return fd;
}

Result<int, int> listen_v4(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return listen_on(reinterpret_cast<sockaddr*>(&addr), sizeof addr);
}

Result<int, int> listen_v6(uint16_t port) {
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_port = htons(port);
  addr.sin6_addr = in6addr_loopback;
  return listen_on(reinterpret_cast<sockaddr*>(&addr), sizeof addr);
}

// No IPv6 at all, or no ::1 configured.
bool no_ipv6_loopback(int err) { return err == EAFNOSUPPORT || err == EADDRNOTAVAIL || err == EPROTONOSUPPORT; }

uint16_t bound_port(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

}  // namespace

Result<std::unique_ptr<LoginListener>> LoginListener::bind(uint16_t port) {
  // A port picked by the system is free on 127.0.0.1 only; a few picks find one free on both.
  const int tries = port == 0 ? 20 : 1;
  int lastError = 0;
  for (int i = 0; i < tries; ++i) {
    auto v4 = listen_v4(port);
    if (!v4) return fail(errno_text(v4.error()));
    const uint16_t chosen = bound_port(*v4);
    auto v6 = listen_v6(chosen);
    if (v6) return std::unique_ptr<LoginListener>(new LoginListener({*v4, *v6}, chosen));
    if (no_ipv6_loopback(v6.error())) return std::unique_ptr<LoginListener>(new LoginListener({*v4}, chosen));
    ::close(*v4);
    lastError = v6.error();
  }
  return fail(errno_text(lastError));
}

LoginListener::~LoginListener() {
  for (auto& c : conns_) ::close(c.fd);
  for (int fd : fds_) ::close(fd);
}

void LoginListener::close_conn(size_t index) {
  ::close(conns_[index].fd);
  conns_.erase(conns_.begin() + static_cast<std::ptrdiff_t>(index));
}

bool LoginListener::read_conn(size_t index) {
  Conn& c = conns_[index];
  char chunk[4096];
  ssize_t got = ::recv(c.fd, chunk, sizeof chunk, 0);
  if (got > 0) {
    add_bytes(c, chunk, static_cast<size_t>(got));
    if (c.buf.size() > kMaxRequestBytes + kMaxRequestBytes || (c.buf.size() > kMaxRequestBytes && !c.head)) {
      close_conn(index);
      return false;
    }
  } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
    close_conn(index);
    return false;
  }
  return true;
}

std::optional<size_t> LoginListener::victim() {
  // The oldest that has sent part of a head goes first; one that has sent nothing goes only when
  // none has. A connection can come to accept() before its first bytes (SYN cookies, or once the
  // deferral is over): the browser's request may still be on its way, retried by its system, while
  // a flood's unfinished heads have shown all they will send.
  for (const bool sentSome : {true, false}) {
    for (size_t i = 0; i < conns_.size(); ++i) {
      if (complete(conns_[i]) || conns_[i].buf.empty() == sentSome) continue;
      // What waits in the kernel counts: a request that has arrived is kept. Read until the
      // kernel holds nothing more, the request is whole, or the connection is gone.
      while (!complete(conns_[i])) {
        const size_t had = conns_[i].buf.size();
        if (!read_conn(i)) return std::nullopt;  // it went away: there is room now
        if (conns_[i].buf.size() == had) return i;
      }
    }
  }
  return std::nullopt;
}

void LoginListener::accept_some(int listening) {
  // Bounded, so that under a flood the complete requests are still taken between turns.
  for (size_t n = 0; n < kMaxConnections; ++n) {
    std::optional<size_t> out;
    if (conns_.size() >= kMaxConnections) {
      out = victim();
      // Every slot holds a request: the newcomers wait in the kernel's queue until they are taken.
      if (!out && conns_.size() >= kMaxConnections) return;
    }
    int fd = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    if (out) close_conn(*out);
    conns_.push_back(Conn{fd, {}, steady::now()});
    read_conn(conns_.size() - 1);  // its request may be here already
  }
}

std::optional<LoginListener::Request> LoginListener::take_complete() {
  for (size_t i = 0; i < conns_.size(); ++i) {
    Conn& c = conns_[i];
    if (!complete(c)) continue;  // head or body still coming
    Request r;
    r.fd = c.fd;
    std::string line = c.buf.substr(0, c.buf.find_first_of("\r\n"));
    size_t sp1 = line.find(' ');
    size_t sp2 = sp1 == std::string::npos ? std::string::npos : line.find(' ', sp1 + 1);
    conns_.erase(conns_.begin() + static_cast<std::ptrdiff_t>(i));
    if (sp1 == std::string::npos || sp2 == std::string::npos || sp1 == 0 || sp2 == sp1 + 1) {
      answer(r, 400, "", "");  // not a request line
      return take_complete();
    }
    r.method = line.substr(0, sp1);
    r.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    return r;
  }
  return std::nullopt;
}

void LoginListener::add_bytes(Conn& c, const char* bytes, size_t n) {
  const size_t from = c.buf.size();  // everything before was looked at when it came
  c.buf.append(bytes, n);
  if (c.head) return;
  c.head = header_end(c.buf, from);
  if (!c.head) return;
  // A body the cap allows is waited for; a longer one is not, and the request goes as it is.
  auto length = content_length(c.buf.substr(0, c.head));
  c.need = c.head + (length && *length <= kMaxRequestBytes ? *length : 0);
}

Result<std::optional<LoginListener::Request>> LoginListener::next(std::chrono::milliseconds wait) {
  const auto until = steady::now() + wait;
  while (true) {
    if (auto r = take_complete()) return std::optional<Request>(std::move(*r));
    // Drop connections past their read time-out.
    auto now = steady::now();
    for (size_t i = conns_.size(); i-- > 0;)
      if (now - conns_[i].started >= kReadTimeout) close_conn(i);
    if (now >= until) return std::optional<Request>();

    std::vector<pollfd> fds;
    for (int fd : fds_) fds.push_back(pollfd{fd, POLLIN, 0});
    for (auto& c : conns_) fds.push_back(pollfd{c.fd, POLLIN, 0});
    const size_t first = fds_.size();  // the connections follow the listening sockets
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1;
    int n = ::poll(fds.data(), fds.size(), static_cast<int>(left));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text(errno));
    }
    for (size_t l = 0; l < first; ++l)
      if (fds[l].revents & (POLLERR | POLLNVAL)) return fail("the login listener failed");
    // Read before accepting, so the indices still match.
    for (size_t i = conns_.size(); i-- > 0;)
      if (fds[first + i].revents) read_conn(i);
    for (size_t l = 0; l < first; ++l)
      if (fds[l].revents & POLLIN) accept_some(fds_[l]);
  }
}

void LoginListener::answer(Request& request, int status, const std::string& contentType, const std::string& body) {
  if (request.fd < 0) return;
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status, reason(status));
  if (!contentType.empty()) out += fmt::format("Content-Type: {}\r\n", contentType);
  out += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", body.size());
  out += body;
  // The answer is small; a client that does not take it loses it.
  size_t sent = 0;
  for (int tries = 0; sent < out.size() && tries < 20; ++tries) {
    ssize_t n = ::send(request.fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      pollfd p{request.fd, POLLOUT, 0};
      ::poll(&p, 1, 50);
    } else {
      break;
    }
  }
  ::shutdown(request.fd, SHUT_WR);
  ::close(request.fd);
  request.fd = -1;
}

}  // namespace pelmar
