/*
 * Carries one browser login from the open loopback port to stored tokens and an emitted result.
 * wait_for_login runs wait_for_redirect, which yields tokens or a failure, and hands that to
 * complete_login, which loads the profile and clubs and puts the tokens into the shared AuthState.
 * The attempt's cancel flag counts only while waiting for the browser; the shared withdrawals
 * counter is compared with the attempt's own copy in the later stages too, up to the moment the
 * tokens are stored.
 */
#include "core/service/login_attempt.hpp"

#include <pthread.h>

#include <exception>
#include <utility>

#include <fmt/format.h>

#include "core/service/clubs.hpp"

namespace pelmar {

namespace {

const char* kExpiredTitle = "Login expired";
const char* kExpiredText = "This login link is out of date. Go back to the Pelmar App and click Authorize again.";
const char* kCancelledTitle = "Login cancelled";
const char* kCancelledText = "You can close this window.";
const char* kDoneTitle = "Logged in";
const char* kDoneText = "You can close this window and return to the Pelmar App.";

// The operator cancelled or forgot the login after this attempt began.
bool withdrawn(const LoginAttempt& a) { return a.auth && a.auth->withdrawals.load() != a.withdrawals; }

void answer_page(LoginListener& listener, LoginListener::Request& r, const char* title, const char* text) {
  listener.answer(r, 200, "text/html; charset=utf-8", login_result_page(title, text));
}

// The wait for the browser's redirect and the code exchange; tokens or why there are none.
struct WaitOutcome {
  // When this is empty, failure says why; when it is set, failure is left at its default.
  std::optional<Tokens> tokens;
  LoginFailure failure;
};

WaitOutcome wait_for_redirect(LoginAttempt& a) {
  Clock& clock = *a.deadline_clock;
  // Fixed once before the loop, so stray requests can't extend the wait: 300 s become 300,000,000
  // µs on the attempt's clock.
  const int64_t deadline =
      clock.now_us() + std::chrono::duration_cast<std::chrono::microseconds>(kLoginDeadline).count();
  while (true) {
    // Looked at again after each poll slice of 250 ms, so an idle wait notices a cancel within
    // about that time. It comes before the deadline test, so a cancel wins when both apply.
    if (a.cancel->load() || withdrawn(a)) return {std::nullopt, {LoginFailure::Kind::Cancelled, ""}};
    if (clock.now_us() > deadline) return {std::nullopt, {LoginFailure::Kind::NotFinished, ""}};
    auto next = a.listener->next(kLoginPollSlice);
    if (!next) return {std::nullopt, {LoginFailure::Kind::Other, next.error()}};
    // An empty optional means that the slice ran out without a request, which is no failure.
    if (!next->has_value()) continue;
    LoginListener::Request req = std::move(**next);
    auto url = parse_callback_target(req.target);
    if (!url) {
      a.listener->answer(req, 500, "", "");
      continue;
    }
    if (url->path != kLoginCallbackPath) {
      a.listener->answer(req, 404, "", "");
      continue;
    }
    const std::string query = url->query.value_or("");
    // parse_callback_target cut off the question mark, so it is put back for query_param.
    auto state = query_param("?" + query, "state");
    // The state is compared before error or code is read, so a redirect belonging to another
    // attempt can neither end this one nor supply its code. The browser gets the expired page and
    // the wait goes on.
    if (!state || *state != a.state) {
      answer_page(*a.listener, req, kExpiredTitle, kExpiredText);
      continue;
    }
    if (auto error = query_param("?" + query, "error")) {
      answer_page(*a.listener, req, kCancelledTitle, kCancelledText);
      return {std::nullopt, {LoginFailure::Kind::Browser, *error}};
    }
    auto code = query_param("?" + query, "code");
    if (!code) {
      a.listener->answer(req, 400, "", "");
      continue;
    }
    // The browser is answered before the exchange, so its page doesn't wait for the service. A
    // failed exchange is therefore reported only through the returned failure.
    answer_page(*a.listener, req, kDoneTitle, kDoneText);
    auto tokens = exchange_code(a.service, *code, a.verifier);
    if (!tokens) return {std::nullopt, {LoginFailure::Kind::Other, tokens.error()}};
    return {std::move(*tokens), {}};
  }
}

AuthResult complete_login(LoginAttempt& a, WaitOutcome outcome) {
  a.listener.reset();  // the port is free from here on
  AuthResult result;
  auto cancelled = [&] {
    AuthResult r;
    r.state = AuthResult::State::Cancelled;
    return r;
  };
  if (!outcome.tokens) {
    if (outcome.failure.kind == LoginFailure::Kind::Cancelled) return cancelled();
    std::string text = login_error_text(outcome.failure);
    log_through(a.engine, LogLevel::Error, fmt::format("Login failed: {}", text));
    result.state = AuthResult::State::Error;
    result.message = text;
    return result;
  }
  // Once the code is here only the operator's cancel or forget ends the login (a newer
  // Authorize click does not): the new tokens are then dropped.
  if (withdrawn(a)) return cancelled();
  Tokens tokens = std::move(*outcome.tokens);
  log_through(a.engine, LogLevel::Success, "Successfully authorized with Tarvik!");

  std::optional<UserProfile> profile;
  // Starts as a failure only to have a value; both branches below replace it.
  Result<std::vector<Club>> clubs = fail("");
  auto access = fresh_access_token(a.service, tokens);
  if (!access) {
    // Without an access token the profile and clubs are skipped, but the tokens are still stored
    // below and the result says that the login itself worked.
    clubs = fail(access.error());
  } else {
    // Each service call can block for a while, so a withdrawal is looked for again before the next
    // one starts.
    if (withdrawn(a)) return cancelled();
    profile = fetch_user_profile(a.service, *access);
    // A missing profile doesn't fail the login; result.user then stays empty.
    if (profile) {
      std::string who = profile->name ? *profile->name : profile->email ? *profile->email : "User";
      log_through(a.engine, LogLevel::Success, fmt::format("Authenticated as: {}", who));
    }
    if (withdrawn(a)) return cancelled();
    clubs = fetch_club_list(a.service, *access);
    if (clubs) log_through(a.engine, LogLevel::Success, fmt::format("Loaded {} club(s)", clubs->size()));
  }
  {
    // Checked under the tokens lock: a forget withdraws the attempts before it empties the
    // slot, so it either sees these tokens and drops them, or they are never stored.
    std::lock_guard lock(a.auth->tokens_mu);
    if (withdrawn(a)) return cancelled();
    a.auth->tokens = std::move(tokens);
  }
  // Reported only after the tokens are stored, so a failed club list leaves the user logged in.
  if (!clubs) {
    log_through(a.engine, LogLevel::Error, fmt::format("Failed to fetch clubs: {}", clubs.error()));
    result.state = AuthResult::State::Error;
    result.message = fmt::format("Logged in, but couldn't load your clubs ({}).", clubs.error());
    return result;
  }
  result.state = AuthResult::State::Done;
  result.user = std::move(profile);
  result.clubs = std::move(*clubs);
  return result;
}

}  // namespace

void wait_for_login(LoginAttempt attempt) {
  pthread_setname_np(pthread_self(), "oauth");
  AuthResult result;
  // An exception leaving a thread's function would end the whole program, so each one becomes an
  // Error result here.
  try {
    WaitOutcome outcome = wait_for_redirect(attempt);
    result = complete_login(attempt, std::move(outcome));
  } catch (const std::exception& e) {
    // The exception may have come before complete_login released the port; a second reset does
    // nothing.
    attempt.listener.reset();
    result = AuthResult{};
    result.state = AuthResult::State::Error;
    result.message = e.what();
    log_through(attempt.engine, LogLevel::Error, fmt::format("Login failed: {}", result.message));
  } catch (...) {
    attempt.listener.reset();
    result = AuthResult{};
    result.state = AuthResult::State::Error;
    result.message = "the login ended unexpectedly";
    log_through(attempt.engine, LogLevel::Error, fmt::format("Login failed: {}", result.message));
  }
  // Cancelled and failed attempts are emitted too. The separate try keeps an exception from the
  // hook or from building the JSON inside this thread.
  try {
    if (attempt.hooks.emit_auth) attempt.hooks.emit_auth(auth_result_json(result));
  } catch (...) {
  }
}

}  // namespace pelmar
