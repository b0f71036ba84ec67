#include "core/engine.hpp"

#include <utility>

#include "core/store.hpp"

namespace pelmar {

Engine::Engine(EngineData data_in, std::unique_ptr<Logger> logger_in, PortOpener opener_in, HttpAgent http_in,
               std::shared_ptr<Clock> clock_in)
    : data(std::move(data_in)),
      logger(logger_in ? std::move(logger_in) : std::make_unique<Logger>(std::nullopt, clock_in)),
      opener(std::move(opener_in)),
      http(std::move(http_in)),
      clock(clock_in ? std::move(clock_in) : system_clock()) {}

Engine::~Engine() {
  // Nobody else can reach the data any more: no lock needed. Errors have nowhere to go.
  try {
    (void)save_devices_and_records(data);
  } catch (...) {
  }
  // A poll thread still running when the last reference goes (it may be this very thread)
  // must not be joined here, and destroying a joinable thread would end the program.
  try {
    std::shared_ptr<PollSession> s = std::move(session);
    if (s) {
      s->stop.store(true);
      std::lock_guard lock(s->thread_mu);
      if (s->thread && s->thread->joinable()) s->thread->detach();
    }
  } catch (...) {
  }
}

void set_listener(Engine& engine, std::shared_ptr<Listener> listener) {
  std::shared_ptr<Listener> old;
  {
    std::lock_guard lock(engine.listener_mu);
    old = std::exchange(engine.listener, std::move(listener));
  }
}

}  // namespace pelmar
