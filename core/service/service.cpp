/*
 * Token calls share one path: form pairs are encoded, posted to the data API, and the JSON reply
 * becomes a Tokens with an absolute expiry. Both the code exchange and the refresh go through
 * post_token_form and put their own prefix before its error text. Failures travel as Result text,
 * except in the profile lookup, where they become an empty optional. The caller's Tokens is the
 * only state changed here, by a successful refresh.
 */
#include "core/service/service.hpp"

#include "core/base/text.hpp"

#include <fmt/format.h>

#include <limits>
#include <nlohmann/json.hpp>

namespace pelmar {

namespace {

int64_t sat_add(int64_t a, int64_t b) {
  int64_t r;
  // A sum overflows only when both terms have the same sign, so the sign of b alone tells which
  // limit was passed.
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return r;
}

int64_t sat_mul(int64_t a, int64_t b) {
  int64_t r;
  // An overflowing product has no zero factor, so comparing the signs is enough: unlike signs end
  // at the minimum, like signs at the maximum.
  if (__builtin_mul_overflow(a, b, &r))
    return ((a < 0) != (b < 0)) ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  return r;
}

HttpRequest service_request(const ServiceConfig& service, std::string url) {
  HttpRequest req;
  req.url = std::move(url);
  req.timeout = service.timeout;
  return req;
}

}  // namespace

// Callers append paths that begin with "/", so a data-API base left with its trailing slash would
// give "//token".
ServiceConfig default_service_config() {
  ServiceConfig c;
  c.loginSite = PELMAR_LOGIN_URL;
  c.dataApi = PELMAR_DATA_API_URL;
  c.webBase = PELMAR_WEB_URL;
  c.clientId = PELMAR_CLIENT_ID;
  while (!c.dataApi.empty() && c.dataApi.back() == '/') c.dataApi.pop_back();
  return c;
}

std::string login_redirect_uri() { return fmt::format("http://localhost:{}{}", kLoginPort, kLoginCallbackPath); }

std::string percent_encode(std::string_view text, std::string_view keep, bool spaceAsPlus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Unsigned, because a byte above 0x7F could be a negative char and index kHex out of range.
    // Text goes byte by byte: the two UTF-8 bytes C3 A9 come out as "%C3%A9".
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
        keep.find(ch) != std::string_view::npos) {
      out += ch;
    } else if (c == ' ' && spaceAsPlus) {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// A literal "+" is not in the kept set, so it becomes "%2B" and cannot be confused with an encoded
// blank: "a b+c~" gives "a+b%2Bc%7E".
std::string form_encode(const std::string& text) { return percent_encode(text, "*-._", true); }

std::string form_urlencode(const FormPairs& pairs) {
  std::string out;
  for (const auto& [k, v] : pairs) {
    // Works as the test for the first pair because even an empty key with an empty value leaves
    // "=" in `out`.
    if (!out.empty()) out += '&';
    out += form_encode(k);
    out += '=';
    out += form_encode(v);
  }
  return out;
}

std::string api_error_text(const HttpOutcome& failure) {
  if (failure.kind == HttpOutcome::Kind::Transport) return failure.error;
  // A body that cannot be read as text gives no detail; otherwise its first 200 characters.
  const std::string& text = failure.body;
  const std::string detail =
      text.empty() || !is_valid_utf8(text) ? "" : ": " + std::string(utf8_prefix(text, 200));
  return fmt::format("Tarvik returned {}{}", failure.status, detail);
}

Result<nlohmann::json> read_json(const std::string& body) {
  // A reply that is not valid UTF-8 is not JSON; the parser refuses it in its strings and
  // everywhere else. Its description may quote the bad bytes: they are replaced.
  try {
    return nlohmann::json::parse(body);
  } catch (const std::exception& e) {
    return fail(fmt::format("Failed to read JSON: {}", decode_utf8_lossy(e.what())));
  }
}

std::optional<std::string> value_to_string(const nlohmann::json* value) {
  if (!value) return std::nullopt;
  const nlohmann::json* v = value;
  if (v->is_array()) {
    if (v->empty()) return std::nullopt;
    // Only one level is opened: ["Ann","Bo"] gives "Ann", while [["Ann"]] gives none, as do
    // booleans, null and objects.
    v = &(*v)[0];
  }
  if (v->is_string()) return v->get<std::string>();
  if (v->is_number()) return v->dump();
  return std::nullopt;
}

int64_t token_expiry_ms(const nlohmann::json& reply, int64_t now_ms) {
  int64_t seconds = 3600;
  auto it = reply.find("expires_in");
  // The integer test is also true for unsigned values. A fraction or a quoted "3600" fails it and
  // leaves the default.
  if (it != reply.end() && it->is_number_integer()) {
    if (it->is_number_unsigned()) {
      uint64_t u = it->get<uint64_t>();
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) seconds = static_cast<int64_t>(u);
    } else {
      seconds = it->get<int64_t>();
    }
  }
  // With now_ms at 1,000,000 and 120 seconds granted, the expiry is 1,120,000. A huge lifetime
  // stops at the largest int64_t instead of wrapping into the past.
  return sat_add(now_ms, sat_mul(seconds, 1000));
}

Result<Tokens> post_token_form(const ServiceConfig& service, const FormPairs& pairs) {
  HttpRequest req = service_request(service, service.dataApi + "/token");
  req.method = "POST";
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  req.body = form_urlencode(pairs);
  HttpOutcome out = http_send(req);
  if (!out.reply()) return fail(api_error_text(out));
  auto json = read_json(out.body);
  if (!json) return fail(json.error());
  const nlohmann::json& v = *json;
  // The order matters: operator[] on a const JSON value requires the key to exist, so contains()
  // must come first.
  if (!v.is_object() || !v.contains("access_token") || !v["access_token"].is_string())
    return fail("no access token in the reply");
  Tokens t;
  t.access_token = v["access_token"].get<std::string>();
  auto rt = v.find("refresh_token");
  if (rt != v.end() && rt->is_string()) t.refresh_token = rt->get<std::string>();
  // The clock is read once the reply is in, so the lifetime counts from its arrival and not from
  // the sending.
  t.expires_at = token_expiry_ms(v, service.clock->now_ms());
  return t;
}

Result<Tokens> exchange_code(const ServiceConfig& service, const std::string& code, const std::string& verifier) {
  // OAuth expects the redirect address of the authorize request to be repeated here, so both have
  // to stay identical.
  auto t = post_token_form(service, {{"grant_type", "authorization_code"},
                                     {"client_id", service.clientId},
                                     {"redirect_uri", login_redirect_uri()},
                                     {"code", code},
                                     {"code_verifier", verifier}});
  if (!t) return fail(fmt::format("Token exchange failed: {}", t.error()));
  return t;
}

Result<std::string> fresh_access_token(const ServiceConfig& service, Tokens& tokens) {
  int64_t now = service.clock->now_ms();
  // With an expiry of 1,000,000 the token is still returned at 940,000 and refreshed from 940,001
  // on. The saturating sum keeps a very low expiry from wrapping to a late one.
  if (now > sat_add(tokens.expires_at, -60'000)) {
    if (!tokens.refresh_token) return fail("the login expired; log in again");
    auto t = post_token_form(service, {{"grant_type", "refresh_token"},
                                       {"client_id", service.clientId},
                                       {"refresh_token", *tokens.refresh_token}});
    if (!t) return fail(fmt::format("Token refresh failed: {}", t.error()));
    tokens = std::move(*t);
  }
  return tokens.access_token;
}

std::optional<UserProfile> fetch_user_profile(const ServiceConfig& service, const std::string& access_token) {
  HttpRequest req = service_request(service, service.dataApi + "/User/me");
  req.headers = {{"Authorization", "Bearer " + access_token}};
  HttpOutcome out = http_send(req);
  if (!out.reply()) return std::nullopt;
  auto json = read_json(out.body);
  if (!json) return std::nullopt;
  UserProfile p;
  // Valid JSON that is not an object still yields a profile, with both fields empty; none is kept
  // for a failed request or unreadable JSON.
  if (json->is_object()) {
    auto name = json->find("name");
    auto email = json->find("email");
    p.name = value_to_string(name != json->end() ? &*name : nullptr);
    p.email = value_to_string(email != json->end() ? &*email : nullptr);
  }
  return p;
}

}  // namespace pelmar
