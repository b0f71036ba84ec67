// Tests that bind the login's fixed port 8765. Each holds the machine-wide lock on the port for
// its whole length (CTest's resource lock only orders the tests of one run).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "core/service/auth.hpp"
#include "core/support/login_support.hpp"
#include "core/support/store_test_util.hpp"

namespace pelmar {
namespace {

using test::AuthEvents;

class LoginPort : public ::testing::Test {
 protected:
  // First member: taken before anything binds, released after the teardown freed the port.
  test::LoginPortLock portLock;

  LoginSetup setup(bool browserOpens = true, std::string dataApi = "") {
    LoginSetup s;
    s.engine = engine;
    s.auth = auth;
    s.service.dataApi = std::move(dataApi);
    s.service.loginSite = "https://login.example";
    s.service.clientId = "6f1c2a9e-3b7d-4e85-9a10-5c2d8e4f7b31";
    s.hooks.emit_auth = [this](const std::string& p) { events(p); };
    s.hooks.open_browser = [this, browserOpens](const std::string& url) -> Status {
      opened.push_back(url);
      if (!browserOpens) return fail("no display");
      return {};
    };
    return s;
  }
  void TearDown() override {
    // Leaves the port free for the next test.
    cancel_pending_login(*auth);
    size_t expected = started;
    test::eventually([&] { return events.count() >= expected; });
  }
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    for (const auto& e : engine->log().entries()) out.push_back(e.message);
    return out;
  }

  std::shared_ptr<Engine> engine = testing::make_engine(EngineData{}, std::make_shared<ManualClock>());
  std::shared_ptr<AuthState> auth = std::make_shared<AuthState>();
  AuthEvents events;
  std::vector<std::string> opened;
  size_t started = 0;
};

TEST_F(LoginPort, StartOpensTheBrowserAndListensOnTheFixedPortAlone) {
  auto url = begin_login(setup());
  ASSERT_TRUE(url.ok()) << url.error();
  ++started;
  EXPECT_EQ(url->rfind("https://login.example/login/authorize?client_id=", 0), 0u);
  EXPECT_EQ(opened, std::vector<std::string>{*url});
  EXPECT_EQ(messages(), std::vector<std::string>{"Opened the Tarvik login in the browser; waiting for it to finish"});
  {
    std::lock_guard lock(auth->login_mu);
    ASSERT_TRUE(auth->pending_login.has_value());
    EXPECT_EQ(auth->pending_login->login_url, *url);
  }
  EXPECT_EQ(test::get(kLoginPort, "/favicon.ico").status, 404);

  // No other socket may share the port, not even one asking for SO_REUSEPORT.
  int other = ::socket(AF_INET, SOCK_STREAM, 0);
  int yes = 1;
  ::setsockopt(other, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  ::setsockopt(other, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kLoginPort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_NE(::bind(other, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(other);

  // A second start without cancelling the first cannot bind.
  auto second = begin_login(setup());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), "couldn't listen for the login on port 8765 (Address already in use)");
}

TEST_F(LoginPort, TakenIpv6LoopbackPortRefusesTheLogin) {
  if (!test::has_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback here";
  // Another local user holding [::1]:8765 would receive the browser's redirect.
  int squatter = test::listen_local6(kLoginPort);
  ASSERT_GE(squatter, 0);
  auto refused = begin_login(setup());
  ::close(squatter);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "couldn't listen for the login on port 8765 (Address already in use)");
  EXPECT_TRUE(opened.empty());
  {
    std::lock_guard lock(auth->login_mu);
    EXPECT_FALSE(auth->pending_login.has_value());
  }
  // 127.0.0.1 was let go again: the next attempt binds both, and then nobody can join on ::1.
  auto url = begin_login(setup());
  ASSERT_TRUE(url.ok()) << url.error();
  ++started;
  EXPECT_LT(test::listen_local6(kLoginPort), 0);
  EXPECT_EQ(test::get(kLoginPort, "/favicon.ico", "GET", true).status, 404);
}

TEST_F(LoginPort, NewStartCancelsThePreviousAttemptFirst) {
  auto first = login_start(setup());
  ASSERT_TRUE(first.ok()) << first.error();
  ++started;
  auto second = login_start(setup());
  ASSERT_TRUE(second.ok()) << second.error();
  ++started;
  EXPECT_EQ(events.wait(1), (nlohmann::json{{"state", "cancelled"}}));
  EXPECT_NE(*query_param(*first, "state"), *query_param(*second, "state"));
  EXPECT_NE(*query_param(*first, "code_challenge"), *query_param(*second, "code_challenge"));
  // The old browser tab reaches the new listener, which does not know its state.
  auto stale = test::get(kLoginPort, "/callback?state=" + *query_param(*first, "state") + "&code=c");
  EXPECT_EQ(stale.title(), "Login expired");
  std::lock_guard lock(auth->login_mu);
  EXPECT_EQ(auth->pending_login->login_url, *second);
}

TEST_F(LoginPort, SecondClickWhileTheCodeIsExchangedKeepsThatLogin) {
  for (bool thenCancel : {false, true}) {
    SCOPED_TRACE(thenCancel ? "then Cancel: the exchange is dropped" : "the first login finishes");
    test::FakeService f;
    std::atomic<bool> entered{false}, release{false};
    f.on("POST", "/data-api/token", [&](const test::SeenRequest&, httplib::Response& res) {
      entered = true;
      test::eventually([&] { return release.load(); }, std::chrono::seconds(30));
      res.set_content(R"({"access_token":"A1","expires_in":3600})", "application/json");
    });
    f.reply("GET", "/data-api/User/me", 200, R"({"name":"M"})");
    f.reply("GET", "/data-api/Club", 200, "item_id,name\nu1,A\n", "text/x-q7-api-list");
    const size_t before = events.count();
    auto first = login_start(setup(true, f.base() + "/data-api"));
    ASSERT_TRUE(first.ok()) << first.error();
    ++started;
    std::thread browser(
        [&] { test::get(kLoginPort, "/callback?state=" + *query_param(*first, "state") + "&code=c1"); });
    ASSERT_TRUE(test::eventually([&] { return entered.load(); }));

    // The second click cannot take the port from a login that is exchanging its code.
    auto second = login_start(setup(true, f.base() + "/data-api"));
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error(), "couldn't listen for the login on port 8765 (Address already in use)");
    if (thenCancel) cancel_pending_login(*auth);  // the slot is empty now, the exchange still ends
    release = true;
    browser.join();
    auto out = events.wait(before + 1);
    std::lock_guard lock(auth->tokens_mu);
    if (thenCancel) {
      EXPECT_EQ(out, (nlohmann::json{{"state", "cancelled"}}));
      EXPECT_FALSE(auth->tokens.has_value());
    } else {
      EXPECT_EQ(out["state"], "done");
      ASSERT_TRUE(auth->tokens.has_value());
      EXPECT_EQ(auth->tokens->access_token, "A1");
    }
    auth->tokens.reset();
  }
}

TEST_F(LoginPort, WithoutABrowserTheAddressIsStillReturned) {
  auto url = begin_login(setup(false));
  ASSERT_TRUE(url.ok());
  ++started;
  EXPECT_EQ(messages(), std::vector<std::string>{"Couldn't open a browser (no display); copy the login link instead"});
}

TEST_F(LoginPort, CancelAndForget) {
  EXPECT_FALSE(cancel_pending_login(*auth));  // nothing pending: nothing happens
  auto url = begin_login(setup());
  ASSERT_TRUE(url.ok());
  ++started;
  {
    std::lock_guard lock(auth->tokens_mu);
    auth->tokens = Tokens{"A", "R", 0};
  }
  forget_login(*auth);
  EXPECT_EQ(events.wait(1), (nlohmann::json{{"state", "cancelled"}}));
  {
    std::lock_guard lock(auth->login_mu);
    EXPECT_FALSE(auth->pending_login.has_value());
  }
  std::lock_guard lock(auth->tokens_mu);
  EXPECT_FALSE(auth->tokens.has_value());
  EXPECT_TRUE(messages().size() == 1);  // only the browser line: cancelling logs nothing
}

}  // namespace
}  // namespace pelmar
