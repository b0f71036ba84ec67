/*
 * Tests one browser login from its parts up to the whole flow: the PKCE values and the authorize
 * address, the reading of callback addresses, the wait for the browser's redirect, the exchange of
 * the code with a fake service, and the launch of the browser. Most flow tests build an Attempt,
 * which runs wait_for_login on its own thread and port, send it real HTTP requests over loopback,
 * and then call outcome(). That call takes the `auth` event and joins the thread, so log lines and
 * tokens are compared only after it. Tokens sit in the shared AuthState and are read under
 * tokens_mu. Token expiry and the login deadline use separate clocks, so a test can move one
 * without the other.
 */
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <regex>
#include <set>
#include <thread>

#include "core/service/auth.hpp"
#include "core/service/login_attempt.hpp"
#include "core/service/login_listener.hpp"
#include "core/support/login_support.hpp"
#include "core/support/store_test_util.hpp"
#include "support/eventually.hpp"

namespace pelmar {
namespace {

using test::AuthEvents;
using test::FakeService;

constexpr const char* kClientId = "6f1c2a9e-3b7d-4e85-9a10-5c2d8e4f7b31";
// Contains a dash on purpose: the "encoded state" case rewrites it as %2D, and without a dash that
// case would send the plain state again. No character here needs escaping, so tests can paste the
// value straight into an address.
const std::string kState = "s0me-State_0123456789abcdefghijklmnopqrstuv";
// Fixed so that a test can look for it in the body of the token request. It too has only
// characters that stay as they are in a form body.
const std::string kVerifier = "v3rifier-0123456789abcdefghijklmnopqrstuvwx";

// Returns the texts in log order. Callers compare whole lists, so a line too many fails a test
// just as a missing one does.
std::vector<std::string> messages(Engine& engine) {
  std::vector<std::string> out;
  for (const auto& e : engine.log().entries()) out.push_back(e.message);
  return out;
}

TEST(Pkce, KnownAnswerAndFreshValues) {
  // The example pair from RFC 7636. It pins the S256 method: SHA-256 of the verifier's text,
  // written as base64url without padding.
  EXPECT_EQ(code_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  std::set<std::string> seen;
  // 43 is the shortest verifier PKCE allows, and the length that 32 bytes take in unpadded
  // base64url (256 bits at 6 per character, rounded up).
  const std::regex form("[A-Za-z0-9_-]{43}");
  for (int i = 0; i < 20; ++i) {
    std::string v = make_code_verifier();
    EXPECT_TRUE(std::regex_match(v, form)) << v;
    // insert() reports false for a value already in the set, so a repeat within the 20 rounds
    // fails here.
    EXPECT_TRUE(seen.insert(v).second);
  }
}

TEST(Pkce, AuthorizeAddressHasTheSevenPairsInOrder) {
  ServiceConfig c;
  c.loginSite = "https://login.example";
  c.clientId = kClientId;
  std::string challenge = code_challenge(kVerifier);
  // Compared as one string, so order and escaping both count: the redirect address is fully
  // percent-encoded, while in the scope a space becomes + and a comma %2C.
  EXPECT_EQ(authorize_url(c, challenge, kState),
            std::string("https://login.example/login/authorize?client_id=") + kClientId +
                "&redirect_uri=http%3A%2F%2Flocalhost%3A8765%2Fcallback&response_type=code"
                "&scope=Club.list%2Cfetch+TimingDevice.list%2Cfetch%2Cupdate%2Ccreate&code_challenge=" +
                challenge + "&code_challenge_method=S256&state=" + kState);
}

TEST(CallbackTarget, QueryParamAndPathAreReadLikeABrowserAddress) {
  // %2B decodes to a plus sign, whereas a bare + means a space.
  EXPECT_EQ(query_param("/callback?state=a%2Bb+c&x", "state"), "a+b c");
  EXPECT_EQ(query_param("/callback?state=1&state=2", "state"), "1");
  // Empty pairs are skipped, and a name without = counts as present with an empty value. That
  // differs from an absent name, which gives nullopt.
  EXPECT_EQ(query_param("/callback?&&x&state", "state"), "");
  // Names are decoded before they are compared: %61 is the letter a.
  EXPECT_EQ(query_param("/callback?st%61te=q", "state"), "q");
  // A lone 0xFF byte is not valid UTF-8, so it comes back as the replacement character U+FFFD (EF
  // BF BD).
  EXPECT_EQ(query_param("/callback?state=%FF", "state"), "\xEF\xBF\xBD");
  EXPECT_EQ(query_param("/callback", "state"), std::nullopt);
  EXPECT_EQ(query_param("/callback?code=1", "state"), std::nullopt);

  struct Case {
    const char* target;
    // nullopt means that the target cannot be parsed at all.
    std::optional<std::string> path;
  };
  // The results fit a target placed directly behind a host name in a URL: "callback" only
  // lengthens the host and leaves the path "/", while ":99999" reads as a port above 65535 and
  // fails. Dot segments are resolved, also when written as %2e, and a backslash counts as a slash.
  // Case and a trailing slash are kept, so those paths differ from /callback.
  const Case cases[] = {
      {"/callback?code=1", "/callback"}, {"/callback/", "/callback/"}, {"/Callback", "/Callback"},
      {"/a/../callback", "/callback"},   {"/./callback", "/callback"}, {"/%2e/callback", "/callback"},
      {"\\callback", "/callback"},       {"?x=1", "/"},                {"callback", "/"},
      {":99999/callback", std::nullopt}, {":x", std::nullopt},         {"[/callback", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto t = parse_callback_target(c.target);
    // Must stop the test on a mismatch, because the lines below dereference both optionals on the
    // strength of t alone.
    ASSERT_EQ(t.has_value(), c.path.has_value());
    if (t) {
      EXPECT_EQ(t->path, *c.path);
    }
  }
}

// One attempt on a listener of its own (a free port), run on a thread like "oauth".
class Attempt {
 public:
  // The listener is bound before the thread starts, so port() is valid and clients can connect as
  // soon as the constructor returns, even if the wait has not begun. By default the deadline runs
  // on real monotonic time, while the clock for token expiry stands still.
  explicit Attempt(ServiceConfig service = {}, std::shared_ptr<Clock> deadline = monotonic_clock())
      : clock_(std::make_shared<ManualClock>()),
        engine_(testing::make_engine(EngineData{}, clock_)),
        auth_(std::make_shared<AuthState>()),
        cancel_(std::make_shared<std::atomic<bool>>(false)) {
    auto listener = LoginListener::bind(0);
    // Throws because GoogleTest's ASSERT macros cannot be used in a constructor.
    if (!listener) throw std::runtime_error(listener.error());
    port_ = (*listener)->port();
    LoginAttempt a;
    a.engine = engine_;
    a.auth = auth_;
    // Captures this and is called from the attempt's thread, so the object has to stay in place
    // and outlive that thread. The destructor's join ensures it.
    a.hooks.emit_auth = [this](const std::string& p) { events_(p); };
    // Replaces any clock and time-out the caller set. Tests can therefore compute the exact expiry
    // from clock().
    service.clock = clock_;
    service.timeout = std::chrono::seconds(10);
    a.service = service;
    a.deadline_clock = std::move(deadline);
    a.state = kState;
    a.verifier = kVerifier;
    a.listener = std::move(*listener);
    a.cancel = cancel_;
    // The lambda is mutable because moving `a` out of it changes its captured copy. Starting the
    // thread is the last step, when everything it uses has been set up.
    thread_ = std::thread([a = std::move(a)]() mutable { wait_for_login(std::move(a)); });
  }
  // Also covers a test that a failed ASSERT leaves early: the flag ends the wait, and the join is
  // required because destroying a joinable std::thread terminates the program. After outcome()
  // there is nothing left to join.
  ~Attempt() {
    cancel_->store(true);
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }
  // Sets only the attempt's own flag, as a newer login does. It ends an attempt that is still
  // waiting, but not one that already has its code; cancel_pending_login() and forget_login() stop
  // that one too.
  void cancel() { cancel_->store(true); }
  // Waits for the event and then joins, so that everything the attempt logs or stores is final on
  // return. Something must already be ending the attempt (a request, a cancel or the deadline), or
  // the join would block.
  nlohmann::json outcome() {
    auto j = events_.wait();
    if (thread_.joinable()) thread_.join();
    return j;
  }
  Engine& engine() { return *engine_; }
  AuthState& auth() { return *auth_; }
  AuthEvents& events() { return events_; }
  std::shared_ptr<ManualClock> clock() { return clock_; }

 private:
  std::shared_ptr<ManualClock> clock_;
  std::shared_ptr<Engine> engine_;
  std::shared_ptr<AuthState> auth_;
  std::shared_ptr<std::atomic<bool>> cancel_;
  AuthEvents events_;
  int port_ = 0;
  std::thread thread_;
};

TEST(LoginCallback, AnswersEachRequestAndDecidesWhetherTheAttemptGoesOn) {
  struct Case {
    const char* what;
    std::string method;
    std::string target;
    int status;
    std::string title;
    std::optional<std::string> endsWith;  // the error message when the request ends the attempt
  };
  const std::string s = "state=" + kState;
  // No case sends the right state with a code and no error to /callback, since that would start a
  // token exchange. In "other error" a code is present as well, and the error takes precedence.
  const Case cases[] = {
      {"site icon", "GET", "/favicon.ico", 404, "", std::nullopt},
      {"trailing slash", "GET", "/callback/?" + s + "&code=c", 404, "", std::nullopt},
      {"capital C", "GET", "/Callback?" + s + "&code=c", 404, "", std::nullopt},
      {"no state", "GET", "/callback?code=c", 200, "Login expired", std::nullopt},
      {"stale state", "GET", "/callback?state=old&code=c", 200, "Login expired", std::nullopt},
      {"second state does not count", "GET", "/callback?state=old&" + s + "&code=c", 200, "Login expired",
       std::nullopt},
      {"right state, no code", "GET", "/callback?" + s, 400, "", std::nullopt},
      {"unparsable address", "GET", ":99999/callback?" + s, 500, "", std::nullopt},
      {"access denied", "GET", "/callback?" + s + "&error=access_denied", 200, "Login cancelled",
       "Login was cancelled in the browser."},
      {"other error, first state counts", "GET", "/callback?" + s + "&state=old&error=server_error&code=c", 200,
       "Login cancelled", "Login failed (server_error)."},
      {"empty error", "GET", "/callback?" + s + "&error=", 200, "Login cancelled", "Login failed ()."},
      {"encoded state", "GET",
       "/callback?state=" + std::regex_replace(kState, std::regex("-"), "%2D") + "&error=access_denied", 200,
       "Login cancelled", "Login was cancelled in the browser."},
      {"POST like GET", "POST", "/callback?" + s + "&error=access_denied", 200, "Login cancelled",
       "Login was cancelled in the browser."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case needs a new attempt, because some requests end the one they reach.
    Attempt attempt;
    auto reply = test::get(attempt.port(), c.target, c.method);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.title(), c.title);
    if (c.title.empty()) {
      EXPECT_TRUE(reply.body.empty());
    } else {
      EXPECT_NE(reply.raw.find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos);
    }
    attempt.cancel();  // an attempt that goes on ends as cancelled, with no log line
    auto out = attempt.outcome();
    if (c.endsWith) {
      // The cancel above was set after the answer arrived, yet an attempt that the request ended
      // must still report its error and not "cancelled".
      EXPECT_EQ(out, (nlohmann::json{{"state", "error"}, {"message", *c.endsWith}}));
      EXPECT_EQ(messages(attempt.engine()), std::vector<std::string>{"Login failed: " + *c.endsWith});
    } else {
      EXPECT_EQ(out, (nlohmann::json{{"state", "cancelled"}}));
      EXPECT_TRUE(messages(attempt.engine()).empty());
    }
    // The thread has been joined by now, so a second event could no longer arrive unnoticed.
    EXPECT_EQ(attempt.events().count(), 1u);
  }
}

TEST(LoginCallback, ResultPageIsExact) {
  EXPECT_EQ(login_result_page("Logged in", "You can close this window and return to the Pelmar App."),
            "<!doctype html><meta charset=\"utf-8\"><title>Logged in</title><body style=\"font-family:system-ui,"
            "sans-serif;padding:40px;max-width:520px;margin:auto;color:#222\"><h1>Logged in</h1><p>You can close "
            "this window and return to the Pelmar App.</p></body>");
}

// The attempt's deadline clock, which the attempt reads once in each round of its wait: after
// the round has looked at the cancel, before it waits for a request. It notes the first reading
// made once an answer was waiting for the client on the watched socket, that is, in a round that
// began after that request was answered.
class RoundClock final : public ManualClock {
 public:
  // Runs on the attempt's thread while the test thread calls watch() and round_after_answer(),
  // hence the atomics; the flag is mutable because this override is const. The poll has a time-out
  // of 0, so reading the clock never delays the round. Once set, the flag stays set.
  int64_t now_us() const override {
    if (const int fd = watched_.load(); fd >= 0) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 0) == 1) round_after_answer_.store(true);
    }
    return ManualClock::now_us();
  }
  // The answer must be left unread on this socket until round_after_answer() is true, because poll
  // only reports data that is still there.
  void watch(int fd) { watched_.store(fd); }
  bool round_after_answer() const { return round_after_answer_.load(); }

 private:
  std::atomic<int> watched_{-1};
  mutable std::atomic<bool> round_after_answer_{false};
};

TEST(LoginCallback, CancelEndsTheWaitPromptlyEvenWithStalledClients) {
  // This clock's time is never advanced, so the deadline cannot end the wait in place of the
  // cancel.
  auto rounds = std::make_shared<RoundClock>();
  Attempt attempt({}, rounds);
  // An idle connection and one that stops in the middle of its headers.
  int idle = test::connect_local(attempt.port());
  int partial = test::connect_local(attempt.port());
  ASSERT_GE(idle, 0);
  ASSERT_GE(partial, 0);
  // Breaks off inside the Host header, without the blank line that would complete the request.
  std::string half = "GET /callback?state=x HTTP/1.1\r\nHost: loc";
  ::send(partial, half.data(), half.size(), MSG_NOSIGNAL);
  // They do not hold up a real request either. The listener takes connections in the order their
  // first bytes came, so by its answer it holds the one stopped in its headers (the idle one stays
  // with the kernel until it sends something).
  int favicon = test::connect_local(attempt.port());
  ASSERT_GE(favicon, 0);
  const std::string request = "GET /favicon.ico HTTP/1.1\r\nHost: localhost\r\n\r\n";
  // Nothing has been sent yet, so the socket is empty and poll can only report it once the answer
  // has come.
  rounds->watch(favicon);
  ::send(favicon, request.data(), request.size(), MSG_NOSIGNAL);
  // The cancel comes once the round after that answer has looked at the cancel and waits with the
  // stalled clients open, so their hold on the wait, if they had one, is what is measured.
  ASSERT_TRUE(test_support::eventually([&] { return rounds->round_after_answer(); }));
  auto start = std::chrono::steady_clock::now();
  attempt.cancel();
  auto out = attempt.outcome();
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(out, (nlohmann::json{{"state", "cancelled"}}));
  std::string answer(64, '\0');
  // recv returns -1 on failure, and the max turns that into an empty string instead of a huge
  // size. The answer is read only now, after RoundClock is done with the socket.
  answer.resize(static_cast<size_t>(std::max<ssize_t>(0, ::recv(favicon, answer.data(), answer.size(), 0))));
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 404 ")) << answer;
  // A round of the wait is 250 ms. Stalled clients that held up the wait would hold it until
  // their read time-out (10 s) ends them; half that leaves a loaded machine a wide margin.
  EXPECT_LT(took, LoginListener::kReadTimeout / 2)
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  ::close(idle);
  ::close(partial);
  ::close(favicon);
}

TEST(LoginCallback, ListensOnTheIpv6LoopbackToo) {
  if (!test::has_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback here";
  // A listener of its own, because Attempt hands its listener to the thread and a test cannot ask
  // it for on_ipv6().
  auto listener = LoginListener::bind(0);
  ASSERT_TRUE(listener.ok()) << listener.error();
  EXPECT_TRUE((*listener)->on_ipv6());
  listener->reset();  // the port is free again
  // The browser may resolve "localhost" to ::1 first: the redirect reaches the attempt there.
  Attempt attempt;
  EXPECT_EQ(test::get(attempt.port(), "/favicon.ico", "GET", true).status, 404);
  auto reply = test::get(attempt.port(), "/callback?state=" + kState + "&error=access_denied", "GET", true);
  EXPECT_EQ(reply.title(), "Login cancelled");
  EXPECT_EQ(attempt.outcome(), (nlohmann::json{{"state", "error"}, {"message", "Login was cancelled in the browser."}}));
}

TEST(LoginCallback, OversizedRequestIsDroppedAndTheWaitGoesOn) {
  Attempt attempt;
  // The limit is passed by the padding alone, and no line end ever comes, so the request can only
  // be refused for its size.
  std::string huge = "GET /callback?" + std::string(LoginListener::kMaxRequestBytes + 10, 'a');
  auto reply = test::raw_request(attempt.port(), huge);
  EXPECT_EQ(reply.status, 0);  // closed without an answer
  // A normal request is still answered, so dropping the large one did not end the attempt.
  EXPECT_EQ(test::get(attempt.port(), "/other").status, 404);
  attempt.cancel();
  EXPECT_EQ(attempt.outcome()["state"], "cancelled");
}

TEST(LoginCallback, DeadlineIsFixedAtTheStartAndComesFromTheClock) {
  auto deadline = std::make_shared<ManualClock>(0);
  Attempt attempt({}, deadline);
  // Once a request was answered the wait loop runs, so its deadline is fixed.
  EXPECT_EQ(test::get(attempt.port(), "/favicon.ico").status, 404);
  deadline->advance(std::chrono::seconds(200));
  EXPECT_EQ(test::get(attempt.port(), "/favicon.ico").status, 404);  // does not extend the deadline
  EXPECT_EQ(attempt.events().count(), 0u);
  deadline->advance(std::chrono::seconds(100));  // exactly 300 s: still waiting
  EXPECT_EQ(test::get(attempt.port(), "/favicon.ico").status, 404);
  EXPECT_EQ(attempt.events().count(), 0u);
  // The limit is 300 s and is itself still inside: 200 + 100 s keeps waiting, one microsecond more
  // ends it. Had the request at 200 s restarted the period, the limit would now lie at 500 s and
  // this step would change nothing.
  deadline->advance(std::chrono::microseconds(1));
  const std::string text = "The login wasn't finished. Click Authorize to try again.";
  EXPECT_EQ(attempt.outcome(), (nlohmann::json{{"state", "error"}, {"message", text}}));
  EXPECT_EQ(messages(attempt.engine()), std::vector<std::string>{"Login failed: " + text});
}

// Supplies the fake service that takes the code and returns tokens, profile and clubs. It is a
// member, so it outlives the Attempt objects local to a test body.
class LoginService : public ::testing::Test {
 protected:
  ServiceConfig service() {
    ServiceConfig c;
    c.dataApi = fake.base() + "/data-api";
    c.clientId = kClientId;
    return c;
  }
  // The club rows come as beta, then Alpha, while the success test expects Alpha first, which
  // shows that the list is sorted on the way. Any status but 200 sends an empty body.
  void standard_replies(int clubStatus = 200) {
    fake.reply("POST", "/data-api/token", 200,
               R"({"access_token":"A1","refresh_token":"R1","expires_in":3600})");
    fake.reply("GET", "/data-api/User/me", 200, R"({"name":"Mari Maasikas","email":"mari@example.org"})");
    fake.reply("GET", "/data-api/Club", clubStatus, clubStatus == 200 ? "item_id,name\nu2,beta\nu1,Alpha\n" : "",
               "text/x-q7-api-list");
  }
  std::string code_target() const { return "/callback?state=" + kState + "&code=the-code"; }
  FakeService fake;
};

TEST_F(LoginService, FullSuccessStoresTokensLogsAndSendsOneEvent) {
  standard_replies();
  Attempt attempt(service());
  auto reply = test::get(attempt.port(), code_target());
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.title(), "Logged in");
  auto out = attempt.outcome();
  EXPECT_EQ(out, nlohmann::json::parse(R"({"state":"done","user":{"name":"Mari Maasikas","email":"mari@example.org"},
      "clubs":[{"uuid":"u1","name":"Alpha"},{"uuid":"u2","name":"beta"}]})"));
  EXPECT_EQ(messages(attempt.engine()),
            (std::vector<std::string>{"Successfully authorized with Tarvik!", "Authenticated as: Mari Maasikas",
                                      "Loaded 2 club(s)"}));
  {
    std::lock_guard lock(attempt.auth().tokens_mu);
    ASSERT_TRUE(attempt.auth().tokens.has_value());
    EXPECT_EQ(attempt.auth().tokens->access_token, "A1");
    EXPECT_EQ(attempt.auth().tokens->refresh_token, "R1");
    // expires_in is in seconds and expires_at in milliseconds: 3600 s adds 3,600,000 ms. The
    // equality is exact because the manual clock has not moved since the tokens came.
    EXPECT_EQ(attempt.auth().tokens->expires_at, attempt.clock()->now_ms() + 3'600'000);
  }
  auto reqs = fake.requests();
  // The order is fixed: token, profile, clubs. The last two need the access token from the first.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_NE(reqs[0].body.find("&code=the-code&code_verifier=" + kVerifier), std::string::npos);
  EXPECT_EQ(reqs[1].header("Authorization"), "Bearer A1");
  EXPECT_EQ(reqs[2].header("Authorization"), "Bearer A1");
  // No secret reaches the log.
  for (const auto& m : messages(attempt.engine())) {
    EXPECT_EQ(m.find("A1"), std::string::npos);
    EXPECT_EQ(m.find("R1"), std::string::npos);
  }
  EXPECT_EQ(attempt.events().count(), 1u);
}

TEST_F(LoginService, PartialFailures) {
  {
    SCOPED_TRACE("profile fails: user null, email-less log line absent");
    FakeService f;
    // Neither refresh_token nor expires_in is sent; the access token alone is enough to log in.
    f.reply("POST", "/data-api/token", 200, R"({"access_token":"A1"})");
    f.reply("GET", "/data-api/User/me", 500, "");
    f.reply("GET", "/data-api/Club", 200, "item_id,name\n", "text/x-q7-api-list");
    ServiceConfig c = service();
    c.dataApi = f.base() + "/data-api";
    Attempt attempt(c);
    test::get(attempt.port(), code_target());
    // A failed profile request does not fail the login: the state is still "done", with a null
    // user and no "Authenticated as" line.
    EXPECT_EQ(attempt.outcome(), nlohmann::json::parse(R"({"state":"done","user":null,"clubs":[]})"));
    EXPECT_EQ(messages(attempt.engine()),
              (std::vector<std::string>{"Successfully authorized with Tarvik!", "Loaded 0 club(s)"}));
  }
  {
    SCOPED_TRACE("email only");
    FakeService f;
    f.reply("POST", "/data-api/token", 200, R"({"access_token":"A1"})");
    f.reply("GET", "/data-api/User/me", 200, R"({"email":"m@example.org"})");
    f.reply("GET", "/data-api/Club", 200, "item_id,name\n", "text/x-q7-api-list");
    ServiceConfig c = service();
    c.dataApi = f.base() + "/data-api";
    Attempt attempt(c);
    test::get(attempt.port(), code_target());
    EXPECT_EQ(attempt.outcome()["user"], nlohmann::json::parse(R"({"name":null,"email":"m@example.org"})"));
    // Without a name the log line falls back to the email, while the event keeps name as null.
    EXPECT_EQ(messages(attempt.engine())[1], "Authenticated as: m@example.org");
  }
  {
    SCOPED_TRACE("club list fails: tokens kept, error event");
    standard_replies(500);
    Attempt attempt(service());
    test::get(attempt.port(), code_target());
    EXPECT_EQ(attempt.outcome(), (nlohmann::json{{"state", "error"},
                                                 {"message", "Logged in, but couldn't load your clubs (Tarvik returned 500)."}}));
    // The log has the short technical text, the event a full sentence for the user. The earlier
    // success lines stay in the log, so only the last one is checked.
    EXPECT_EQ(messages(attempt.engine()).back(), "Failed to fetch clubs: Tarvik returned 500");
    std::lock_guard lock(attempt.auth().tokens_mu);
    // The code was already spent on these tokens, so a failed club list must not discard them.
    EXPECT_TRUE(attempt.auth().tokens.has_value());
  }
  {
    SCOPED_TRACE("code exchange fails: the browser already saw Logged in");
    FakeService f;
    f.reply("POST", "/data-api/token", 400, "bad code", "text/plain");
    ServiceConfig c = service();
    c.dataApi = f.base() + "/data-api";
    Attempt attempt(c);
    // The page is answered before the code is exchanged, so it cannot show a later failure. Only
    // the event and the log do.
    EXPECT_EQ(test::get(attempt.port(), code_target()).title(), "Logged in");
    const std::string text = "Token exchange failed: Tarvik returned 400: bad code";
    EXPECT_EQ(attempt.outcome(), (nlohmann::json{{"state", "error"}, {"message", text}}));
    EXPECT_EQ(messages(attempt.engine()), std::vector<std::string>{"Login failed: " + text});
    std::lock_guard lock(attempt.auth().tokens_mu);
    EXPECT_FALSE(attempt.auth().tokens.has_value());
  }
}

// Runs each of the three actions during each of the three requests, nine logins in all. A cancel
// during the club request must still leave the old token in place, although the new one was
// received two requests earlier.
TEST_F(LoginService, OnlyTheOperatorsCancelOrForgetOverridesALoginThatHasItsCode) {
  enum class Act { NewAuthorize, Cancel, Forget };
  struct Case {
    const char* what;
    Act act;
    const char* state;                  // of the `auth` event
    std::optional<std::string> tokens;  // access token stored afterwards
  };
  const Case cases[] = {
      {"a second Authorize click loses nothing", Act::NewAuthorize, "done", "A1"},
      {"login_cancel drops the new tokens and keeps the old", Act::Cancel, "cancelled", "OLD"},
      {"login_forget leaves no tokens", Act::Forget, "cancelled", std::nullopt},
  };
  for (const auto& c : cases) {
    for (const std::string step : {"/data-api/token", "/data-api/User/me", "/data-api/Club"}) {
      SCOPED_TRACE(std::string(c.what) + " during " + step);
      FakeService f;
      std::atomic<bool> entered{false}, release{false};
      // Builds a handler that holds its answer only when its path is the step under test. body and
      // type are captured by value because they are parameters of gate, gone once it returns; the
      // rest is captured by reference and outlives the call.
      auto gate = [&](const char* body, const char* type) {
        return [&, body, type](const test::SeenRequest& r, httplib::Response& res) {
          if (r.path == step) {
            entered = true;
            test::eventually([&] { return release.load(); });
          }
          res.set_content(body, type);
        };
      };
      f.on("POST", "/data-api/token", gate(R"({"access_token":"A1","refresh_token":"R1"})", "application/json"));
      f.on("GET", "/data-api/User/me", gate(R"({"name":"M"})", "application/json"));
      f.on("GET", "/data-api/Club", gate("item_id,name\nu1,A\n", "text/x-q7-api-list"));
      ServiceConfig cfg = service();
      cfg.dataApi = f.base() + "/data-api";
      Attempt attempt(cfg);
      {
        std::lock_guard lock(attempt.auth().tokens_mu);
        // A recognisable earlier login, so the checks can tell "kept the old" from "stored the
        // new" and from "left none".
        attempt.auth().tokens = Tokens{"OLD", std::nullopt, 0};
      }
      // The request runs on its own thread so that this one can go on to watch for the gated step.
      std::thread browser([&] { test::get(attempt.port(), code_target()); });
      ASSERT_TRUE(test::eventually([&] { return entered.load(); }));
      switch (c.act) {
        case Act::NewAuthorize: attempt.cancel(); break;  // what a newer login_start sets
        case Act::Cancel: cancel_pending_login(attempt.auth()); break;
        case Act::Forget: forget_login(attempt.auth()); break;
      }
      // Released only after the action, so the action is certain to fall inside the step and not
      // before or after it.
      release = true;
      EXPECT_EQ(attempt.outcome()["state"], c.state);
      browser.join();
      std::lock_guard lock(attempt.auth().tokens_mu);
      ASSERT_EQ(attempt.auth().tokens.has_value(), c.tokens.has_value());
      if (c.tokens) {
        EXPECT_EQ(attempt.auth().tokens->access_token, *c.tokens);
      }
    }
  }
}

TEST(LoginCallback, OperatorsCancelAlsoEndsTheWait) {
  Attempt attempt;
  // An answered request shows that the wait is running, so the cancel below meets a waiting
  // attempt and not one still starting.
  EXPECT_EQ(test::get(attempt.port(), "/favicon.ico").status, 404);
  EXPECT_FALSE(cancel_pending_login(attempt.auth()));  // not in the slot, withdrawn all the same
  EXPECT_EQ(attempt.outcome(), (nlohmann::json{{"state", "cancelled"}}));
}

TEST(Browser, StartedWithAnArgumentVectorNeverAShell) {
  testing::TempDir dir;
  const auto out = dir / "args";
  // Comes into being only if a shell runs one of the touch commands embedded in the address.
  const auto pwned = dir / "pwned";
  // A stand-in for xdg-open that records its arguments, one per line.
  testing::write_file(dir / "xdg-open", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + out.string() +
                                            "'; done\n");
  std::filesystem::permissions(dir / "xdg-open", std::filesystem::perms::owner_all);
  const char* oldPath = std::getenv("PATH");
  // Copied before setenv, which may invalidate the pointer that getenv returned.
  std::string saved = oldPath ? oldPath : "";
  ::setenv("PATH", dir.path().c_str(), 1);
  // Has both forms of command substitution, as well as & and ;, which a shell would take as
  // separators.
  const std::string url = "https://login.example/a?b=1&c=$(touch " + pwned.string() + ");`touch " + pwned.string() + "`";
  Status st = open_in_browser(url);
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_TRUE(st.ok()) << st.error();
  // The call may return before the started program has written anything, so the test waits for a
  // complete line.
  ASSERT_TRUE(test::eventually([&] { return testing::read_file(out).find('\n') != std::string::npos; }));
  // A single line means a single argument: the address arrived whole, neither split nor expanded.
  EXPECT_EQ(testing::read_file(out), url + "\n");
  EXPECT_FALSE(std::filesystem::exists(pwned));

  ::setenv("PATH", dir.path().c_str(), 1);
  std::filesystem::remove(dir / "xdg-open");
  Status missing = open_in_browser("https://x");
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_FALSE(missing.ok());
}

}  // namespace
}  // namespace pelmar
