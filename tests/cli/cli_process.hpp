// pelmar-cli --ui as the tests run it: a child process in simulation with its data in a
// temporary home, and the page's side of its bridge.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace pelmar::cli_test {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr auto kCap = std::chrono::seconds(60);

// Whether this build, and so the pelmar-cli it runs, is the sanitized one. Its memory figures
// are not the program's: freed memory is held back for a while to catch reads after it is gone,
// so the tests hold a process's memory to their bounds in the release build only.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A field of /proc/PID/status in kB ("VmRSS", "VmHWM"), 0 when it is not there.
inline long status_kb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return 0;
}

// Whether `received` holds a whole answer: its head and as much body as the head announces (the
// head alone, to a head request), past an invitation to go on, which has no body.
inline bool answer_complete(std::string_view received, bool head_only = false) {
  const size_t start = received.starts_with("HTTP/1.1 100 ") ? received.find("\r\n\r\n") + 4 : 0;
  const size_t head = received.find("\r\n\r\n", start);
  if (head == std::string_view::npos) return false;
  if (head_only) return true;
  const size_t length = received.find("Content-Length: ", start);
  return length != std::string_view::npos && length < head &&
         received.size() >= head + 4 + std::stoul(std::string(received.substr(length + 16, 20)));
}

// How often `what` occurs in `text`.
inline size_t count_of(std::string_view text, std::string_view what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string_view::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

inline size_t open_descriptors(pid_t pid) {
  std::error_code ec;
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

// A connection to 127.0.0.1:port that is being made; with a receive buffer of that many bytes
// (the kernel doubles it) when one is given, set before it connects.
inline int connect_nonblocking(int port, int receive_buffer = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct TempDir {
  TempDir() {
    std::random_device rd;
    path = std::filesystem::temp_directory_path() / ("pelmar-cli-test-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::filesystem::path path;
};

// Limits on open descriptors to start a process with.
struct DescriptorLimit {
  unsigned soft = 0;
  unsigned hard = 0;
};

// pelmar-cli --ui as a child process; its first line on stdout is its address. With a stack
// limit, the main thread's stack and every other thread's default one are that size.
class CliProcess {
 public:
  explicit CliProcess(const std::filesystem::path& dataHome, std::optional<DescriptorLimit> limit = std::nullopt,
                      std::optional<size_t> stack_bytes = std::nullopt) {
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string binary = std::string(PELMAR_TEST_BINARY_DIR) + "/cli/pelmar-cli";
    std::vector<std::string> env = {"PELMAR_SIMULATE=1", "XDG_DATA_HOME=" + dataHome.string(),
                                    "HOME=" + dataHome.string(), "TZ=UTC", "PATH=/usr/bin:/bin",
                                    // In a sanitized build a report ends it with a status of its own.
                                    "ASAN_OPTIONS=exitcode=" + std::to_string(kSanitizerExit),
                                    "UBSAN_OPTIONS=print_stacktrace=1:exitcode=" + std::to_string(kSanitizerExit)};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // prlimit sets the limits and then becomes the program, under the same process id.
    std::vector<std::string> args;
    if (limit || stack_bytes) args.push_back("/usr/bin/prlimit");
    if (limit) args.push_back("--nofile=" + std::to_string(limit->soft) + ":" + std::to_string(limit->hard));
    if (stack_bytes) args.push_back("--stack=" + std::to_string(*stack_bytes) + ":" + std::to_string(*stack_bytes));
    if (limit || stack_bytes) args.push_back("--");
    args.push_back(binary);
    args.push_back("--ui");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    stdout_ = out[0];
  }

  ~CliProcess() {
    if (pid_ > 0 && !reaped_) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped(status);
      } else {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
    }
    if (stdout_ >= 0) close(stdout_);
  }

  // The first line on stdout, within the cap.
  std::string first_line() {
    std::string line;
    const auto end = std::chrono::steady_clock::now() + kCap;
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{stdout_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char c;
      if (read(stdout_, &c, 1) != 1) break;
      if (c == '\n') return line;
      line += c;
    }
    return line;
  }

  // Sends the signal and waits for the exit status (-1 when it does not end within the cap).
  int terminate(int sig) {
    kill(pid_, sig);
    const auto end = std::chrono::steady_clock::now() + kCap;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped(status);
        return exit_status_;
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }

  bool started() const { return pid_ > 0; }
  // Whether the process is still running (not ended, by a signal or otherwise).
  bool running() {
    if (pid_ <= 0 || reaped_) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) != pid_) return true;
    reaped(status);
    return false;
  }
  pid_t pid() const { return pid_; }
  // How the process ended, as terminate() tells it, once running() has found it ended; -1 before.
  int exit_status() const { return exit_status_; }
  // The CPU time the process has spent so far, user and system, in seconds (in clock ticks).
  double cpu_seconds() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string stat;
    std::getline(in, stat);
    // After the name in parentheses: state (field 3) ... utime (14) and stime (15).
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long long ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i >= 14) ticks += std::stoll(field);
    }
    return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }

 private:
  // The status a sanitized pelmar-cli ends with when a sanitizer reports a fault; a release build
  // never exits with it.
  static constexpr int kSanitizerExit = 86;

  // Notes the child's end, and fails the test that runs it when a sanitizer ended it, however the
  // test itself fares: the report is on the test's stderr.
  void reaped(int status) {
    reaped_ = true;
    exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (WIFEXITED(status) && WEXITSTATUS(status) == kSanitizerExit) {
      ADD_FAILURE() << "pelmar-cli stopped on a sanitizer's report (on stderr above)";
    }
  }

  pid_t pid_ = -1;
  int stdout_ = -1;
  bool reaped_ = false;
  int exit_status_ = -1;
};

// The page's side: takes the secret from the printed address, as the page does, and then sends
// it with every request.
struct Bridge {
  explicit Bridge(const std::string& launch) {
    // "http://127.0.0.1:PORT/?token=…"
    const auto colon = launch.rfind(':');
    port = std::stoi(launch.substr(colon + 1));
    if (const auto at = launch.find("?token="); at != std::string::npos) token = launch.substr(at + 7);
  }
  httplib::Headers headers() const { return {{"X-Pelmar-Token", token}}; }
  json invoke(const std::string& command, const json& args = json::object(), int* status = nullptr) {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(60, 0);
    auto r = c.Post(("/invoke/" + command).c_str(), headers(), args.dump(), "application/json");
    if (!r) return json{{"error", "no reply"}};
    if (status) *status = r->status;
    return json::parse(r->body);
  }
  json result(const std::string& command, const json& args = json::object()) {
    auto r = invoke(command, args);
    EXPECT_TRUE(r.contains("result")) << command << ": " << r.dump();
    return r.value("result", json());
  }
  int port = 0;
  std::string token;
};

// The page's side as a browser runs it: one connection kept open between its requests, which go
// out without Nagle's delay; `opened` counts the connections it had to open.
struct KeptClient {
  explicit KeptClient(int port) : client("127.0.0.1", port) {
    client.set_keep_alive(true);
    client.set_tcp_nodelay(true);
    client.set_read_timeout(60, 0);
    client.set_socket_options([this](socket_t) { ++opened; });
  }
  KeptClient(const KeptClient&) = delete;
  KeptClient& operator=(const KeptClient&) = delete;

  httplib::Client client;
  std::atomic<size_t> opened{0};
};

// The page's commands over the connection it keeps, with the secret.
class KeptBridge {
 public:
  explicit KeptBridge(const Bridge& bridge) : kept_(bridge.port), headers_(bridge.headers()) {}
  json invoke(const std::string& command, const json& args = json::object()) {
    auto r = kept_.client.Post(("/invoke/" + command).c_str(), headers_, args.dump(), "application/json");
    if (!r) return json{{"error", "no reply"}};
    return json::parse(r->body, nullptr, false);
  }
  // The connections opened so far.
  size_t connections() const { return kept_.opened; }

 private:
  KeptClient kept_;
  httplib::Headers headers_;
};

// A plain connection that sends what a test writes, as a stranger or a broken page would, and
// reads the answers as they come.
class RawClient {
 public:
  explicit RawClient(int port, int receive_buffer = 0) : fd_(connect_nonblocking(port, receive_buffer)) {}
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool send(const std::string& bytes) {
    size_t off = 0;
    while (fd_ >= 0 && off < bytes.size()) {
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, 10000) != 1) return false;
      const ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return fd_ >= 0;
  }
  int fd() const { return fd_; }
  // Whether the server has sent anything, without reading it.
  bool answered() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }
  // The whole answer: until the server closes the connection or the body its head announces has
  // come (the head alone, to a head request), within 10 s.
  std::string answer(bool head_only = false) {
    std::string out;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!answer_complete(out, head_only) && std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[65536];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  int fd_;
};

// pelmar-cli, with its default limits, started for requests a test writes itself (under a stack
// limit, when given): the page's side of its bridge, the Host line every request carries, and one
// request at a time on a connection of its own.
struct CliTarget {
  explicit CliTarget(std::optional<size_t> stack_bytes = std::nullopt)
      : cli(home.path, std::nullopt, stack_bytes),
        bridge(cli.first_line()),
        host("Host: 127.0.0.1:" + std::to_string(bridge.port) + "\r\n") {}
  // The whole answer to the request, or nothing when it could not be sent.
  std::string ask(const std::string& request) {
    RawClient s(bridge.port);
    return s.send(request) ? s.answer(request.starts_with("HEAD ")) : std::string();
  }
  TempDir home;
  CliProcess cli;
  Bridge bridge;
  const std::string host;
};

}  // namespace pelmar::cli_test
