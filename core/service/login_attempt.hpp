// One login attempt's thread "oauth": waits for the browser's redirect on the loopback
// listener, exchanges the code, loads the profile and the clubs, and stores the tokens.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core/service/auth.hpp"
#include "core/service/login_listener.hpp"

namespace pelmar {

// Everything one attempt's thread owns.
struct LoginAttempt {
  std::weak_ptr<Engine> engine;
  std::shared_ptr<AuthState> auth;
  LoginHooks hooks;
  ServiceConfig service;
  std::shared_ptr<Clock> deadline_clock;
  std::string state;
  std::string verifier;
  std::unique_ptr<LoginListener> listener;
  std::shared_ptr<std::atomic<bool>> cancel;  // ends the wait for the browser
  uint64_t withdrawals = 0;                   // AuthState::withdrawals when the attempt began
};

inline constexpr std::chrono::seconds kLoginDeadline{300};
inline constexpr std::chrono::milliseconds kLoginPollSlice{250};

// Runs the attempt to its end: answers the browser, exchanges the code, loads the profile and
// the clubs, stores the tokens and emits `auth` exactly once.
void wait_for_login(LoginAttempt attempt);

}  // namespace pelmar
