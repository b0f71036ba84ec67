// Holding another thread of this process at a lock without a clock reading to hook: see that it
// is blocked on a given mutex, and park it there (in a signal handler) while the test lets other
// threads run past it, then let it go on. A thread parked while it waits for a mutex does not
// take the mutex when it is freed: it goes on waiting once let go.
#pragma once

#include <sys/types.h>

#include <functional>
#include <mutex>

namespace pelmar::test {

// The kernel's id of the calling thread (its name under /proc/self/task).
pid_t thread_tid();

// Whether the thread is blocked in locking `mu` (its futex wait names the mutex's own word).
bool waits_on(pid_t tid, const std::mutex& mu);

// Waits until the thread is blocked in locking `mu`, or `done` holds (when given); false when
// neither comes within the generous cap.
bool wait_until_waits_on(pid_t tid, const std::mutex& mu, const std::function<bool()>& done = nullptr);

// Parks one thread at a time in a handler of SIGUSR2 that blocks reading a pipe, until
// release() writes to it. The destructor lets a parked thread go and restores the signal's
// former action.
class ThreadParker {
 public:
  ThreadParker();
  ~ThreadParker();
  ThreadParker(const ThreadParker&) = delete;
  ThreadParker& operator=(const ThreadParker&) = delete;

  // Sends the signal and waits until the thread is seen held in the handler; false when it is
  // not within the cap.
  bool park(pid_t tid);
  // Lets the parked thread go on and waits (within the cap) until it has left the handler.
  void release();

 private:
  int fds_[2] = {-1, -1};
  pid_t parked_ = 0;
};

}  // namespace pelmar::test
