// What every request to the timing service shares: the service's addresses, the tokens of a
// login, the token endpoint, the error text of a failed request and the reading of replies.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/base/clock.hpp"
#include "core/base/result.hpp"
#include "core/service/http_client.hpp"

namespace pelmar {

inline constexpr uint16_t kLoginPort = 8765;
inline constexpr const char* kLoginCallbackPath = "/callback";

// Where the service lives and how its requests are made. The defaults come from the build
// settings; tests point the addresses at servers on 127.0.0.1.
struct ServiceConfig {
  std::string loginSite;  // scheme and host; the authorize page is "{}/login/authorize"
  std::string dataApi;    // the data-API base, no trailing "/"
  std::string webBase;    // the default times target
  std::string clientId;   // the OAuth client identifier, a UUID text
  std::chrono::milliseconds timeout{20000};      // every request but the upload
  std::shared_ptr<Clock> clock = system_clock();  // wall time for token expiry
};

ServiceConfig default_service_config();

// The redirect address of the login: "http://localhost:8765/callback".
std::string login_redirect_uri();

// The tokens of one login, held in memory only.
struct Tokens {
  std::string access_token;
  std::optional<std::string> refresh_token;
  int64_t expires_at = 0;  // ms since the Unix epoch
};

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// The application/x-www-form-urlencoded serializer of the WHATWG URL standard.
std::string form_urlencode(const FormPairs& pairs);
// Its byte encoding of one key or value.
std::string form_encode(const std::string& text);
// ASCII letters, digits and the bytes in `keep` as they are, every other byte as %XX (a blank as
// "+" when spaceAsPlus).
std::string percent_encode(std::string_view text, std::string_view keep, bool spaceAsPlus);

// "Tarvik returned {}{}" for an error status, the client's text for a transport failure.
std::string api_error_text(const HttpOutcome& failure);
// The whole body as one JSON value; "Failed to read JSON: {}" otherwise.
Result<nlohmann::json> read_json(const std::string& body);
// A reply field as text: strings, numbers, and the first element of an array.
std::optional<std::string> value_to_string(const nlohmann::json* value);

// One POST of the token form and the reading of the reply.
Result<Tokens> post_token_form(const ServiceConfig& service, const FormPairs& pairs);
// "Token exchange failed: {}" on failure.
Result<Tokens> exchange_code(const ServiceConfig& service, const std::string& code, const std::string& verifier);
// An access token valid for at least 60 more seconds, refreshing `tokens` in place when needed.
// A failure leaves `tokens` unchanged.
Result<std::string> fresh_access_token(const ServiceConfig& service, Tokens& tokens);

// The expiry of a token reply read at `now_ms`: `expires_in` when it is a JSON integer that fits
// 64 bits, else 3600 s; the arithmetic saturates.
int64_t token_expiry_ms(const nlohmann::json& reply, int64_t now_ms);

struct UserProfile {
  std::optional<std::string> name;
  std::optional<std::string> email;
};

// GET "{}/User/me"; none on any failure.
std::optional<UserProfile> fetch_user_profile(const ServiceConfig& service, const std::string& access_token);

}  // namespace pelmar
