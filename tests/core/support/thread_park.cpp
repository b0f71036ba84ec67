#include "core/support/thread_park.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

#include "support/eventually.hpp"

namespace pelmar::test {

namespace {

constexpr int kParkSignal = SIGUSR2;

// The pipe end the handler reads; set while a ThreadParker lives.
int park_fd = -1;
struct sigaction former {};

void hold(int) {
  const int saved = errno;
  char byte = 0;
  // The raw call: async-signal-safe, and no sanitizer's wrapper runs inside the handler.
  while (syscall(SYS_read, park_fd, &byte, 1) < 0 && errno == EINTR) {
  }
  errno = saved;
}

// Whether the thread is blocked in the system call `number` with `first` as its first argument,
// as /proc/self/task/<tid>/syscall says ("202 0x7f… …" for a futex wait; "running" otherwise).
bool blocked_in(pid_t tid, long number, uintptr_t first) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long call = -1;
  std::string arg;
  if (!(in >> call >> arg)) return false;
  return call == number && std::strtoull(arg.c_str(), nullptr, 16) == first;
}

}  // namespace

pid_t thread_tid() { return gettid(); }

bool waits_on(pid_t tid, const std::mutex& mu) {
  // A std::mutex is a pthread mutex whose futex word is its first member.
  return blocked_in(tid, SYS_futex, reinterpret_cast<uintptr_t>(&mu));
}

bool wait_until_waits_on(pid_t tid, const std::mutex& mu, const std::function<bool()>& done) {
  return test_support::eventually([&] { return (done && done()) || waits_on(tid, mu); });
}

ThreadParker::ThreadParker() {
  if (pipe2(fds_, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  park_fd = fds_[0];
  struct sigaction action {};
  action.sa_handler = hold;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(kParkSignal, &action, &former);
}

ThreadParker::~ThreadParker() {
  release();
  sigaction(kParkSignal, &former, nullptr);
  park_fd = -1;
  ::close(fds_[0]);
  ::close(fds_[1]);
}

bool ThreadParker::park(pid_t tid) {
  if (syscall(SYS_tgkill, getpid(), tid, kParkSignal) != 0) return false;
  parked_ = tid;
  return test_support::eventually([&] { return blocked_in(tid, SYS_read, static_cast<uintptr_t>(fds_[0])); });
}

void ThreadParker::release() {
  if (parked_ == 0) return;
  const char byte = 1;
  while (::write(fds_[1], &byte, 1) < 0 && errno == EINTR) {
  }
  const pid_t tid = parked_;
  parked_ = 0;
  test_support::eventually([&] { return !blocked_in(tid, SYS_read, static_cast<uintptr_t>(fds_[0])); });
}

}  // namespace pelmar::test
