/*
 * Checks how the club list is parsed, sorted and fetched, how a club identifier is found in free
 * text, and how a club's device PIN is fetched with the stored login. The parser and the
 * identifier search are called directly on tables of inputs. The fetches go to a FakeService that
 * answers by path and often refuses a wrong header, so a good result also proves what was sent.
 * The PIN tests share a fixture whose manual clock decides whether the stored tokens are still
 * good.
 */
#include "core/service/clubs.hpp"

#include <gtest/gtest.h>

#include "core/service/auth.hpp"
#include "core/support/fake_service.hpp"

namespace pelmar {
namespace {

using test::FakeService;

// Keeps the order of the list, which is what the sort test compares.
std::vector<std::string> names(const std::vector<Club>& clubs) {
  std::vector<std::string> out;
  for (const auto& c : clubs) out.push_back(c.name);
  return out;
}

// Columns are found by their header names, wherever they stand, and the result comes back sorted
// by name. That is why the two u1 records, sent as B then A, are expected as A then B. A record
// needs both fields: ",NoId", "u2," and "u3" all drop out and only u4 stays.
TEST(ClubList, ReadsTheCsvTheServiceSends) {
  struct Case {
    const char* what;
    std::string body;
    std::vector<Club> expected;
  };
  const Case cases[] = {
      {"header only", "item_id,name\r\n", {}},
      {"id column first", "item_id,name\r\nu1,Alpha\r\n", {{"u1", "Alpha"}}},
      {"name, x, item_id with more columns",
       "name,x,item_id,y\nAlpha,1,u1,2\n",
       {{"u1", "Alpha"}}},
      {"byte-order mark", "\xEF\xBB\xBFitem_id,name\nu1,Alpha\n", {{"u1", "Alpha"}}},
      {"quoted comma and line break",
       "item_id,name\r\nu1,\"Club, North\"\r\nu2,\"Two\r\nLines\"\r\n",
       {{"u1", "Club, North"}, {"u2", "Two\r\nLines"}}},
      {"doubled quote", "item_id,name\nu1,\"The \"\"Fast\"\" Club\"\n", {{"u1", "The \"Fast\" Club"}}},
      {"CR line ends and no final break", "item_id,name\ru1,Alpha\ru2,Beta", {{"u1", "Alpha"}, {"u2", "Beta"}}},
      {"empty fields and short records are left out",
       "item_id,name\n,NoId\nu2,\nu3\nu4,Kept\n",
       {{"u4", "Kept"}}},
      {"white space is data", "item_id,name\n u1 , Alpha \n", {{" u1 ", " Alpha "}}},
      {"blank lines after the header are skipped", "item_id,name\n\nu1,Alpha\r\n\r\n", {{"u1", "Alpha"}}},
      {"equal identifiers are not merged", "item_id,name\nu1,B\nu1,A\n", {{"u1", "A"}, {"u1", "B"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto clubs = parse_club_list(c.body);
    ASSERT_TRUE(clubs.ok()) << clubs.error();
    EXPECT_EQ(*clubs, c.expected);
  }
}

// Header names must match exactly: "Name" and " name" are not the name column. An empty body is an
// error, while a header without records is an empty list. In the last body the CR after the
// byte-order mark ends an empty first row, so that row becomes the header.
TEST(ClubList, MissingColumnIsAnError) {
  // A blank line before the header row is the (empty) header row.
  for (const char* body : {"", "Name,item_id\nAlpha,u1\n", "item_id, name\nu1,Alpha\n", "id,name\n", "\r\n",
                           "\nitem_id,name\nu1,Alpha\n", "\r\nitem_id,name\nu1,Alpha\n",
                           "\xEF\xBB\xBF\ritem_id,name\nu1,Alpha\n"}) {
    SCOPED_TRACE(body);
    auto clubs = parse_club_list(body);
    ASSERT_FALSE(clubs.ok());
    EXPECT_EQ(clubs.error(), "Invalid club list: missing name or item_id column");
  }
}

TEST(ClubList, SortsByUnicodeLowerCaseStably) {
  // "COLE" is a separate literal because a hex escape takes in every hex digit after it, and C is
  // one. Alpha and alpha have the same lower-case form, so they keep the order in which they came.
  auto clubs = parse_club_list(
      "item_id,name\n"
      "1,beta\n2,Alpha\n3,alpha\n4,\xC3\x89" "COLE\n5,zeta\n6,\xCE\xA3\xCE\xA4\xCE\x91\n7,Ab\n8,A\n");
  ASSERT_TRUE(clubs.ok());
  // "A" before "Ab" (prefix first); ÉCOLE sorts as école after every a-z name; Greek after Latin.
  EXPECT_EQ(names(*clubs), (std::vector<std::string>{"A", "Ab", "Alpha", "alpha", "beta", "zeta",
                                                     "\xC3\x89" "COLE", "\xCE\xA3\xCE\xA4\xCE\x91"}));
  EXPECT_EQ(unicode_lower("\xC3\x89" "COLE"), "\xC3\xA9" "cole");
  // Two bytes become three here, so the lower-case text can be longer than its source.
  EXPECT_EQ(unicode_lower("\xC4\xB0"), "i\xCC\x87");  // İ: the full mapping, two code points
}

TEST(ClubList, FetchSendsTheTokenAndReadsTheList) {
  FakeService fake;
  // Both headers must be right to get the list, so the success below proves that each was sent.
  fake.on("GET", "/data-api/Club", [](const test::SeenRequest& r, httplib::Response& res) {
    if (r.header("Authorization") != "Bearer A1" || r.header("Accept") != "text/x-q7-api-list") {
      res.status = 403;
      return;
    }
    // Sent with beta first; the fetched list must come back sorted.
    res.set_content("item_id,name\nu2,beta\nu1,Alpha\n", "text/x-q7-api-list");
  });
  ServiceConfig service;
  service.dataApi = fake.base() + "/data-api";
  auto clubs = fetch_club_list(service, "A1");
  ASSERT_TRUE(clubs.ok()) << clubs.error();
  EXPECT_EQ(*clubs, (std::vector<Club>{{"u1", "Alpha"}, {"u2", "beta"}}));
  auto refused = fetch_club_list(service, "other");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Tarvik returned 403");

  // The byte FF never occurs in UTF-8. The header and status are fine, so the fetch has to fail on
  // the text itself.
  FakeService bad;
  bad.reply("GET", "/data-api/Club", 200, "item_id,name\nu1,\xFF\n", "text/plain");
  service.dataApi = bad.base() + "/data-api";
  EXPECT_FALSE(fetch_club_list(service, "A1").ok());
}

// An identifier is 32 hex digits, given back in lower case with hyphens at 8-4-4-4-12. Hyphens may
// be absent or doubled at those places but not stand elsewhere. The search tries later starts too:
// from the leading "a" of the fourth case the hyphen comes after nine digits, but one character on
// the text fits. No boundary is needed, so the first 32 of 40 digits are taken.
TEST(ClubId, FindsTheFirstIdentifierInTheText) {
  struct Case {
    const char* text;
    std::optional<std::string> id;
  };
  const Case cases[] = {
      {"club 0123ABCD-4567-89AB-CDEF-0123456789AB please", "0123abcd-4567-89ab-cdef-0123456789ab"},
      {"0123abcd456789abcdef0123456789ab", "0123abcd-4567-89ab-cdef-0123456789ab"},
      {"0123abcd--4567-89ab-cdef-0123456789ab", "0123abcd-4567-89ab-cdef-0123456789ab"},
      {"a0123abcd-4567-89ab-cdef-0123456789ab", "0123abcd-4567-89ab-cdef-0123456789ab"},
      {"0123456789abcdef0123456789abcdef01234567", "01234567-89ab-cdef-0123-456789abcdef"},
      {"0123abcd4-567-89ab-cdef-0123456789ab", std::nullopt},  // hyphen after the ninth digit
      {"", std::nullopt},
      {"0123abcd-4567-89ab-cdef-0123456789a", std::nullopt},  // 31 digits
      {"-0123abcd-4567-89ab-cdef-0123456789ab", "0123abcd-4567-89ab-cdef-0123456789ab"},
      {"\xC3\xA9" "0123abcd-4567-89ab-cdef-0123456789ab", "0123abcd-4567-89ab-cdef-0123456789ab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(find_club_id(c.text), c.id);
  }
}

// Holds a login state, a service and the clock that token expiry is measured against. Nothing
// moves the clock, so whether a token is good depends only on the offset given to stored().
class ClubPinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service.dataApi = fake.base() + "/data-api";
    service.clock = clock;
  }
  // Replaces the whole token set under tokens_mu, and lets go of the lock before the test calls
  // the code that reads it.
  void stored(Tokens t) {
    std::lock_guard lock(auth.tokens_mu);
    auth.tokens = std::move(t);
  }
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(int64_t{1'750'000'000'000} * 1000);
  FakeService fake;
  ServiceConfig service;
  AuthState auth;
};

TEST_F(ClubPinTest, ReadsNameAndPinWithTheStoredLogin) {
  // Nothing is stored yet, so this must run before the first stored() call.
  EXPECT_EQ(fetch_club_pin(auth, "u1", service).error(), "not logged in");
  // Good for another hour and without a refresh token, so the fetch has to use A1 as it is.
  stored({"A1", std::nullopt, clock->now_ms() + 3'600'000});
  struct Case {
    const char* body;
    std::optional<std::pair<std::string, std::string>> expected;
    const char* error;
  };
  // A PIN sent as a number becomes text, and one sent as a string keeps its leading zeros. A
  // missing name is accepted as empty. A missing PIN, an empty one and a body that is no object
  // all give the same error.
  const Case cases[] = {
      {R"({"name":"Alpha","device_pin":"0042"})", std::make_pair("Alpha", "0042"), ""},
      {R"({"name":"Alpha","device_pin":12345})", std::make_pair("Alpha", "12345"), ""},
      {R"({"device_pin":"9"})", std::make_pair("", "9"), ""},
      {R"({"name":"Alpha","device_pin":""})", std::nullopt, "this club has no device PIN set up in Tarvik"},
      {R"({"name":"Alpha"})", std::nullopt, "this club has no device PIN set up in Tarvik"},
      {R"(["x"])", std::nullopt, "this club has no device PIN set up in Tarvik"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Each case gets its own server, and a copy of the service settings pointed at it, because the
    // path is the same every time.
    FakeService f;
    std::string body = c.body;
    f.on("GET", "/data-api/Club/0123abcd-4567-89ab-cdef-0123456789ab",
         [body](const test::SeenRequest& r, httplib::Response& res) {
           if (r.header("Authorization") != "Bearer A1" || r.header("Accept") != "application/json") {
             res.status = 401;
             return;
           }
           res.set_content(body, "application/json");
         });
    ServiceConfig s = service;
    s.dataApi = f.base() + "/data-api";
    auto pin = fetch_club_pin(auth, "0123abcd-4567-89ab-cdef-0123456789ab", s);
    if (c.expected) {
      ASSERT_TRUE(pin.ok()) << pin.error();
      EXPECT_EQ(pin->name, c.expected->first);
      EXPECT_EQ(pin->pin, c.expected->second);
    } else {
      ASSERT_FALSE(pin.ok());
      EXPECT_EQ(pin.error(), c.error);
    }
  }
}

TEST_F(ClubPinTest, RefreshesTheStoredTokensFirstAndEncodesTheIdentifier) {
  // One second is left, so the token has not expired yet, but it is already refreshed before use.
  stored({"A1", "R1", clock->now_ms() + 1000});
  fake.reply("POST", "/data-api/token", 200, R"({"access_token":"A2","refresh_token":"R2","expires_in":3600})");
  // The route is matched on the decoded path, so it can't show the encoding; the raw target
  // checked below does. Only the refreshed token gets a 200.
  fake.on("GET", "/data-api/Club/a/b c", [](const test::SeenRequest& r, httplib::Response& res) {
    res.status = r.header("Authorization") == "Bearer A2" ? 200 : 401;
    res.set_content(R"({"name":"X","device_pin":"1"})", "application/json");
  });
  auto pin = fetch_club_pin(auth, "a/b c", service);
  ASSERT_TRUE(pin.ok()) << pin.error();
  auto reqs = fake.requests();
  // The refresh comes first and the club request second, hence index 1 below.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].target, "/data-api/Club/a%2Fb%20c");
  std::lock_guard lock(auth.tokens_mu);
  ASSERT_TRUE(auth.tokens.has_value());
  // Both new tokens must be stored, or the next refresh would still send R1.
  EXPECT_EQ(auth.tokens->access_token, "A2");
  EXPECT_EQ(auth.tokens->refresh_token, "R2");
}

TEST_F(ClubPinTest, ServiceErrorsAndRefreshErrorsArePassedOn) {
  // A token that expires exactly now is no longer good, and without a refresh token the fetch
  // stops there.
  stored({"A1", std::nullopt, clock->now_ms()});
  EXPECT_EQ(fetch_club_pin(auth, "u1", service).error(), "the login expired; log in again");
  // With a refresh token the refresh is tried, and its failure comes back with the status and the
  // body as detail.
  stored({"A1", "R1", clock->now_ms()});
  fake.reply("POST", "/data-api/token", 400, "bad");
  EXPECT_EQ(fetch_club_pin(auth, "u1", service).error(), "Token refresh failed: Tarvik returned 400: bad");
  // A good token again, so the errors from here on come from the club request and not from the
  // refresh.
  stored({"A1", std::nullopt, clock->now_ms() + 3'600'000});
  fake.reply("GET", "/data-api/Club/u1", 404, "");
  EXPECT_EQ(fetch_club_pin(auth, "u1", service).error(), "Tarvik returned 404");
  // A body that is not UTF-8: no detail behind an error status, and not JSON behind a 200.
  fake.reply("GET", "/data-api/Club/u2", 500, "oops \xFF", "text/plain");
  EXPECT_EQ(fetch_club_pin(auth, "u2", service).error(), "Tarvik returned 500");
  // C9 opens a two-byte UTF-8 sequence, but the q after it can't continue one.
  fake.reply("GET", "/data-api/Club/u3", 200, "{\"name\":\"\xC9quipe\",\"device_pin\":\"1\"}");
  auto notUtf8 = fetch_club_pin(auth, "u3", service);
  ASSERT_FALSE(notUtf8.ok());
  // Only the start of the message is compared; what follows it is left open.
  EXPECT_EQ(notUtf8.error().rfind("Failed to read JSON: ", 0), 0u) << notUtf8.error();
}

}  // namespace
}  // namespace pelmar
