// One pass of the upload worker: prunes yesterday's synced records, sends at most one batch of
// one timer's records, and reads the times target's reply (batch size, back-off and refusal
// delays). Apart from the thread, so tests can run the schedule pass by pass.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "core/engine/engine.hpp"
#include "core/service/http_client.hpp"

namespace pelmar {

// How long the worker waits after a pass with nothing to send (ms).
inline constexpr int64_t kUploadIdleWaitMs = 1000;

struct UploadOutcome {
  enum class Kind { Accepted, Retryable, Coded };
  Kind kind = Kind::Retryable;
  std::string text;                     // failures
  int64_t delayMs = 0;                  // coded refusals
  std::optional<std::string> clubName;  // accepted, when the reply names the club
};

// Only a 2xx reply is accepted; the service's refusal codes pick the text and the delay.
UploadOutcome classify_upload_reply(const HttpOutcome& reply, std::chrono::milliseconds timeout);

// Prunes, then sends at most one batch. Returns how long to wait before the next pass (ms).
int64_t upload_pass(Engine& engine, const std::string& defaultTarget);

// Records synced before this instant are pruned: today's local midnight in microseconds, the
// earlier one when midnight occurs twice, 0 when it does not occur today.
int64_t prune_cutoff_us(int64_t now_us);

}  // namespace pelmar
