/*
 * A flag under upload_mu marks a running pass, and the condition variable wakes whoever waits for
 * its end. Each successful begin_upload_pass needs its end_upload_pass, or a waiter stays until
 * its bound runs out.
 */
#include "core/engine/upload_gate.hpp"

namespace pelmar {

bool begin_upload_pass(Engine& engine) {
  std::lock_guard lock(engine.upload_mu);
  if (engine.closing.load()) return false;
  engine.uploadPassRunning = true;
  return true;
}

void end_upload_pass(Engine& engine) {
  {
    std::lock_guard lock(engine.upload_mu);
    engine.uploadPassRunning = false;
  }
  // Notified after the lock is released, so the woken waiter can take the mutex at once.
  engine.upload_cv.notify_all();
}

void wait_for_upload_pass(Engine& engine, std::chrono::milliseconds bound) {
  Clock& clock = *engine.clock;
  const int64_t deadline = clock.monotonic_us() + std::chrono::duration_cast<std::chrono::microseconds>(bound).count();
  std::unique_lock lock(engine.upload_mu);
  // Short slices, so that a test clock moved past the deadline is noticed.
  while (engine.uploadPassRunning && clock.monotonic_us() < deadline)
    engine.upload_cv.wait_for(lock, std::chrono::milliseconds(50));
}

}  // namespace pelmar
