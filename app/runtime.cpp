/*
 * Runs queued closures on a pool of worker threads, and starts detached named threads outside that
 * pool. spawn queues a task and tries to add a worker when too few are idle; workers loop in
 * work(), taking tasks in queue order and leaving after keep_alive without one. A worker that
 * times out moves its own handle to `finished`, where a later spawn or the destructor joins it.
 * `mu` guards the queue, both handle lists and the counters, and is released while a task runs.
 */
#include "app/runtime.hpp"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

namespace pelmar {

struct TaskPool::Impl : std::enable_shared_from_this<Impl> {
  size_t max_threads;
  std::chrono::milliseconds keep_alive;
  mutable std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;
  std::unordered_map<std::thread::id, std::thread> workers;
  std::vector<std::thread> finished;  // workers that ended on their own, joined later
  size_t idle = 0;
  bool stopping = false;

  void start_worker_locked() {
    // The thread owns a reference to Impl, so the state outlives the TaskPool when the destructor
    // has to detach a worker.
    auto self = shared_from_this();
    std::thread t([self] { self->work(); });
    workers.emplace(t.get_id(), std::move(t));
  }

  void work() {
    set_thread_name("blocking");
    std::unique_lock lock(mu);
    for (;;) {
      if (queue.empty()) {
        // `stopping` is looked at only when the queue is empty, so tasks queued before the
        // destructor ran are still taken.
        if (stopping) break;
        ++idle;
        bool woke = cv.wait_for(lock, keep_alive, [this] { return stopping || !queue.empty(); });
        --idle;
        if (!woke) break;  // idle too long
        continue;
      }
      auto task = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      try {
        task();
      } catch (...) {
      }
      // Destroys the task's captures while unlocked: they may hold the last reference to the pool,
      // whose destructor locks `mu` and would deadlock if this thread already held it.
      task = nullptr;
      lock.lock();
    }
    // Leave: hand our own handle to the finished list so someone else joins it.
    auto it = workers.find(std::this_thread::get_id());
    if (it != workers.end()) {
      if (stopping) {
        // The destructor joins what is left in `workers`; nothing to do.
      } else {
        finished.push_back(std::move(it->second));
        workers.erase(it);
      }
    }
  }

  void reap_locked() {
    for (auto& t : finished) {
      if (t.joinable()) {
        if (t.get_id() == std::this_thread::get_id()) {
          t.detach();
        } else {
          t.join();  // it has left its loop; joining is immediate
        }
      }
    }
    finished.clear();
  }
};

TaskPool::TaskPool(size_t max_threads, std::chrono::milliseconds keep_alive) : impl_(std::make_shared<Impl>()) {
  impl_->max_threads = max_threads == 0 ? 1 : max_threads;
  impl_->keep_alive = keep_alive;
}

TaskPool::~TaskPool() {
  std::unordered_map<std::thread::id, std::thread> workers;
  std::vector<std::thread> finished;
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
    // Taking the handles out lets the joins below run without `mu`, which workers need in order to
    // finish. A worker then finds no entry of its own in work() and simply returns.
    workers.swap(impl_->workers);
    finished.swap(impl_->finished);
  }
  impl_->cv.notify_all();
  const auto me = std::this_thread::get_id();
  for (auto* list : {&finished}) {
    for (auto& t : *list) {
      if (!t.joinable()) continue;
      if (t.get_id() == me) t.detach(); else t.join();
    }
  }
  for (auto& [id, t] : workers) {
    if (!t.joinable()) continue;
    if (id == me) t.detach(); else t.join();
  }
}

void TaskPool::spawn(std::function<void()> task) {
  std::unique_lock lock(impl_->mu);
  impl_->reap_locked();
  impl_->queue.push_back(std::move(task));
  // A notified worker counts as idle until it wakes, so `idle` is compared with the whole queue.
  // With one idle worker, the first task gives 1 >= 1 and reuses it; a second one queued before it
  // wakes gives 1 >= 2, false, and starts a thread if the limit allows.
  if (impl_->idle >= impl_->queue.size() || impl_->workers.size() >= impl_->max_threads) {
    lock.unlock();
    impl_->cv.notify_one();
    return;
  }
  try {
    impl_->start_worker_locked();
  } catch (const std::system_error&) {
    // No new thread: the task waits for a busy worker to come free.
  }
  lock.unlock();
  impl_->cv.notify_one();
}

size_t TaskPool::threads() const {
  std::lock_guard lock(impl_->mu);
  return impl_->workers.size();
}

void set_thread_name(const std::string& name) {
  // Linux allows 16 bytes including the terminator and refuses a longer name rather than cutting
  // it.
  std::string cut = name.substr(0, 15);
  pthread_setname_np(pthread_self(), cut.c_str());
}

Status spawn_named_thread(const std::string& name, std::function<void()> body) {
  try {
    std::thread t([name, body = std::move(body)]() mutable {
      if (!name.empty()) set_thread_name(name);
      try {
        body();
      } catch (...) {
      }
    });
    t.detach();
    return {};
  } catch (const std::system_error& e) {
    return fail(e.code().message());
  }
}

}  // namespace pelmar
