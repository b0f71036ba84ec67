// pelmar-cli --ui end to end: the program in simulation, driven over HTTP like the page's
// bridge, uploading to a times target on 127.0.0.1, then stopped with SIGTERM.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "support/eventually.hpp"

using nlohmann::json;
using namespace std::chrono_literals;

using pelmar::test_support::eventually;

namespace {

constexpr auto kCap = std::chrono::seconds(60);

struct TempDir {
  TempDir() {
    std::random_device rd;
    path = std::filesystem::temp_directory_path() / ("pelmar-cli-test-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::filesystem::path path;
};

// pelmar-cli --ui as a child process; its first line on stdout is its address.
class CliProcess {
 public:
  explicit CliProcess(const std::filesystem::path& dataHome) {
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string binary = std::string(PELMAR_TEST_BINARY_DIR) + "/cli/pelmar-cli";
    std::vector<std::string> env = {"PELMAR_SIMULATE=1", "XDG_DATA_HOME=" + dataHome.string(),
                                    "HOME=" + dataHome.string(), "TZ=UTC", "PATH=/usr/bin:/bin"};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string a0 = binary, a1 = "--ui";
    char* argv[] = {a0.data(), a1.data(), nullptr};
    if (posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    stdout_ = out[0];
  }

  ~CliProcess() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (stdout_ >= 0) close(stdout_);
  }

  // The first line on stdout, within the cap.
  std::string first_line() {
    std::string line;
    const auto end = std::chrono::steady_clock::now() + kCap;
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{stdout_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char c;
      if (read(stdout_, &c, 1) != 1) break;
      if (c == '\n') return line;
      line += c;
    }
    return line;
  }

  // Sends the signal and waits for the exit status (-1 when it does not end within the cap).
  int terminate(int sig) {
    kill(pid_, sig);
    const auto end = std::chrono::steady_clock::now() + kCap;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }

  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
  int stdout_ = -1;
  bool reaped_ = false;
};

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

// The page's side: takes the secret from the printed address, as the page does, and then sends
// it with every request.
struct Bridge {
  explicit Bridge(const std::string& launch) {
    // "http://127.0.0.1:PORT/?token=…"
    const auto colon = launch.rfind(':');
    port = std::stoi(launch.substr(colon + 1));
    if (const auto at = launch.find("?token="); at != std::string::npos) token = launch.substr(at + 7);
  }
  httplib::Headers headers() const { return {{"X-Pelmar-Token", token}}; }
  json invoke(const std::string& command, const json& args = json::object(), int* status = nullptr) {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(60, 0);
    auto r = c.Post(("/invoke/" + command).c_str(), headers(), args.dump(), "application/json");
    if (!r) return json{{"error", "no reply"}};
    if (status) *status = r->status;
    return json::parse(r->body);
  }
  json result(const std::string& command, const json& args = json::object()) {
    auto r = invoke(command, args);
    EXPECT_TRUE(r.contains("result")) << command << ": " << r.dump();
    return r.value("result", json());
  }
  int port = 0;
  std::string token;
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
  std::atomic<bool> entered{false}, release{false};
  httplib::Server target;
  target.Post("/api/v1/records", [&](const httplib::Request&, httplib::Response& res) {
    entered = true;
    eventually([&] { return release.load(); });
    res.set_content("{}", "application/json");
  });
  const int targetPort = target.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { target.listen_after_bind(); });

  TempDir home;
  const auto dataDir = home.path / "app.tarvik.pelmar" / "simulated";
  std::filesystem::create_directories(dataDir);
  std::ofstream(dataDir / "pelmar_config.json")
      << json{{"apiUrl", "http://127.0.0.1:" + std::to_string(targetPort)},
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
  ASSERT_TRUE(eventually([&] { return entered.load(); }));
  // The answer comes after the signal: the exit waits for it before its last save.
  std::thread answer([&] {
    std::this_thread::sleep_for(300ms);
    release = true;
  });
  EXPECT_EQ(cli.terminate(SIGTERM), 0);
  answer.join();
  auto stored = json::parse(std::ifstream(dataDir / "pelmar_records.json"));
  std::vector<std::string> statuses;
  for (const auto& r : stored) statuses.push_back(r["status"]);
  EXPECT_EQ(statuses, (std::vector<std::string>{"synced", "synced"}));
  target.stop();
  serving.join();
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
