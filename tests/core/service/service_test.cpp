/*
 * Checks the calls to the login and data service at two levels. Pure helpers (form encoding,
 * expiry arithmetic, reading JSON replies, wording errors) are called directly with literal input.
 * The token and profile calls run over real HTTP against an in-process fake, whose recorded
 * requests are compared with the expected bytes. Time comes from a manual clock fixed at kNow, so
 * expiry values can be compared exactly. A reply has to be set on the fake before the call that
 * uses it.
 */
#include "core/service/service.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "core/base/text.hpp"
#include "core/support/fake_service.hpp"

namespace pelmar {
namespace {

using test::FakeService;

constexpr int64_t kNow = 1'750'000'000'000;  // ms

// Points every address at the one fake, so the path alone tells the endpoints apart. The client id
// reappears literally in the expected request bodies below; change both together.
ServiceConfig config_for(const FakeService& fake, std::shared_ptr<Clock> clock) {
  ServiceConfig c;
  c.loginSite = fake.base();
  c.dataApi = fake.base() + "/data-api";
  c.webBase = fake.base();
  c.clientId = "6f1c2a9e-3b7d-4e85-9a10-5c2d8e4f7b31";
  c.timeout = std::chrono::milliseconds(5000);
  c.clock = std::move(clock);
  return c;
}

// A space becomes "+", so a literal "+" has to become %2B. Of the punctuation, "*", "-", "." and
// "_" stay as they are while "~" is escaped, which differs from the usual percent-encoding of
// URLs.
TEST(FormEncoding, WritesBytesTheWayTheUrlStandardSerializes) {
  EXPECT_EQ(form_encode("Club.list,fetch TimingDevice.list,fetch,update,create"),
            "Club.list%2Cfetch+TimingDevice.list%2Cfetch%2Cupdate%2Ccreate");
  EXPECT_EQ(form_encode("http://localhost:8765/callback"), "http%3A%2F%2Flocalhost%3A8765%2Fcallback");
  EXPECT_EQ(form_encode("a*b-c.d_e~f+g"), "a*b-c.d_e%7Ef%2Bg");
  // Escaping works on bytes: one character of two UTF-8 bytes gives two escapes.
  EXPECT_EQ(form_encode("\xC3\xA9"), "%C3%A9");
  // An empty value keeps its key and "=".
  EXPECT_EQ(form_urlencode({{"k", "v w"}, {"x", ""}}), "k=v+w&x=");
}

TEST(TokenExpiry, ReadsExpiresInAsSecondsOrFallsBackToAnHour) {
  struct Case {
    const char* reply;
    int64_t expected;
  };
  // Seconds are multiplied by 1000 and then added to kNow, and each step can overflow. For the
  // largest input the product stops at max and the sum stays there. For the smallest, the product
  // stops at min and adding kNow brings it back into range, hence kNow + min.
  const int64_t max = std::numeric_limits<int64_t>::max();
  const int64_t min = std::numeric_limits<int64_t>::min();
  const Case cases[] = {
      {R"({"expires_in":3600})", kNow + 3'600'000},
      {R"({})", kNow + 3'600'000},
      {R"({"expires_in":"3600"})", kNow + 3'600'000},
      {R"({"expires_in":"60"})", kNow + 3'600'000},
      {R"({"expires_in":3600.5})", kNow + 3'600'000},
      {R"({"expires_in":1e3})", kNow + 3'600'000},
      {R"({"expires_in":null})", kNow + 3'600'000},
      {R"({"expires_in":0})", kNow},
      {R"({"expires_in":-30})", kNow - 30'000},
      {R"({"expires_in":9223372036854775807})", max},   // saturates, no overflow
      {R"({"expires_in":-9223372036854775808})", kNow + min},  // the product saturates
      {R"({"expires_in":9223372036854775808})", kNow + 3'600'000},  // above 2^63-1
      {R"({"expires_in":99999999999999999999999})", kNow + 3'600'000},
  };
  // Only a JSON integer that fits int64_t counts. The parser reads 1e3 as a floating-point number,
  // so it gets the one-hour fallback although its value is whole. Zero and negative integers are
  // taken as given, not replaced by the hour.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    EXPECT_EQ(token_expiry_ms(nlohmann::json::parse(c.reply), kNow), c.expected);
  }
}

TEST(ReplyReading, ValueToStringAndJsonErrors) {
  auto v = [](const char* text) {
    auto j = nlohmann::json::parse(text);
    return value_to_string(&j);
  };
  // An array stands for its first element, which must itself be a string or number: an empty or
  // nested array gives nothing.
  EXPECT_EQ(v(R"(["12345"])"), "12345");
  EXPECT_EQ(v(R"([])"), std::nullopt);
  EXPECT_EQ(v(R"([[1]])"), std::nullopt);
  EXPECT_EQ(v(R"(12345)"), "12345");
  EXPECT_EQ(v(R"(1.5)"), "1.5");
  EXPECT_EQ(v(R"("x")"), "x");
  EXPECT_EQ(v(R"(true)"), std::nullopt);
  EXPECT_EQ(v(R"(null)"), std::nullopt);
  EXPECT_EQ(v(R"({"a":1})"), std::nullopt);
  // A null pointer gives no value, the same result as a JSON null.
  EXPECT_EQ(value_to_string(nullptr), std::nullopt);

  EXPECT_TRUE(read_json("{\"a\":1}  \n").ok());
  auto bad = read_json("<html>");
  ASSERT_FALSE(bad.ok());
  // rfind with position 0 is a prefix test; the rest of the message is the parser's own wording
  // and is not pinned.
  EXPECT_EQ(bad.error().rfind("Failed to read JSON: ", 0), 0u) << bad.error();
  // A reply that is not valid UTF-8 is not JSON, inside a string or outside one; the error
  // text itself stays valid UTF-8.
  for (const char* body : {"\"a\xFF\"", "{\"pin\":\"12\xC3\"}", "\xEF\xBB\xBF\xFE{}", "[1]\xFF"}) {
    SCOPED_TRACE(body);
    auto invalid = read_json(body);
    ASSERT_FALSE(invalid.ok());
    EXPECT_EQ(invalid.error().rfind("Failed to read JSON: ", 0), 0u) << invalid.error();
    EXPECT_TRUE(is_valid_utf8(invalid.error())) << invalid.error();
  }
}

TEST(ApiErrorText, StatusWithBodyCutAt200CharactersOrTransportText) {
  HttpOutcome empty{HttpOutcome::Kind::ErrorStatus, 500, "", "", false};
  EXPECT_EQ(api_error_text(empty), "Tarvik returned 500");
  std::string body(150, 'a');
  // The two-byte characters tell a cut by characters from one by bytes: 200 characters are 150
  // letters plus 50 of these, 250 bytes in all. A cut at 200 bytes would keep only 25 of them.
  for (int i = 0; i < 150; ++i) body += "\xC3\xA9";  // 300 characters, 450 bytes
  HttpOutcome longBody{HttpOutcome::Kind::ErrorStatus, 401, body, "", false};
  std::string expected = "Tarvik returned 401: " + std::string(150, 'a');
  for (int i = 0; i < 50; ++i) expected += "\xC3\xA9";
  EXPECT_EQ(api_error_text(longBody), expected);
  // A body that cannot be read as text gives no detail at all.
  HttpOutcome notText{HttpOutcome::Kind::ErrorStatus, 502, "bad gateway \xFF\xFE", "", false};
  EXPECT_EQ(api_error_text(notText), "Tarvik returned 502");
  HttpOutcome transport{HttpOutcome::Kind::Transport, 0, "", "Could not connect", false};
  EXPECT_EQ(api_error_text(transport), "Could not connect");
}

// Members are built in declaration order, and service reads both clock and fake, so it has to stay
// last. The manual clock takes microseconds, hence kNow * 1000.
class TokenEndpoint : public ::testing::Test {
 protected:
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(kNow * 1000);
  FakeService fake;
  ServiceConfig service = config_for(fake, clock);
};

TEST_F(TokenEndpoint, ExchangeSendsTheExactFormAndReadsTheReply) {
  fake.reply("POST", "/data-api/token", 200,
             R"({"access_token":"A1","refresh_token":"R1","expires_in":120,"token_type":"bearer"})");
  auto t = exchange_code(service, "the code/+", "verifier-123");
  ASSERT_TRUE(t.ok()) << t.error();
  EXPECT_EQ(t->access_token, "A1");
  EXPECT_EQ(t->refresh_token, "R1");
  EXPECT_EQ(t->expires_at, kNow + 120'000);
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/x-www-form-urlencoded");
  // Compared as one string, so the order of the fields is pinned as well as their encoding.
  EXPECT_EQ(reqs[0].body,
            "grant_type=authorization_code&client_id=6f1c2a9e-3b7d-4e85-9a10-5c2d8e4f7b31"
            "&redirect_uri=http%3A%2F%2Flocalhost%3A8765%2Fcallback&code=the+code%2F%2B&code_verifier=verifier-123");
}

TEST_F(TokenEndpoint, ExchangeFailuresCarryTheirCause) {
  struct Case {
    int status;
    const char* body;
    const char* expected;
  };
  const Case cases[] = {
      {400, R"({"error":"invalid_grant"})", R"(Token exchange failed: Tarvik returned 400: {"error":"invalid_grant"})"},
      {500, "", "Token exchange failed: Tarvik returned 500"},
      {200, R"({"access_token":5})", "Token exchange failed: no access token in the reply"},
      {200, R"(["access_token"])", "Token exchange failed: no access token in the reply"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    // A new fake for each case has its own address, so the configuration is built again from it
    // instead of using the fixture's.
    FakeService f;
    f.reply("POST", "/data-api/token", c.status, c.body);
    auto t = exchange_code(config_for(f, clock), "c", "v");
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error(), c.expected);
  }
  FakeService f;
  f.reply("POST", "/data-api/token", 200, "not json", "text/plain");
  auto t = exchange_code(config_for(f, clock), "c", "v");
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().rfind("Token exchange failed: Failed to read JSON: ", 0), 0u) << t.error();
}

TEST_F(TokenEndpoint, RefreshesOnlyInsideTheSixtySecondMargin) {
  fake.reply("POST", "/data-api/token", 200, R"({"access_token":"A2","refresh_token":"R2","expires_in":3600})");
  // Exactly 60 000 ms left: no request.
  Tokens t{"A1", "R1", kNow + 60'000};
  auto a = fresh_access_token(service, t);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(*a, "A1");
  EXPECT_TRUE(fake.requests().empty());
  // 59 999 ms left: refreshed in place.
  t.expires_at = kNow + 59'999;
  a = fresh_access_token(service, t);
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_EQ(*a, "A2");
  EXPECT_EQ(t.access_token, "A2");
  EXPECT_EQ(t.refresh_token, "R2");
  EXPECT_EQ(t.expires_at, kNow + 3'600'000);
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The request carries the old R1, although t already holds R2 by now.
  EXPECT_EQ(reqs[0].body,
            "grant_type=refresh_token&client_id=6f1c2a9e-3b7d-4e85-9a10-5c2d8e4f7b31&refresh_token=R1");
}

TEST_F(TokenEndpoint, ExpiredWithoutRefreshTokenAndFailedRefreshKeepTheTokens) {
  // No token reply is set on the fake yet; the error comes from the missing refresh token and
  // lacks the "Token refresh failed" prefix.
  Tokens none{"A1", std::nullopt, kNow};
  auto a = fresh_access_token(service, none);
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error(), "the login expired; log in again");
  EXPECT_EQ(none.access_token, "A1");

  fake.reply("POST", "/data-api/token", 401, "");
  Tokens t{"A1", "R1", kNow - 5};
  a = fresh_access_token(service, t);
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error(), "Token refresh failed: Tarvik returned 401");
  // All three fields survive a refused refresh, so a later call still has R1 to try with.
  EXPECT_EQ(t.access_token, "A1");
  EXPECT_EQ(t.refresh_token, "R1");
  EXPECT_EQ(t.expires_at, kNow - 5);
}

TEST_F(TokenEndpoint, RefreshWithoutNewRefreshTokenWorksUntilTheNextExpiry) {
  fake.reply("POST", "/data-api/token", 200, R"({"access_token":"A2","expires_in":0})");
  Tokens t{"A1", "R1", kNow};
  auto a = fresh_access_token(service, t);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(*a, "A2");
  // The reply replaces the whole set: R1 is dropped, not carried over, when no new refresh token
  // comes.
  EXPECT_FALSE(t.refresh_token.has_value());
  // expires_in 0 counts as expiring at once; without a refresh token that is the end.
  a = fresh_access_token(service, t);
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error(), "the login expired; log in again");
}

TEST_F(TokenEndpoint, TransportFailureIsTheClientsOwnText) {
  ServiceConfig dead = service;
  {
    // The fake is destroyed at the end of this block, leaving an address where nothing listens;
    // dead keeps its own copy of the text.
    FakeService gone;
    dead.dataApi = gone.base() + "/data-api";
  }
  auto t = post_token_form(dead, {{"grant_type", "x"}});
  ASSERT_FALSE(t.ok());
  EXPECT_FALSE(t.error().empty());
  EXPECT_EQ(t.error().find("Tarvik returned"), std::string::npos);
}

TEST_F(TokenEndpoint, ProfileReadsNameAndEmailAsText) {
  fake.on("GET", "/data-api/User/me", [](const test::SeenRequest& r, httplib::Response& res) {
    if (r.header("Authorization") != "Bearer A1") {
      res.status = 401;
      return;
    }
    res.set_content(R"({"name":["Mari"],"email":42})", "application/json");
  });
  auto p = fetch_user_profile(service, "A1");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->name, "Mari");
  EXPECT_EQ(p->email, "42");
  // A refused profile request gives an empty result with no error text.
  EXPECT_FALSE(fetch_user_profile(service, "wrong").has_value());
}

}  // namespace
}  // namespace pelmar
