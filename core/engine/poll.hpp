// The poll thread: asks every known timer and one unknown timer number in turn for their records,
// broadcasts a queued clock sync at a computed instant, expires battery warnings, idles while the
// modem is paused or in command mode, and reopens the port when the modem is lost.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/base/clock.hpp"
#include "core/engine/engine.hpp"

namespace pelmar {

// Body of the thread "poll"; ends when the session's stop flag is set or the engine is gone.
// Catches everything.
void poll_loop(std::weak_ptr<Engine> engine, std::shared_ptr<PollSession> session);

// The clock-sync broadcast's instant for a request taken at `now_us`: the 10 ms boundary more
// than 15 ms and at most 25 ms ahead.
int64_t sync_instant_us(int64_t now_us);
// The broadcast's time text, "%H:%M:%S.hh" of the local wall clock at `instant_us` + 10 ms:
// the send begins 13 ms before the instant, and the frame takes about 23 ms to go out whole.
std::string sync_time_text(int64_t instant_us);

}  // namespace pelmar
