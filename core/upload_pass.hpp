// One pass of the upload worker and the reading of the times target's reply, apart from the
// thread so tests can run the schedule pass by pass.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "core/engine.hpp"
#include "core/http_client.hpp"

namespace pelmar {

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

}  // namespace pelmar
