#include "core/engine/engine_link.hpp"

#include "core/engine/messages.hpp"

namespace pelmar {

Result<std::shared_ptr<Link>, IoError> open_engine_link(const std::shared_ptr<Engine>& engine,
                                                        const std::string& path) {
  std::weak_ptr<Engine> weak = engine;
  LineSink sink = [weak](std::string_view line) {
    // Runs on the reader thread. When this is the last reference, the engine ends here, which
    // is safe: nothing in its teardown joins a thread.
    std::shared_ptr<Engine> e = weak.lock();
    if (!e) return;
    try {
      handle_message(*e, line);
    } catch (...) {
      // A line that cannot be handled (out of memory) is lost; the reader goes on.
    }
  };
  return open_link(engine->opener, path, std::move(sink));
}

}  // namespace pelmar
