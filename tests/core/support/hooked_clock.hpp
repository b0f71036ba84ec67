// A test clock that runs a hook once, on the first reading of the time made by one thread once
// it is armed: a way to act at a precise point of another thread's work (the first time it
// reads the clock) without timing it.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace pelmar::test {

template <class Base>
class ThreadHooked : public Base {
 public:
  using Base::Base;
  int64_t now_us() const override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mu_);
      if (hook_ && std::this_thread::get_id() == thread_) hook.swap(hook_);
    }
    if (hook) hook();
    return Base::now_us();
  }
  void arm(std::thread::id thread, std::function<void()> hook) {
    std::lock_guard lock(mu_);
    thread_ = thread;
    hook_ = std::move(hook);
  }

 private:
  mutable std::mutex mu_;
  std::thread::id thread_;
  mutable std::function<void()> hook_;
};

}  // namespace pelmar::test
