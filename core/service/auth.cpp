/*
 * Starts a browser login, hands the waiting to a detached thread and keeps a handle to it in
 * AuthState. The listener is bound before the browser opens, so the redirect has somewhere to
 * arrive. An attempt can be stopped in two ways: its shared cancel flag, reached through the
 * pending slot, and the withdrawals counter, which it copies at its start. The remaining functions
 * read parameters from a request target and turn an outcome into text, JSON or a page.
 */
#include "core/service/auth.hpp"

#include <pthread.h>
#include <sodium.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

#include "core/base/text.hpp"
#include "core/service/login_attempt.hpp"
#include "core/service/login_listener.hpp"

namespace pelmar {

namespace {

constexpr const char* kScope = "Club.list,fetch TimingDevice.list,fetch,update,create";
constexpr std::chrono::milliseconds kCancelGrace{400};

// The function-local static makes sodium_init run once, even when several threads arrive together.
// The functions here that use libsodium call this first.
void init_sodium() {
  static const int rc = sodium_init();
  (void)rc;
}

// Turns "+" into a space and "%41" into "A"; an incomplete or non-hex escape such as the end of
// "100%" stays as it is. UTF-8 is decoded only at the end, because a character like "%C3%A9" is
// whole only once both bytes are joined.
std::string form_decode(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return decode_utf8_lossy(out);
}

// Takes the pending login out of its slot and ends its wait. Returns whether there was one.
bool take_pending_login(AuthState& auth) {
  std::optional<PendingLogin> previous;
  {
    // The swap under the lock means only one caller gets a given login, and the flag is set after
    // the lock is released.
    std::lock_guard lock(auth.login_mu);
    previous.swap(auth.pending_login);
  }
  if (!previous) return false;
  if (previous->cancel) previous->cancel->store(true);
  return true;
}

}  // namespace

std::string base64url(const unsigned char* bytes, size_t size) {
  init_sodium();
  std::string out(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes, size, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  // The encoded length includes the terminating NUL, which is cut off here: 32 bytes need 44
  // characters of room and give 43 of text.
  out.resize(std::strlen(out.c_str()));
  return out;
}

std::string make_code_verifier() {
  init_sodium();
  unsigned char bytes[32];
  randombytes_buf(bytes, sizeof bytes);
  std::string text = base64url(bytes, sizeof bytes);
  // Wipes the raw bytes from the stack; the returned text is the only copy the caller has to look
  // after.
  sodium_memzero(bytes, sizeof bytes);
  return text;
}

std::string code_challenge(const std::string& verifier) {
  init_sodium();
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size());
  return base64url(digest, sizeof digest);
}

std::string authorize_url(const ServiceConfig& service, const std::string& challenge, const std::string& state) {
  // Only the challenge and the state go into the address. The verifier stays with the attempt.
  std::string query = form_urlencode({{"client_id", service.clientId},
                                      {"redirect_uri", login_redirect_uri()},
                                      {"response_type", "code"},
                                      {"scope", kScope},
                                      {"code_challenge", challenge},
                                      {"code_challenge_method", "S256"},
                                      {"state", state}});
  return fmt::format("{}/login/authorize?{}", service.loginSite, query);
}

bool cancel_pending_login(AuthState& auth) {
  // Counts up even when the slot is empty, so a false return says nothing about attempts that are
  // no longer in the slot.
  auth.withdrawals.fetch_add(1);
  return take_pending_login(auth);
}

void forget_login(AuthState& auth) {
  // Withdrawing comes first; dropping the tokens first would leave a gap in which a running
  // attempt could still store new ones. It also releases login_mu before tokens_mu is taken.
  cancel_pending_login(auth);
  std::lock_guard lock(auth.tokens_mu);
  auth.tokens.reset();
}

Result<std::string> begin_login(const LoginSetup& setup) {
  if (!setup.auth) return fail("the login is not set up");
  auto listener = LoginListener::bind(kLoginPort);
  if (!listener) return fail(fmt::format("couldn't listen for the login on port {} ({})", kLoginPort, listener.error()));
  std::string verifier = make_code_verifier();
  std::string state = make_code_verifier();
  std::string url = authorize_url(setup.service, code_challenge(verifier), state);
  // Shared by the attempt and the pending slot, so the flag stays valid whichever of them goes
  // first.
  auto cancel = std::make_shared<std::atomic<bool>>(false);

  LoginAttempt attempt;
  attempt.engine = setup.engine;
  attempt.auth = setup.auth;
  attempt.hooks = setup.hooks;
  attempt.service = setup.service;
  attempt.deadline_clock = setup.deadline_clock ? setup.deadline_clock : monotonic_clock();
  attempt.state = std::move(state);
  attempt.verifier = std::move(verifier);
  attempt.listener = std::move(*listener);
  attempt.cancel = cancel;
  // Must be read before the thread starts: a withdrawal from here on makes the counter differ from
  // this copy.
  attempt.withdrawals = setup.auth->withdrawals.load();
  try {
    std::thread([a = std::move(attempt)]() mutable { wait_for_login(std::move(a)); }).detach();
  } catch (const std::system_error& e) {
    return fail(e.code().message());  // the attempt, and with it the listener, is gone
  }

  // A browser that won't open doesn't fail the login. The thread keeps waiting, and the address is
  // still returned for the operator to copy.
  Status opened = setup.hooks.open_browser ? setup.hooks.open_browser(url) : open_in_browser(url);
  if (opened) {
    log_through(setup.engine, LogLevel::Info, "Opened the Tarvik login in the browser; waiting for it to finish");
  } else {
    log_through(setup.engine, LogLevel::Warn,
             fmt::format("Couldn't open a browser ({}); copy the login link instead", opened.error()));
  }
  {
    std::lock_guard lock(setup.auth->login_mu);
    // Replaces what the slot holds without setting the old cancel flag, which is why login_start
    // empties the slot first.
    setup.auth->pending_login = PendingLogin{url, cancel};
  }
  return url;
}

Result<std::string> login_start(const LoginSetup& setup) {
  if (!setup.auth) return fail("the login is not set up");
  // Gives the previous attempt's thread time to see its flag and free the port.
  if (take_pending_login(*setup.auth)) std::this_thread::sleep_for(kCancelGrace);
  return begin_login(setup);
}

std::string login_error_text(const LoginFailure& failure) {
  switch (failure.kind) {
    case LoginFailure::Kind::Cancelled: return "login cancelled";
    case LoginFailure::Kind::NotFinished: return "The login wasn't finished. Click Authorize to try again.";
    case LoginFailure::Kind::Browser:
      // The standard OAuth error for a refused authorization gets its own wording; other values
      // are shown as received.
      if (failure.text == "access_denied") return "Login was cancelled in the browser.";
      return fmt::format("Login failed ({}).", failure.text);
    case LoginFailure::Kind::Other: return failure.text;
  }
  return failure.text;
}

std::string auth_result_json(const AuthResult& result) {
  nlohmann::ordered_json j;
  switch (result.state) {
    case AuthResult::State::Done: {
      j["state"] = "done";
      if (result.user) {
        nlohmann::ordered_json u;
        // A missing name or email is written as null, so both keys are present whenever there is a
        // user.
        u["name"] = result.user->name ? nlohmann::ordered_json(*result.user->name) : nlohmann::ordered_json();
        u["email"] = result.user->email ? nlohmann::ordered_json(*result.user->email) : nlohmann::ordered_json();
        j["user"] = std::move(u);
      } else {
        j["user"] = nullptr;
      }
      j["clubs"] = nlohmann::ordered_json::array();
      for (const Club& c : result.clubs) {
        nlohmann::ordered_json o;
        o["uuid"] = c.uuid;
        o["name"] = c.name;
        j["clubs"].push_back(std::move(o));
      }
      break;
    }
    case AuthResult::State::Error:
      j["state"] = "error";
      j["message"] = result.message;
      break;
    case AuthResult::State::Cancelled: j["state"] = "cancelled"; break;
  }
  // Writes one line without indentation. With the replace handler, invalid UTF-8 in a name or
  // message becomes a replacement character; the default handler would throw.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string login_result_page(const std::string& title, const std::string& text) {
  return fmt::format(
      "<!doctype html><meta charset=\"utf-8\"><title>{0}</title><body style=\""
      "font-family:system-ui,sans-serif;padding:40px;max-width:520px;margin:auto;color:#222\">"
      "<h1>{0}</h1><p>{1}</p></body>",
      title, text);
}

// Splits at "&" and "=" before decoding, so an encoded separator stays inside its value:
// "/x?code=a%26b&state=s" gives "a&b" for "code". A key without "=" gives an empty string, unlike
// an absent key, which gives nullopt.
std::optional<std::string> query_param(const std::string& target, const std::string& key) {
  size_t q = target.find('?');
  if (q == std::string::npos) return std::nullopt;
  std::string query = target.substr(q + 1);
  size_t hash = query.find('#');
  if (hash != std::string::npos) query = query.substr(0, hash);
  size_t pos = 0;
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    std::string piece = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    if (!piece.empty()) {
      size_t eq = piece.find('=');
      std::string name = form_decode(piece.substr(0, eq));
      if (name == key) return eq == std::string::npos ? std::string() : form_decode(piece.substr(eq + 1));
    }
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return std::nullopt;
}

}  // namespace pelmar
