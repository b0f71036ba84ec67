// The browser login: PKCE values, the authorize address, the pending-login and tokens slots the
// application state owns, starting and cancelling an attempt (its thread "oauth" is in
// login_attempt.hpp), and the texts of its outcome.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/base/clock.hpp"
#include "core/base/result.hpp"
#include "core/base/spawn.hpp"
#include "core/engine/engine.hpp"
#include "core/service/clubs.hpp"
#include "core/service/service.hpp"

namespace pelmar {

// One unfinished browser login. Setting `cancel` asks its callback thread to give up.
struct PendingLogin {
  std::string login_url;
  std::shared_ptr<std::atomic<bool>> cancel;
};

// The login's two slots of the application state; each mutex is taken alone.
struct AuthState {
  std::mutex login_mu;
  std::optional<PendingLogin> pending_login;
  std::mutex tokens_mu;
  std::optional<Tokens> tokens;
  // Bumped by the operator's cancel and forget. Every attempt begun before gives up, also one
  // that already has its code and is exchanging it, and also one that a newer Authorize took
  // out of the slot. A newer Authorize alone only ends an attempt's wait for the browser.
  std::atomic<uint64_t> withdrawals{0};
};

// What the login needs of the application. Both may be called from the "oauth" thread.
struct LoginHooks {
  // Sends the event `auth` with this JSON payload to every window.
  std::function<void(const std::string& payload_json)> emit_auth;
  // Opens the address in the system browser (never through a shell). open_in_browser when empty.
  std::function<Status(const std::string& url)> open_browser;
};


struct LoginSetup {
  std::weak_ptr<Engine> engine;  // its logger takes the login's log lines
  std::shared_ptr<AuthState> auth;
  LoginHooks hooks;
  ServiceConfig service = default_service_config();
  // The 300 s wait for the browser; a monotonic clock when none is given.
  std::shared_ptr<Clock> deadline_clock;
};

// 32 random bytes as 43 base64url characters; serves for the verifier and the state.
std::string make_code_verifier();
std::string base64url(const unsigned char* bytes, size_t size);
// base64url of the SHA-256 of the verifier's text.
std::string code_challenge(const std::string& verifier);
// "{}/login/authorize?{}" with the seven pairs of the request.
std::string authorize_url(const ServiceConfig& service, const std::string& challenge, const std::string& state);

// The operator's cancel: takes the pending login out of its slot, sets its cancel flag and
// withdraws every attempt begun so far, one exchanging its code included. Returns whether
// there was a pending login.
bool cancel_pending_login(AuthState& auth);
// cancel_pending_login, then drops the tokens.
void forget_login(AuthState& auth);

// The start of an attempt after any previous one was cancelled and waited for: binds the
// listener, starts "oauth", opens the browser, stores the new PendingLogin. Returns the login
// address, or "couldn't listen for the login on port {} ({})" / the thread start's error.
Result<std::string> begin_login(const LoginSetup& setup);
// The whole command for a caller on a blocking worker: ends a previous attempt's wait, waits
// 400 ms when there was one, then begin_login. A previous attempt that already has its code
// finishes its login (its listener is still open then, so this start cannot bind).
Result<std::string> login_start(const LoginSetup& setup);

// ---- the attempt's outcome -----------------------------------------------------------------

struct LoginFailure {
  enum class Kind { Cancelled, NotFinished, Browser, Other };
  Kind kind = Kind::Other;
  std::string text;  // Browser: the error value; Other: the text
};

std::string login_error_text(const LoginFailure& failure);

struct AuthResult {
  enum class State { Done, Error, Cancelled };
  State state = State::Cancelled;
  std::optional<UserProfile> user;  // Done
  std::vector<Club> clubs;          // Done
  std::string message;              // Error
};

std::string auth_result_json(const AuthResult& result);

// The HTML answer to the browser.
std::string login_result_page(const std::string& title, const std::string& text);

// The first value of `key` in a request target's query, form-decoded; none without it.
std::optional<std::string> query_param(const std::string& target, const std::string& key);

}  // namespace pelmar
