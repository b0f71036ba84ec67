// The bridge server in-process: who it answers, and how answers and errors look.
#include <gtest/gtest.h>

#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "cli/cli_desktop.hpp"
#include "cli/event_log.hpp"
#include "cli/ui_server.hpp"

using namespace pelmar;
using nlohmann::json;

namespace {

struct Server {
  Server() {
    events = std::make_shared<EventLog>();
    app = std::make_shared<App>(events, std::make_shared<CliDesktop>());
    server = std::make_unique<UiServer>(app, events, std::chrono::milliseconds(50));
    port = *server->bind(0);
    thread = std::thread([this] { server->run(); });
  }
  ~Server() {
    events->close();
    server->stop();
    thread.join();
  }

  httplib::Result post(const std::string& path, const std::string& body, httplib::Headers headers = {},
                       const char* type = "application/json") {
    httplib::Client c("127.0.0.1", port);
    return c.Post(path.c_str(), headers, body, type);
  }

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }

  std::shared_ptr<EventLog> events;
  std::shared_ptr<App> app;
  std::unique_ptr<UiServer> server;
  std::thread thread;
  int port = 0;
};

}  // namespace

TEST(UiServer, AnswersWithResultOrError) {
  Server s;
  // A command that needs no state, answered by pelmar-cli's desktop.
  auto r = s.post("/invoke/copy_text", R"({"text":"x"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(json::parse(r->body), (json{{"error", kCliNoClipboard}}));
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");

  r = s.post("/invoke/open_url", R"({"url":"http://plain.example"})");
  EXPECT_EQ(json::parse(r->body)["error"], "only https links open from the app");

  // Before set-up the state is missing.
  r = s.post("/invoke/logs", "{}");
  EXPECT_EQ(r->status, 400);
  EXPECT_TRUE(json::parse(r->body)["error"].get<std::string>().starts_with("state not managed for field `state` on command `logs`"));

  r = s.post("/invoke/Logs", "{}");
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(json::parse(r->body)["error"], "Command Logs not found");

  r = s.post("/invoke/copy_text", "[1,2]");
  EXPECT_EQ(r->status, 400);
  r = s.post("/invoke/copy_text", "{not json");
  EXPECT_EQ(r->status, 400);
  // An empty body reads as no arguments.
  r = s.post("/invoke/copy_text", "");
  EXPECT_EQ(json::parse(r->body)["error"], "invalid args `text` for command `copy_text`: command copy_text missing required key text");

  httplib::Client c("127.0.0.1", s.port);
  auto page = c.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 404);
}

TEST(UiServer, RefusesRequestsNotMeantForIt) {
  Server s;
  const std::string own = s.origin();
  struct Case {
    httplib::Headers headers;
    const char* type;
    int status;
  } cases[] = {
      {{}, "application/json", 400},  // reaches the command (copy_text fails in pelmar-cli)
      {{{"Origin", own}}, "application/json", 400},
      {{{"Origin", "http://localhost:" + std::to_string(s.port)}}, "application/json", 400},
      {{}, "application/json; charset=utf-8", 400},
      {{{"Origin", "http://evil.example"}}, "application/json", 403},
      {{{"Origin", "null"}}, "application/json", 403},
      {{{"Origin", own + ".evil.example"}}, "application/json", 403},
      {{{"Host", "evil.example"}}, "application/json", 403},
      {{{"Host", "127.0.0.1:1"}}, "application/json", 403},
      {{}, "text/plain", 415},
      {{}, "application/x-www-form-urlencoded", 415},
      {{}, "application/jsonx", 415},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + (c.headers.empty() ? "" : c.headers.begin()->second));
    auto r = s.post("/invoke/copy_text", R"({"text":"x"})", c.headers, c.type);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    // Only the allowed ones reached the command.
    EXPECT_EQ(r->body.find(kCliNoClipboard) != std::string::npos, c.status == 400);
  }
  // The event poll checks the Host and the Origin too.
  httplib::Client c("127.0.0.1", s.port);
  auto r = c.Get("/events?after=0", httplib::Headers{{"Origin", "https://evil.example"}});
  EXPECT_EQ(r->status, 403);
}

TEST(UiServer, EventsLongPoll) {
  Server s;
  (void)s.events->emit("log", R"({"at":1,"level":"warn","message":"hi"})");
  httplib::Client c("127.0.0.1", s.port);
  auto r = c.Get("/events?after=0");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  auto body = json::parse(r->body);
  EXPECT_EQ(body["next"], 1);
  EXPECT_EQ(body["events"][0]["event"], "log");
  EXPECT_EQ(body["events"][0]["payload"]["message"], "hi");
  // Nothing newer: the poll ends after its wait with the same position.
  r = c.Get("/events?after=1");
  EXPECT_EQ(json::parse(r->body), (json{{"next", 1}, {"events", json::array()}}));
  r = c.Get("/events?after=x");
  EXPECT_EQ(r->status, 400);
}

TEST(CliDesktop, StartsProgramsFromAnArgumentVector) {
  // The argument is handed over as one word: nothing in it is read by a shell.
  EXPECT_TRUE(spawn_detached({"true", "https://example.org/?a=1;b=$(false)"}));
  auto missing = spawn_detached({"pelmar-no-such-program"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
  CliDesktop desktop;
  EXPECT_EQ(desktop.main_window(), nullptr);
  EXPECT_EQ(desktop.copy_text("x").error(), kCliNoClipboard);
}
