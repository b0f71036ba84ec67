// The update check against an https server on 127.0.0.1: what each cycle logs, reports and
// stores for what the manifest announces and what is pending; one WARN line per failure; the
// six-hour wait between cycles; and set-up starting the check.
#include <gtest/gtest.h>

#include <thread>

#include "app/events.hpp"
#include "app/update_check.hpp"
#include "core/engine/control.hpp"
#include "update_fixture.hpp"

namespace pelmar::testing {
namespace {

// Runs update cycles against a local server and compares what they leave behind: lines in the
// engine's log, "update-status" events, and the pending update in the application's state. A test
// puts packages and a signed manifest on the server, builds an UpdateApp, and calls
// run_update_cycle directly, on a thread of its own, or through the loop that setup also starts.
// The pending update and the last status are shared with those threads and are read under
// update.mu. Held requests and a gated clock stop a cycle at a known point, so no test has to wait
// for real time to pass.
constexpr const char* kPkgV = "/pkg/pelmar-app-0.2.0";
constexpr const char* kPkgW = "/pkg/pelmar-app-0.3.0";

// An application with its state and a bare engine, enough for the update check.
struct UpdateApp {
  // The emitter and the desktop have initialisers of their own and exist before this body runs, so
  // App can take them. The engine is put into the state before manage() receives it.
  UpdateApp() {
    app = std::make_shared<App>(events, desktop);
    state = std::make_shared<AppState>();
    state->engine = bare_engine(EngineData{}, std::make_shared<ManualClock>());
    app->manage(state);
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& e : state->engine->log().entries()) out.push_back(e.message);
    return out;
  }
  std::vector<std::string> statuses() const {
    std::vector<std::string> out;
    for (const auto& e : events->named("update-status")) out.push_back(e.payload);
    return out;
  }
  // Returns a copy made under the lock, so a test can call it while a cycle runs on another
  // thread; nullopt means nothing is stored.
  std::optional<std::string> pending_version() const {
    std::lock_guard lock(state->update.mu);
    if (!state->update.pending) return std::nullopt;
    return state->update.pending->version;
  }
  std::optional<std::string> last_status() const {
    std::lock_guard lock(state->update.mu);
    return state->update.last_status;
  }

  std::shared_ptr<RecordingEmitter> events = std::make_shared<RecordingEmitter>();
  std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
  std::shared_ptr<App> app;
  std::shared_ptr<AppState> state;
};

// The tests compare payloads as text, so the key order and the absence of spaces matter. Nothing
// is escaped, so only plain words and version numbers fit.
std::string status(const char* state, const char* version) {
  return std::string("{\"state\":\"") + state + "\",\"version\":\"" + version + "\"}";
}

TEST(UpdateCheck, FollowsWhatTheManifestAnnouncesAndWhatIsPending) {
  UpdateServer server;
  MinisignKey key;
  const std::string v = "program version 0.2.0";
  const std::string w = "program version 0.3.0";
  server.put(kPkgV, v);
  server.put(kPkgW, w);
  UpdateApp t;
  const auto settings = test_settings(server, key);

  // Nothing newer: the running version, and an older one.
  for (const char* announced : {"0.1.0", "0.1.0-rc.1", "0.0.9"}) {
    server.put(UpdateServer::kManifest, manifest(announced, server.url(kPkgV), key.sign(v)));
    run_update_cycle(*t.app, settings);
  }
  // Three manifest requests show that the cycles really ran; without this the empty log and the
  // empty status list would prove nothing.
  EXPECT_EQ(server.hits(UpdateServer::kManifest), 3);
  EXPECT_TRUE(t.messages().empty());
  EXPECT_TRUE(t.statuses().empty());
  EXPECT_EQ(server.hits(kPkgV), 0);

  // A newer V: downloaded, stored, reported.
  server.put(UpdateServer::kManifest, manifest("0.2.0", server.url(kPkgV), key.sign(v)));
  run_update_cycle(*t.app, settings);
  EXPECT_EQ(t.messages(), (std::vector<std::string>{"Downloading Pelmar App 0.2.0", "Pelmar App 0.2.0 is ready to install"}));
  EXPECT_EQ(t.statuses(), (std::vector<std::string>{status("downloading", "0.2.0"), status("ready", "0.2.0")}));
  EXPECT_EQ(t.last_status(), status("ready", "0.2.0"));
  {
    // The braces release the mutex before pending_version() below takes it again.
    std::lock_guard lock(t.state->update.mu);
    ASSERT_TRUE(t.state->update.pending);
    EXPECT_EQ(t.state->update.pending->bytes, as_bytes(v));
  }
  const auto levels = t.state->engine->log().entries();
  EXPECT_EQ(levels[0].level, LogLevel::Info);
  EXPECT_EQ(levels[1].level, LogLevel::Success);

  // The same V again: nothing logged, sent or downloaded.
  run_update_cycle(*t.app, settings);
  EXPECT_EQ(t.messages().size(), 2u);
  EXPECT_EQ(t.statuses().size(), 2u);
  EXPECT_EQ(server.hits(kPkgV), 1);

  // W over V.
  server.put(UpdateServer::kManifest, manifest("0.3.0", server.url(kPkgW), key.sign(w, true)));
  run_update_cycle(*t.app, settings);
  EXPECT_EQ(t.messages().back(), "Pelmar App 0.3.0 is ready to install");
  EXPECT_EQ(t.statuses().back(), status("ready", "0.3.0"));
  EXPECT_EQ(t.pending_version(), "0.3.0");
}

// The cases share one server but get an application and settings of their own. Each starts from a
// manifest that would succeed and spoils one thing, so the expected text can only come from that
// change.
TEST(UpdateCheck, EachFailureIsOneWarnLine) {
  UpdateServer server;
  MinisignKey key;
  MinisignKey otherKey;
  const std::string pkg(5000, 'p');
  server.put(kPkgV, pkg);
  const std::string goodSig = key.sign(pkg);
  const std::string good = manifest("0.2.0", server.url(kPkgV), goodSig);

  struct Case {
    const char* what;
    // Runs after the good manifest is served and the settings are built, so it can replace either.
    std::function<void(UpdateSettings&)> setup;
    std::string error;    // the WARN line's text after "Couldn't check for updates: "
    bool prefix = false;  // the error only starts so
    bool downloading = false;  // the failure came after the "downloading" status
  };
  const std::vector<Case> cases{
      {"not a URL", [](UpdateSettings& s) { s.manifestUrl = "latest.json"; }, "bad update URL: ", true},
      {"http address",
       [](UpdateSettings& s) { s.manifestUrl = "http://127.0.0.1:9/pelmar-app/latest.json"; },
       "update address http://127.0.0.1:9/pelmar-app/latest.json refused: updates come over https only"},
      {"unusable key", [](UpdateSettings& s) { s.pubkey = ""; },
       "the updater's public key can't be read: it is empty or too long"},
      {"certificate not trusted", [](UpdateSettings& s) { s.caFile.clear(); }, "couldn't fetch the update manifest: ",
       true},
      {"manifest not found", [&](UpdateSettings&) { server.put(UpdateServer::kManifest, "gone", 404); },
       "the update server answered 404 for the update manifest"},
      {"unreadable manifest", [&](UpdateSettings&) { server.put(UpdateServer::kManifest, "<html>hello</html>"); },
       "the update manifest can't be read: it is not JSON"},
      {"manifest without version",
       [&](UpdateSettings&) { server.put(UpdateServer::kManifest, R"({"platforms":{}})"); },
       "the update manifest can't be read: it has no version"},
      {"version not a number",
       [&](UpdateSettings&) { server.put(UpdateServer::kManifest, manifest("v0.2", server.url(kPkgV), goodSig)); },
       "the update manifest can't be read: its version \"v0.2\" is not a version number"},
      {"oversized manifest",
       [&](UpdateSettings& s) {
         server.put(UpdateServer::kManifest, good);
         s.maxManifestBytes = 100;
       },
       "the update manifest is larger than 100 bytes"},
      {"no package for this platform",
       [&](UpdateSettings&) {
         server.put(UpdateServer::kManifest,
                    R"({"version":"0.2.0","platforms":{"windows-x86_64":{"url":"https://x/y","signature":"s"}}})");
       },
       "the update manifest has no package for linux-x86_64"},
      {"package over http",
       [&](UpdateSettings&) {
         // Refused before the "downloading" status goes out, as the address is checked first. The
         // 404 case below has an https address, so its failure comes after that status.
         server.put(UpdateServer::kManifest, manifest("0.2.0", "http://127.0.0.1:9/pkg", goodSig));
       },
       "update address http://127.0.0.1:9/pkg refused: updates come over https only"},
      {"package not found",
       [&](UpdateSettings&) {
         server.put(UpdateServer::kManifest, manifest("0.2.0", server.url("/pkg/missing"), goodSig));
       },
       "the update server answered 404 for the update package", false, true},
      {"bad signature",
       [&](UpdateSettings&) {
         // The key is the right one but signed one byte more than the server sends, so the id
         // check passes and the signature check fails.
         server.put(UpdateServer::kManifest, manifest("0.2.0", server.url(kPkgV), key.sign(pkg + "x")));
       },
       "the update's signature doesn't match the package", false, true},
      {"another key",
       [&](UpdateSettings&) {
         // Only the start of the message is compared, because the rest holds the ids of two
         // generated keys.
         server.put(UpdateServer::kManifest, manifest("0.2.0", server.url(kPkgV), otherKey.sign(pkg)));
       },
       "the update is signed with the key ", true, true},
      {"oversized package",
       [&](UpdateSettings& s) {
         server.put(UpdateServer::kManifest, good);
         // The package is 5000 bytes long, five times this limit.
         s.maxPackageBytes = 1000;
       },
       "the update package is larger than 1000 bytes", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Puts back the manifest that the case before may have replaced; it has to come before
    // setup(), or it would undo the case's own change.
    server.put(UpdateServer::kManifest, good);
    UpdateApp t;
    auto settings = test_settings(server, key);
    c.setup(settings);
    run_update_cycle(*t.app, settings);
    const auto entries = t.state->engine->log().entries();
    const auto messages = t.messages();
    ASSERT_FALSE(messages.empty());
    // Refers into the local copy; messages() returns a new vector on each call, so a reference
    // into its result directly would dangle.
    const std::string& line = messages.back();
    const std::string expected = "Couldn't check for updates: " + c.error;
    if (c.prefix) EXPECT_TRUE(line.starts_with(expected)) << line;
    else EXPECT_EQ(line, expected);
    EXPECT_EQ(entries.back().level, LogLevel::Warn);
    size_t warns = 0;
    // The comparison counts as 0 or 1. Cases that reach the download also log an Info line, so the
    // number of warnings is counted apart from the number of entries.
    for (const auto& e : entries) warns += e.level == LogLevel::Warn;
    EXPECT_EQ(warns, 1u);
    // A failure sends no status of its own: the list is empty, or ends at "downloading" when the
    // package had been asked for.
    EXPECT_EQ(t.statuses(), c.downloading ? std::vector<std::string>{status("downloading", "0.2.0")}
                                          : std::vector<std::string>{});
    EXPECT_FALSE(t.pending_version());
  }
}

TEST(UpdateCheck, AFailedDownloadKeepsTheOlderUpdateAndIsTriedAgainNextCycle) {
  UpdateServer server;
  MinisignKey key;
  server.put(kPkgV, "V");
  server.put(kPkgW, "W");
  UpdateApp t;
  const auto settings = test_settings(server, key);
  server.put(UpdateServer::kManifest, manifest("0.2.0", server.url(kPkgV), key.sign("V")));
  run_update_cycle(*t.app, settings);
  ASSERT_EQ(t.pending_version(), "0.2.0");

  // The signature is made over other bytes than the server sends for W, so the download completes
  // and then fails verification.
  server.put(UpdateServer::kManifest, manifest("0.3.0", server.url(kPkgW), key.sign("not W")));
  run_update_cycle(*t.app, settings);
  EXPECT_EQ(t.messages().back(), "Couldn't check for updates: the update's signature doesn't match the package");
  // The last status still names 0.3.0 while the stored update is 0.2.0, so the status alone does
  // not tell what can be installed.
  EXPECT_EQ(t.last_status(), status("downloading", "0.3.0"));
  EXPECT_EQ(t.pending_version(), "0.2.0");

  server.put(UpdateServer::kManifest, manifest("0.3.0", server.url(kPkgW), key.sign("W")));
  run_update_cycle(*t.app, settings);
  // Two requests for W: the bytes that failed verification were not kept for the second try.
  EXPECT_EQ(server.hits(kPkgW), 2);
  EXPECT_EQ(t.pending_version(), "0.3.0");
}

TEST(UpdateCheck, WhileANewerVersionDownloadsOnlyTheStoredOneIsInstalledAtExit) {
  UpdateServer server;
  MinisignKey key;
  ProgramFile program("old program");
  server.put(kPkgV, "program V");
  server.put(kPkgW, "program W");
  UpdateApp t;
  const auto settings = test_settings(server, key, program.path);
  // The install at exit is given the state alone, so the settings with the program's path have to
  // be found there.
  t.state->updater = std::make_shared<const UpdateSettings>(settings);

  // The first download has not finished: there is nothing to install.
  server.put(UpdateServer::kManifest, manifest("0.2.0", server.url(kPkgV), key.sign("program V")));
  // The server holds back its answer to the package request, and wait_held returns once that
  // request has come in. From then until release() the cycle is in the middle of its download.
  server.hold(kPkgV);
  std::thread first([&] { run_update_cycle(*t.app, settings); });
  ASSERT_TRUE(server.wait_held(kPkgV));
  EXPECT_FALSE(install_pending_update_at_exit(*t.state));
  EXPECT_EQ(read_file(program.path), "old program");
  // The release has to come before the join, or the cycle would wait for its package and the test
  // for the cycle.
  server.release(kPkgV);
  first.join();
  ASSERT_EQ(t.pending_version(), "0.2.0");

  // V stays installable while W downloads; the exit then installs V, not W.
  server.put(UpdateServer::kManifest, manifest("0.3.0", server.url(kPkgW), key.sign("program W")));
  server.hold(kPkgW);
  std::thread second([&] { run_update_cycle(*t.app, settings); });
  ASSERT_TRUE(server.wait_held(kPkgW));
  EXPECT_EQ(t.last_status(), status("downloading", "0.3.0"));
  // Both reads lock update.mu while the request is held, so they return only because the cycle
  // does not keep that mutex during a download. If it did, the exit would be stuck behind a slow
  // server as well.
  EXPECT_EQ(t.pending_version(), "0.2.0");
  EXPECT_TRUE(install_pending_update_at_exit(*t.state));
  EXPECT_EQ(read_file(program.path), "program V");
  server.release(kPkgW);
  second.join();
  // W arrived after the exit took V; it is stored, not installed.
  EXPECT_EQ(t.pending_version(), "0.3.0");
  EXPECT_EQ(read_file(program.path), "program V");
}

TEST(UpdateCheck, FirstCycleAtOnceThenOneEverySixHours) {
  UpdateServer server;
  MinisignKey key;
  // The running version is announced, so a cycle asks for the manifest and goes straight to its
  // wait; the package is never put on the server.
  server.put(UpdateServer::kManifest, manifest("0.1.0", server.url(kPkgV), key.sign("x")));
  auto t = std::make_unique<UpdateApp>();
  auto clock = std::make_shared<GateClock>();
  auto settings = test_settings(server, key);
  settings.clock = clock;
  // The loop gets a weak pointer, so a thread that sleeps for hours does not keep the application
  // alive.
  std::thread loop(update_check_loop, std::weak_ptr<App>(t->app), settings);

  // The loop sleeps after its cycle, so the first sleep means that one cycle has finished and the
  // counter can be read without a race.
  ASSERT_TRUE(clock->wait_sleeps(1));
  EXPECT_EQ(server.hits(UpdateServer::kManifest), 1);
  clock->pass_one();
  ASSERT_TRUE(clock->wait_sleeps(2));
  EXPECT_EQ(server.hits(UpdateServer::kManifest), 2);
  // 6 * 3600 = 21600 seconds, expected for both waits.
  EXPECT_EQ(clock->slept(), (std::vector<std::chrono::milliseconds>(2, std::chrono::seconds(21600))));

  // Once the application is gone the loop ends after its wait.
  t.reset();
  clock->open();
  loop.join();
  EXPECT_EQ(server.hits(UpdateServer::kManifest), 2);
}

TEST(UpdateCheck, SetUpStartsTheCheckAsItsLastStep) {
  UpdateServer server;
  MinisignKey key;
  server.put(kPkgV, "program V");
  server.put(UpdateServer::kManifest, manifest("0.2.0", server.url(kPkgV), key.sign("program V")));
  auto clock = std::make_shared<GateClock>();
  TempDir dir;
  auto events = std::make_shared<RecordingEmitter>();
  auto app = std::make_shared<App>(events, std::make_shared<FakeDesktop>());
  SetupOptions options;
  options.simulate = "1";
  options.xdg_data_home = dir.path().string();
  options.home = dir.path().string();
  options.updates = test_settings(server, key);
  // The clock is set before setup() starts the check, so the first wait already stops at the gate.
  options.updates->clock = clock;
  ASSERT_TRUE(setup(app, options));
  // Once the loop sleeps its first cycle is over, so the events and the log below hold everything
  // it wrote.
  ASSERT_TRUE(clock->wait_sleeps(1));
  EXPECT_EQ(events->named("update-status").back().payload, status("ready", "0.2.0"));
  std::vector<std::string> messages;
  for (const auto& e : app->state()->engine->log().entries()) messages.push_back(e.message);
  // Set-up may log other lines in between; what counts is that the simulation warning comes before
  // the check's lines.
  EXPECT_TRUE(in_order(messages, {kSimulationWarning, "Downloading Pelmar App 0.2.0",
                                  "Pelmar App 0.2.0 is ready to install"}));
  ASSERT_TRUE(app->state()->updater);
  EXPECT_EQ(app->state()->updater->manifestUrl, server.url(UpdateServer::kManifest));

  shutdown_engine(*app->state()->engine);
  // Dropped before the clock opens, so the loop wakes to find no application and ends without
  // another cycle.
  app.reset();
  clock->open();
}

}  // namespace
}  // namespace pelmar::testing
