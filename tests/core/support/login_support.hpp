// Helpers for the login tests: raw requests to the login listener and a recorder of `auth`
// events.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/support/fake_service.hpp"

namespace pelmar::test {

// The machine-wide lock on the login's fixed port 8765, held from construction to destruction.
// Every test on this machine that binds the port takes it (the page's login test through
// `flock /tmp/pelmar-8765.lock`), so two test runs, from two build folders or two clones, take
// turns instead of failing each other.
class LoginPortLock {
 public:
  static constexpr const char* kPath = "/tmp/pelmar-8765.lock";
  LoginPortLock() {
    fd_ = ::open(kPath, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    // Made by another user: a lock needs only a descriptor that reads.
    if (fd_ < 0) fd_ = ::open(kPath, O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error(std::string("cannot open ") + kPath + ": " + std::strerror(errno));
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        int err = errno;
        ::close(fd_);
        throw std::runtime_error(std::string("cannot lock ") + kPath + ": " + std::strerror(err));
      }
    }
  }
  ~LoginPortLock() { ::close(fd_); }
  LoginPortLock(const LoginPortLock&) = delete;
  LoginPortLock& operator=(const LoginPortLock&) = delete;

 private:
  int fd_ = -1;
};

inline int connect_local(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline int connect_local6(int port) {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_port = htons(static_cast<uint16_t>(port));
  addr.sin6_addr = in6addr_loopback;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A listening socket on [::1]:port (SO_REUSEADDR and SO_REUSEPORT, as a squatter would ask),
// or -1 when it cannot be had.
inline int listen_local6(int port) {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_port = htons(static_cast<uint16_t>(port));
  addr.sin6_addr = in6addr_loopback;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether this system has an IPv6 loopback, found by binding to it.
inline bool has_ipv6_loopback() {
  int fd = listen_local6(0);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

struct RawReply {
  int status = 0;
  std::string raw;
  std::string body;
  std::string title() const {
    auto a = body.find("<title>");
    auto b = body.find("</title>");
    if (a == std::string::npos || b == std::string::npos) return {};
    return body.substr(a + 7, b - a - 7);
  }
};

// Sends the bytes and reads until the server closes.
inline RawReply raw_request(int port, const std::string& bytes, bool overIpv6 = false) {
  RawReply r;
  int fd = overIpv6 ? connect_local6(port) : connect_local(port);
  if (fd < 0) return r;
  ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) r.raw.append(buf, static_cast<size_t>(n));
  ::close(fd);
  if (r.raw.rfind("HTTP/1.1 ", 0) == 0) r.status = std::stoi(r.raw.substr(9, 3));
  auto end = r.raw.find("\r\n\r\n");
  if (end != std::string::npos) r.body = r.raw.substr(end + 4);
  return r;
}

inline RawReply get(int port, const std::string& target, const std::string& method = "GET", bool overIpv6 = false) {
  return raw_request(port, method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n", overIpv6);
}

class AuthEvents {
 public:
  void operator()(const std::string& payload) {
    std::lock_guard lock(mu_);
    payloads_.push_back(payload);
    cv_.notify_all();
  }
  // Waits (with a generous cap) for the n-th event.
  nlohmann::json wait(size_t n = 1) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(20), [&] { return payloads_.size() >= n; });
    if (payloads_.size() < n) return nullptr;
    return nlohmann::json::parse(payloads_[n - 1]);
  }
  size_t count() {
    std::lock_guard lock(mu_);
    return payloads_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> payloads_;
};

}  // namespace pelmar::test
