/*
 * A loop runs one upload pass at a time and then sleeps for as long as that pass asked, until the
 * engine is gone or the gate refuses.
 */
#include "core/service/upload_worker.hpp"

#include <pthread.h>

#include <utility>

#include "core/engine/upload_gate.hpp"
#include "core/service/service.hpp"
#include "core/service/upload_pass.hpp"

namespace pelmar {

void run_uploader(std::weak_ptr<Engine> engine) { run_uploader(std::move(engine), default_service_config().webBase); }

void run_uploader(std::weak_ptr<Engine> weak, std::string defaultTarget) {
  pthread_setname_np(pthread_self(), "upload");
  while (true) {
    int64_t wait = kUploadIdleWaitMs;
    std::shared_ptr<Clock> clock;
    {
      std::shared_ptr<Engine> engine = weak.lock();
      if (!engine || !begin_upload_pass(*engine)) return;
      // The clock is kept on its own so that the sleep does not need the engine.
      clock = engine->clock;
      try {
        wait = upload_pass(*engine, defaultTarget);
      } catch (...) {
        // An exception is absorbed so that end_upload_pass still runs.
        wait = kUploadIdleWaitMs;
      }
      end_upload_pass(*engine);
    }  // the strong reference goes before the sleep
    clock->sleep_for(std::chrono::milliseconds(wait));
  }
}

}  // namespace pelmar
