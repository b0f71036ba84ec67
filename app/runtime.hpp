// The asynchronous runtime of the commands: a pool of threads that grows with demand and lets
// idle threads go. Every asynchronous command runs as one task on its own pool thread, so the
// blocking work it does (ports, modem exchanges, engine start and stop, HTTP) never holds up
// the thread that delivers the page's calls.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>

#include "core/base/result.hpp"

namespace pelmar {

inline constexpr const char* kBlockingTaskPanicked = "blocking task panicked";

class TaskPool {
 public:
  explicit TaskPool(size_t max_threads = 256, std::chrono::milliseconds keep_alive = std::chrono::seconds(10));
  // Lets queued tasks finish and joins the workers; a worker that releases the last reference
  // to the pool is left to end by itself (a destructor never joins its own thread).
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Queues the task; it runs on an idle worker or a new one. Exceptions escaping a task are
  // swallowed: tasks answer their callers themselves.
  void spawn(std::function<void()> task);
  // Threads currently alive (for tests).
  size_t threads() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// Runs the blocking closure on the calling pool thread and resolves to its value. A closure
// that ends abnormally (throws) resolves to the error "blocking task panicked", so the call that
// waits for it is still answered once.
template <class F>
auto run_blocking(F&& f) -> Result<std::invoke_result_t<F>> {
  using T = std::invoke_result_t<F>;
  try {
    if constexpr (std::is_void_v<T>) {
      f();
      return Result<void>();
    } else {
      return Result<T>(f());
    }
  } catch (...) {
    return fail(kBlockingTaskPanicked);
  }
}

// run_blocking for closures that themselves return a Result: one level of failure.
template <class F>
auto run_blocking_result(F&& f) -> std::invoke_result_t<F> {
  using R = std::invoke_result_t<F>;
  auto r = run_blocking(std::forward<F>(f));
  if (!r) return R(fail(r.error()));
  return std::move(*r);
}

// Starts a detached thread with the name (cut to 15 bytes) running the body; the body's
// exceptions are caught. Fails with the system's text when the thread cannot be created.
Status spawn_named_thread(const std::string& name, std::function<void()> body);

// Names the calling thread (cut to 15 bytes).
void set_thread_name(const std::string& name);

}  // namespace pelmar
