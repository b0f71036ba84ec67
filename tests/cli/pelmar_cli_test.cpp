// pelmar-cli --ui end to end: the program in simulation, driven over HTTP like the page's
// bridge, uploading to a times target on 127.0.0.1, then stopped with SIGTERM.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stop_token>

#include "cli_process.hpp"
#include "support/eventually.hpp"

using namespace pelmar::cli_test;
using pelmar::test_support::eventually;

namespace {

// A times target on 127.0.0.1 that takes every upload.
class TimesTarget {
 public:
  TimesTarget() {
    server_.Post("/api/v1/records", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      bodies_.push_back(json::parse(req.body));
      res.set_content(R"({"club_name":"Harriers"})", "application/json");
    });
    port = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~TimesTarget() {
    server_.stop();
    thread_.join();
  }
  std::vector<json> bodies() {
    std::lock_guard lock(mu_);
    return bodies_;
  }
  int port = 0;

 private:
  httplib::Server server_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<json> bodies_;
};

// A times target on 127.0.0.1 that holds every upload until `release`, then takes it. Its end
// lets go of a held upload before it stops the server and joins its thread, so a test that ends
// early waits for neither.
class HeldTarget {
 public:
  HeldTarget() {
    server_.Post("/api/v1/records", [this](const httplib::Request&, httplib::Response& res) {
      entered = true;
      eventually([this] { return release || ending_; });
      res.set_content("{}", "application/json");
    });
    port = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~HeldTarget() {
    ending_ = true;
    server_.stop();
    thread_.join();
  }
  int port = 0;
  std::atomic<bool> entered{false};  // an upload has reached it
  std::atomic<bool> release{false};

 private:
  httplib::Server server_;
  std::thread thread_;
  std::atomic<bool> ending_{false};
};

}  // namespace

TEST(PelmarCli, UiEndToEndInSimulation) {
  TempDir home;
  TimesTarget target;
  CliProcess cli(home.path);
  ASSERT_TRUE(cli.started());
  const std::string launch = cli.first_line();
  ASSERT_TRUE(launch.starts_with("http://127.0.0.1:") && launch.find("/?token=") != std::string::npos) << launch;
  Bridge bridge(launch);
  ASSERT_FALSE(bridge.token.empty());

  EXPECT_EQ(bridge.result("app_info")["simulate"], true);
  EXPECT_EQ(bridge.result("set_port", {{"path", "sim"}, {"manual", false}}), nullptr);
  EXPECT_EQ(bridge.result("start"), nullptr);

  // Timer 1's three stored times arrive; the simulated timers may add times of their own (bibs
  // from 101 up) at any moment, so only the stored three are counted.
  auto stored_times = [](const json& snap) {
    std::vector<json> stored;
    if (!snap.is_object() || !snap["deviceRecords"].is_array()) return stored;
    for (const auto& r : snap["deviceRecords"]) {
      const auto& bib = r["enteredBib"];
      if (bib == "12" || bib == "13" || bib == "14") stored.push_back(r);
    }
    return stored;
  };
  ASSERT_TRUE(eventually([&] { return stored_times(bridge.result("snapshot", {{"openDevice", 1}})).size() == 3; }))
      << bridge.result("snapshot", {{"openDevice", 1}}).dump();
  auto snap = bridge.result("snapshot", {{"openDevice", 1}});
  EXPECT_EQ(snap["running"], true);
  EXPECT_GE(snap["deviceRecordCount"].get<int>(), 3);
  std::vector<std::string> bibs;
  for (const auto& r : stored_times(snap)) bibs.push_back(r["enteredBib"]);
  EXPECT_EQ(bibs, (std::vector<std::string>{"14", "13", "12"}));

  // The page itself comes from the program, under the window's policy.
  {
    httplib::Client c("127.0.0.1", bridge.port);
    auto page = c.Get("/", bridge.headers());
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->get_header_value("Content-Type"), "text/html");
    EXPECT_NE(page->body.find("<html"), std::string::npos);
    EXPECT_NE(page->get_header_value("Content-Security-Policy").find("connect-src ipc: http://ipc.localhost 'self'"),
              std::string::npos);
    auto script = c.Get("/app.js", bridge.headers());
    ASSERT_TRUE(script);
    EXPECT_EQ(script->get_header_value("Content-Type"), "text/javascript");
  }

  // A snapshot goes out as it is, also to a browser that would take it compressed.
  {
    httplib::Client c("127.0.0.1", bridge.port);
    c.set_decompress(false);
    auto headers = bridge.headers();
    headers.emplace("Accept-Encoding", "gzip, deflate, br");
    auto r = c.Post("/invoke/snapshot", headers, R"({"openDevice":1})", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_FALSE(r->has_header("Content-Encoding"));
    EXPECT_TRUE(json::parse(r->body)["result"].is_object());
  }

  // Log lines reach the event poll; a poll from 0 gets none of the lines from before it came.
  {
    httplib::Client c("127.0.0.1", bridge.port);
    c.set_read_timeout(60, 0);
    auto has_log = [](const json& batch, const std::string& message) {
      for (const auto& e : batch["events"]) {
        if (e["event"] == "log" && e["payload"]["message"] == message) return true;
      }
      return false;
    };
    auto r = c.Get("/events?after=0", bridge.headers());
    ASSERT_TRUE(r);
    auto batch = json::parse(r->body);
    EXPECT_FALSE(has_log(batch, "Pelmar daemon started")) << r->body;
    uint64_t next = batch["next"].get<uint64_t>();
    EXPECT_GT(next, 0u);
    EXPECT_EQ(bridge.result("log", {{"level", "info"}, {"message", "marker from the test"}}), nullptr);
    bool seen = false;
    for (int i = 0; i < 200 && !seen; ++i) {
      r = c.Get(("/events?after=" + std::to_string(next)).c_str(), bridge.headers());
      ASSERT_TRUE(r);
      batch = json::parse(r->body);
      seen = has_log(batch, "marker from the test");
      next = batch["next"].get<uint64_t>();
    }
    EXPECT_TRUE(seen);
  }

  // Send the times to the target on 127.0.0.1 for a club.
  EXPECT_EQ(bridge.result("set_host", {{"url", "127.0.0.1:" + std::to_string(target.port)}}), nullptr);
  EXPECT_EQ(bridge.result("set_club", {{"uuid", "0123abcd-4567-89ab-cdef-0123456789ab"}, {"name", "Harriers"},
                                       {"pin", "4321"}, {"times", nullptr}}),
            nullptr);
  ASSERT_TRUE(eventually([&] {
    auto stored = stored_times(bridge.result("snapshot", {{"openDevice", 1}}));
    for (const auto& r : stored) {
      if (r["status"] != "synced" || !r.contains("syncTime")) return false;
    }
    return stored.size() == 3;
  })) << bridge.result("snapshot", {{"openDevice", 1}}).dump();
  std::set<std::string> uploaded;
  for (const auto& body : target.bodies()) {
    EXPECT_EQ(body["club"], "0123abcd-4567-89ab-cdef-0123456789ab");
    EXPECT_EQ(body["pin"], "4321");
    if (body["device_num"] != 1) continue;
    for (const auto& r : body["records"]) uploaded.insert(r["bib"]);
  }
  EXPECT_TRUE(uploaded.count("12") && uploaded.count("13") && uploaded.count("14"));

  // Requests from elsewhere are refused.
  {
    httplib::Client c("127.0.0.1", bridge.port);
    auto headers = bridge.headers();
    headers.emplace("Origin", "https://evil.example");
    auto foreign = c.Post("/invoke/stop", headers, "{}", "application/json");
    ASSERT_TRUE(foreign);
    EXPECT_EQ(foreign->status, 403);
    auto stranger = c.Post("/invoke/stop", "{}", "application/json");
    ASSERT_TRUE(stranger);
    EXPECT_EQ(stranger->status, 403);
    auto plain = c.Post("/invoke/stop", bridge.headers(), "{}", "text/plain");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->status, 415);
    EXPECT_EQ(bridge.result("snapshot")["running"], true);
  }

  // SIGTERM: the engine is shut down and saved, and the program exits 0.
  EXPECT_EQ(cli.terminate(SIGTERM), 0);
  const auto dataDir = home.path / "app.tarvik.pelmar" / "simulated";
  std::ifstream records(dataDir / "pelmar_records.json");
  auto stored = json::parse(records);
  std::set<std::string> synced;  // of the three stored times; the simulator's own may be there too
  for (const auto& r : stored) {
    if (r["deviceNum"] == 1 && r["status"] == "synced" && r["enteredBib"].is_string()) {
      synced.insert(r["enteredBib"].get<std::string>());
    }
  }
  EXPECT_TRUE(synced.count("12") && synced.count("13") && synced.count("14")) << stored.dump();
  std::ifstream config(dataDir / "pelmar_config.json");
  EXPECT_EQ(json::parse(config)["wasRunning"], true);  // the exit keeps it for the next start
  std::ifstream log(dataDir / "pelmar.log");
  std::string text((std::istreambuf_iterator<char>(log)), {});
  EXPECT_NE(text.find("System stopped"), std::string::npos);
}

TEST(PelmarCli, SigtermDuringAnUploadSavesWhatTheTargetAccepted) {
  // A target that holds the first upload until the test lets it answer.
  HeldTarget target;

  TempDir home;
  const auto dataDir = home.path / "app.tarvik.pelmar" / "simulated";
  std::filesystem::create_directories(dataDir);
  std::ofstream(dataDir / "pelmar_config.json")
      << json{{"apiUrl", "http://127.0.0.1:" + std::to_string(target.port)},
              {"clubUUID", "0123abcd-4567-89ab-cdef-0123456789ab"},
              {"devicePin", "4321"}}
             .dump();
  const int64_t now_us =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  json records = json::array();
  for (int n = 1; n <= 2; ++n) {
    records.push_back({{"deviceNum", 3}, {"recordNum", n}, {"chnlNum", "1"}, {"enteredBib", std::to_string(10 + n)},
                       {"microseconds", now_us + n}, {"acquired", now_us + n}, {"recordType", "0"},
                       {"status", "local"}});
  }
  std::ofstream(dataDir / "pelmar_records.json") << records.dump();

  CliProcess cli(home.path);
  ASSERT_TRUE(cli.first_line().starts_with("http://127.0.0.1:"));
  ASSERT_TRUE(eventually([&] { return target.entered.load(); }));
  // The answer comes after the signal: the exit waits for it before its last save. A test that
  // ends before lets the thread go at once.
  std::jthread answer([&](std::stop_token ending) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait_for(lock, ending, 300ms, [] { return false; });
    target.release = true;
  });
  EXPECT_EQ(cli.terminate(SIGTERM), 0);
  answer.join();
  auto stored = json::parse(std::ifstream(dataDir / "pelmar_records.json"));
  std::vector<std::string> statuses;
  for (const auto& r : stored) statuses.push_back(r["status"]);
  EXPECT_EQ(statuses, (std::vector<std::string>{"synced", "synced"}));
}

TEST(PelmarCli, SigintAlsoExitsCleanly) {
  TempDir home;
  CliProcess cli(home.path);
  ASSERT_TRUE(cli.first_line().starts_with("http://127.0.0.1:"));
  EXPECT_EQ(cli.terminate(SIGINT), 0);
}

TEST(PelmarCli, AFifoForItsLogHoldsUpNeitherSetUpNorTheExit) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    TempDir home;
    // A log file that is a pipe nobody reads: opening it for writing would wait for good. Set-up
    // leaves it aside and finishes; a signal then takes the ordinary exit path.
    const auto dataDir = home.path / "app.tarvik.pelmar" / "simulated";
    std::filesystem::create_directories(dataDir);
    ASSERT_EQ(mkfifo((dataDir / "pelmar.log").c_str(), 0600), 0);
    CliProcess cli(home.path);
    const std::string launch = cli.first_line();
    ASSERT_TRUE(launch.starts_with("http://127.0.0.1:"));
    Bridge bridge(launch);
    ASSERT_TRUE(eventually([&] { return bridge.invoke("snapshot", {{"openDevice", nullptr}}).contains("result"); }));
    EXPECT_EQ(cli.terminate(sig), 0);
  }
}
