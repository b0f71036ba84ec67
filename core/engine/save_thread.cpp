#include "core/engine/save_thread.hpp"

#include <pthread.h>

#include <chrono>

#include "core/store/store_writer.hpp"

namespace pelmar {

namespace {

// One wake-up: false when the thread should end.
bool persist_once(const std::weak_ptr<Engine>& weak) {
  std::shared_ptr<Engine> engine = weak.lock();
  if (!engine) return false;
  if (engine->closing.load()) return false;
  std::vector<std::string> texts;
  {
    std::lock_guard lock(engine->data_mu);
    texts.swap(engine->data.queuedErrors);
    if (engine->data.devicesDirty || engine->data.recordsDirty) {
      for (std::string& t : save_devices_and_records(engine->data)) texts.push_back(std::move(t));
    }
  }
  for (std::string& t : texts) engine->log().error(std::move(t));
  return true;
  // When this was the last reference, the engine's teardown runs here, on this thread.
}

}  // namespace

void persist_loop(std::weak_ptr<Engine> weak) {
  pthread_setname_np(pthread_self(), "flush");
  for (;;) {
    try {
      // Hold only the clock while sleeping, never the engine.
      std::shared_ptr<Clock> clock;
      if (auto engine = weak.lock()) {
        clock = engine->clock;
      } else {
        return;
      }
      clock->sleep_for(std::chrono::seconds(1));
      if (!persist_once(weak)) return;
    } catch (...) {
      // Nothing may escape a thread; the next wake-up tries again.
      try {
        if (auto engine = weak.lock()) engine->log().error("The save thread met an unexpected error");
      } catch (...) {
      }
    }
  }
}

}  // namespace pelmar
