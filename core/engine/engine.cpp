#include "core/engine/engine.hpp"

#include <utility>

#include "core/store/store_writer.hpp"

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

void log_through(const std::weak_ptr<Engine>& weak, LogLevel level, const std::string& text) {
  if (auto engine = weak.lock()) engine->log().log(level, text);
}

std::vector<LogEntry> log_entries(Engine& engine) { return engine.log().entries(); }

}  // namespace pelmar
