// The update check against an https server on 127.0.0.1: what each cycle logs, reports and
// stores for what the manifest announces and what is pending; one WARN line per failure; the
// six-hour wait between cycles; and set-up starting the check.
#include <gtest/gtest.h>

#include <thread>

#include <httplib.h>

#include "app/events.hpp"
#include "app/update/check.hpp"
#include "app/update/install.hpp"
#include "core/engine/control.hpp"
#include "core/service/http_client.hpp"
#include "app/update/fixture.hpp"

namespace pelmar::testing {
namespace {

// The version in the path is for the reader alone. Several tests serve kPkgV under another
// announced version, and the check goes by the manifest and the signature.
constexpr const char* kPkgV = "/pkg/pelmar-app-0.2.0";
constexpr const char* kPkgW = "/pkg/pelmar-app-0.3.0";

// An application with its state and a bare engine, enough for the update check.
struct UpdateApp {
  // The emitter and the desktop have initialisers at their declarations, so they exist before this
  // body runs. The state must be handed to the App: run_update_cycle receives just the App and the
  // settings, and reaches the log and the stored update through it.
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
  // The payloads are kept as raw JSON text, in the order sent, and tests compare them with what
  // status() builds.
  std::vector<std::string> statuses() const {
    std::vector<std::string> out;
    for (const auto& e : events->named("update-status")) out.push_back(e.payload);
    return out;
  }
  // Takes the lock and returns a copy, because one test calls this while a cycle runs on another
  // thread.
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

// Must match the emitted text exactly, key order included. It escapes nothing, so it suits plain
// version strings only.
std::string status(const char* state, const char* version) {
  return std::string("{\"state\":\"") + state + "\",\"version\":\"" + version + "\"}";
}

TEST(UpdateCheck, FollowsWhatTheManifestAnnouncesAndWhatIsPending) {
  UpdateServer server;
  MinisignKey key;
  const std::string v = elf_program("program version 0.2.0");
  const std::string w = elf_program("program version 0.3.0");
  server.put(kPkgV, v);
  server.put(kPkgW, w);
  // One application lives through all the steps below, so messages, statuses and hit counts add up
  // from step to step.
  UpdateApp t;
  const auto settings = test_settings(server, key);

  // Nothing newer: the running version, and an older one.
  for (const char* announced : {"0.1.0", "0.1.0-rc.1", "0.0.9"}) {
    // The package is correctly signed as the announced version, so nothing but the version
    // comparison can stop it. A pre-release such as 0.1.0-rc.1 ranks below 0.1.0 and is not newer.
    server.put(UpdateServer::kManifest, manifest(announced, server.url(kPkgV), key.sign_release(v, announced)));
    run_update_cycle(*t.app, settings);
  }
  EXPECT_EQ(server.hits(UpdateServer::kManifest), 3);
  EXPECT_TRUE(t.messages().empty());
  EXPECT_TRUE(t.statuses().empty());
  // The manifest was read three times but the package never requested: the version is judged
  // before any download.
  EXPECT_EQ(server.hits(kPkgV), 0);

  // A newer V: downloaded, stored, reported.
  server.put(UpdateServer::kManifest, manifest("0.2.0", server.url(kPkgV), key.sign_release(v, "0.2.0")));
  run_update_cycle(*t.app, settings);
  EXPECT_EQ(t.messages(), (std::vector<std::string>{"Downloading Pelmar App 0.2.0", "Pelmar App 0.2.0 is ready to install"}));
  EXPECT_EQ(t.statuses(), (std::vector<std::string>{status("downloading", "0.2.0"), status("ready", "0.2.0")}));
  EXPECT_EQ(t.last_status(), status("ready", "0.2.0"));
  {
    std::lock_guard lock(t.state->update.mu);
    ASSERT_TRUE(t.state->update.pending);
    // The whole package is held in memory until exit, so the bytes themselves are compared.
    EXPECT_EQ(t.state->update.pending->bytes, as_bytes(v));
  }
  const auto levels = t.state->engine->log().entries();
  EXPECT_EQ(levels[0].level, LogLevel::Info);
  EXPECT_EQ(levels[1].level, LogLevel::Success);

  // The same V again: nothing logged, sent or downloaded.
  run_update_cycle(*t.app, settings);
  EXPECT_EQ(t.messages().size(), 2u);
  EXPECT_EQ(t.statuses().size(), 2u);
  // Still one download. The manifest announces 0.2.0, which is newer than the running version but
  // already pending.
  EXPECT_EQ(server.hits(kPkgV), 1);

  // W over V.
  server.put(UpdateServer::kManifest, manifest("0.3.0", server.url(kPkgW), key.sign_release(w, "0.3.0", true)));
  run_update_cycle(*t.app, settings);
  EXPECT_EQ(t.messages().back(), "Pelmar App 0.3.0 is ready to install");
  EXPECT_EQ(t.statuses().back(), status("ready", "0.3.0"));
  // There is room for one pending update, and the newer one replaces it.
  EXPECT_EQ(t.pending_version(), "0.3.0");
}

TEST(UpdateCheck, EachFailureIsOneWarnLine) {
  UpdateServer server;
  MinisignKey key;
  MinisignKey otherKey;
  // Carries 5000 bytes of filler so that the "oversized package" case can set a limit of 1000 and
  // be sure to exceed it.
  const std::string pkg = elf_program(std::string(5000, 'p'));
  server.put(kPkgV, pkg);
  const std::string goodSig = key.sign_release(pkg, "0.2.0");
  const std::string good = manifest("0.2.0", server.url(kPkgV), goodSig);

  struct Case {
    const char* what;
    // Breaks one thing, either in the settings or in what the server hands out, while the rest
    // stays good.
    std::function<void(UpdateSettings&)> setup;
    // Compared in full unless prefix is set. The prefix cases end in text that comes from
    // elsewhere, such as a TLS error or a key's identifier.
    std::string error;    // the WARN line's text after "Couldn't check for updates: "
    bool prefix = false;  // the error only starts so
    bool downloading = false;  // the failure came after the "downloading" status
  };
  // Roughly in the order a cycle meets the problems: address, key, manifest, then package. The
  // downloading flag marks where the "downloading" status goes out. A wrong platform or a plain
  // http address fails before it; a 404, an oversized package or a signature problem comes after
  // it.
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
         // Well-formed JSON with a newer version, so the cycle gets as far as looking up its own
         // platform and finds only another one.
         server.put(UpdateServer::kManifest,
                    R"({"version":"0.2.0","platforms":{"windows-x86_64":{"url":"https://x/y","signature":"s"}}})");
       },
       "the update manifest has no package for linux-x86_64"},
      {"package over http",
       [&](UpdateSettings&) {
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
         // The right key, but the signature covers one byte more than the package served.
         server.put(UpdateServer::kManifest, manifest("0.2.0", server.url(kPkgV), key.sign_release(pkg + "x", "0.2.0")));
       },
       "the update's signature doesn't match the package", false, true},
      {"another key",
       [&](UpdateSettings&) {
         // The signature fits the package and the version, but comes from a key that the settings
         // don't name. The message is therefore about the key, not about a mismatch.
         server.put(UpdateServer::kManifest, manifest("0.2.0", server.url(kPkgV), otherKey.sign_release(pkg, "0.2.0")));
       },
       "the update is signed with the key ", true, true},
      {"oversized package",
       [&](UpdateSettings& s) {
         server.put(UpdateServer::kManifest, good);
         s.maxPackageBytes = 1000;
       },
       "the update package is larger than 1000 bytes", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The server is shared by all cases, so each one starts from the good manifest again.
    // Otherwise the 404 of one case would still be served in the next. The setup has to run after
    // this line and after test_settings, because it overwrites parts of both.
    server.put(UpdateServer::kManifest, good);
    UpdateApp t;
    auto settings = test_settings(server, key);
    c.setup(settings);
    run_update_cycle(*t.app, settings);
    const auto entries = t.state->engine->log().entries();
    const auto messages = t.messages();
    ASSERT_FALSE(messages.empty());
    const std::string& line = messages.back();
    const std::string expected = "Couldn't check for updates: " + c.error;
    // The else on the next line belongs to this if: gtest's assertion macros carry their own inner
    // else, so no braces are needed.
    if (c.prefix) EXPECT_TRUE(line.starts_with(expected)) << line;
    else EXPECT_EQ(line, expected);
    EXPECT_EQ(entries.back().level, LogLevel::Warn);
    size_t warns = 0;
    // Adds a bool, so each WARN entry counts as one.
    for (const auto& e : entries) warns += e.level == LogLevel::Warn;
    EXPECT_EQ(warns, 1u);
    // The full list is compared, which shows that a failure sends no status of its own: after a
    // failed download, "downloading" remains the last one sent.
    EXPECT_EQ(t.statuses(), c.downloading ? std::vector<std::string>{status("downloading", "0.2.0")}
                                          : std::vector<std::string>{});
    EXPECT_FALSE(t.pending_version());
  }
}

// What the manifest announces, what the package's signature names and what the package is
// decide together: only a package signed as exactly the announced release for this platform,
// and that is an x86-64 program, is stored and then installed.
TEST(UpdateCheck, APackageIsBoundToItsVersionPlatformAndKind) {
  UpdateServer server;
  MinisignKey key;
  const std::string mine = "linux-x86_64";
  struct Case {
    const char* announced;
    // Chosen apart from the announced version, so a row can let the manifest and the signature
    // disagree.
    std::string signedAs;  // the whole trusted comment
    const char* kind;
    std::string outcome;  // "nothing", "installed" or the refusal after "Couldn't check for updates: "
  };
  // The signed version is compared as exact text: 0.2.0+build.7 is refused for 0.2.0, although
  // build metadata doesn't count in semantic version order. A trailing space after the platform
  // leaves an empty version, reported as such; without that space the comment doesn't have the
  // fixed form at all. In the last rows the signature is right and the package itself is at fault.
  const std::vector<Case> cases{
      {"0.2.0", "pelmar-app linux-x86_64 0.2.0", "program", "installed"},
      {"0.2.0", "pelmar-app linux-x86_64 0.2.0", "executable", "installed"},
      {"1.0.0-rc.1", "pelmar-app linux-x86_64 1.0.0-rc.1", "program", "installed"},
      {"0.1.0", "pelmar-app linux-x86_64 0.1.0", "program", "nothing"},
      {"0.0.9", "pelmar-app linux-x86_64 0.0.9", "program", "nothing"},
      // An old release announced as a new one.
      {"9.9.9", "pelmar-app linux-x86_64 0.0.9", "program", "the update is signed as version 0.0.9, not as 9.9.9"},
      {"0.2.0", "pelmar-app linux-x86_64 0.2.0+build.7", "program",
       "the update is signed as version 0.2.0+build.7, not as 0.2.0"},
      {"0.2.0", "pelmar-app linux-x86_64 ", "program", "the update is signed as version , not as 0.2.0"},
      {"0.2.0", "pelmar-app windows-x86_64 0.2.0", "program", "the update is signed for windows-x86_64, not for " + mine},
      {"0.2.0", "pelmar-app linux-aarch64 0.2.0", "program", "the update is signed for linux-aarch64, not for " + mine},
      // minisign's own comment, and forms that are near the fixed one.
      {"0.2.0", "", "program", "the update's signature names no pelmar-app release"},
      {"0.2.0", "pelmar-app linux-x86_64", "program", "the update's signature names no pelmar-app release"},
      {"0.2.0", "pelmar-app  linux-x86_64 0.2.0", "program", "the update's signature names no pelmar-app release"},
      {"0.2.0", "pelmar-app linux-x86_64 0.2.0 beta", "program", "the update's signature names no pelmar-app release"},
      {"0.2.0", "pelmar-cli linux-x86_64 0.2.0", "program", "the update's signature names no pelmar-app release"},
      // Rightly signed, but not a program for this machine.
      {"0.2.0", "pelmar-app linux-x86_64 0.2.0", "text", "the update package is not a Linux x86-64 program"},
      {"0.2.0", "pelmar-app linux-x86_64 0.2.0", "32-bit", "the update package is not a Linux x86-64 program"},
      {"0.2.0", "pelmar-app linux-x86_64 0.2.0", "big-endian", "the update package is not a Linux x86-64 program"},
      {"0.2.0", "pelmar-app linux-x86_64 0.2.0", "arm64", "the update package is not a Linux x86-64 program"},
      {"0.2.0", "pelmar-app linux-x86_64 0.2.0", "relocatable", "the update package is not a Linux x86-64 program"},
      {"0.2.0", "pelmar-app linux-x86_64 0.2.0", "truncated", "the update package is not a Linux x86-64 program"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.announced) + " signed as \"" + c.signedAs + "\", " + c.kind);
    // Stands in for the installed program. The settings carry its path, and its content at the end
    // shows whether anything was installed.
    ProgramFile program("the old program");
    UpdateApp t;
    const auto settings = test_settings(server, key, program.path);
    // The install at exit receives only the state, so it needs the settings stored there. The
    // cycle gets them as an argument.
    t.state->updater = std::make_shared<const UpdateSettings>(settings);
    const std::string pkg = package_of_kind(c.kind);
    server.put(kPkgV, pkg);
    // Uses sign() with the comment given in full, unlike sign_release(), which is handed a
    // version. That is how the malformed comments get in.
    server.put(UpdateServer::kManifest, manifest(c.announced, server.url(kPkgV), key.sign(pkg, false, c.signedAs)));
    run_update_cycle(*t.app, settings);
    const std::string& outcome = c.outcome;
    if (outcome == "nothing") {
      EXPECT_TRUE(t.messages().empty());
    } else if (outcome == "installed") {
      EXPECT_EQ(t.messages().back(), std::string("Pelmar App ") + c.announced + " is ready to install");
      // Returns true when an update was put in place. Just this branch calls it, so in the other
      // two the file check below shows that the cycle alone leaves the program untouched.
      EXPECT_TRUE(install_pending_update_at_exit(*t.state));
    } else {
      ASSERT_FALSE(t.messages().empty());
      EXPECT_EQ(t.messages().back(), "Couldn't check for updates: " + outcome);
      EXPECT_EQ(t.state->engine->log().entries().back().level, LogLevel::Warn);
      EXPECT_FALSE(t.pending_version());
    }
    EXPECT_EQ(read_file(program.path), outcome == "installed" ? pkg : "the old program");
  }
}

// The package (and the manifest) may sit behind up to five https redirects; never behind one to
// plain http, whatever that would serve.
TEST(UpdateCheck, FollowsUpToFiveHttpsRedirects) {
  UpdateServer server;
  MinisignKey key;
  const std::string pkg = package_of_kind("program", std::string(200000, 'r'));
  server.put(kPkgV, pkg);
  // A plain http server that would hand out the same package.
  struct PlainServer {
    httplib::Server http;
    std::thread thread;
    // Stops the server before joining, since the thread sits in the listening loop until then. The
    // joinable check covers an early return before the thread was started. Being declared after
    // pkg, the server is destroyed first, so its handler never outlives the bytes it refers to.
    ~PlainServer() {
      http.stop();
      if (thread.joinable()) thread.join();
    }
  } plain;
  plain.http.Get(".*", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(pkg, "application/octet-stream");
  });
  // Binding is separate from listening, so the port is known here, before the thread starts, and
  // can go into plainUrl.
  const int plainPort = plain.http.bind_to_any_port("127.0.0.1");
  ASSERT_GT(plainPort, 0);
  plain.thread = std::thread([&] { plain.http.listen_after_bind(); });
  const std::string plainUrl = "http://127.0.0.1:" + std::to_string(plainPort) + kPkgV;

  // Hop i redirects to hop i + 1; the last hop goes to `last`.
  const auto chain = [&](int hops, const std::string& last) {
    for (int i = 0; i < hops; ++i) {
      // With hops = 3 the path is /hop/0, /hop/1, /hop/2, then `last`. The paths are reused from
      // case to case: a shorter chain points an early hop straight at its target, so leftovers of
      // a longer one are never reached.
      const std::string next = i + 1 == hops ? last : server.url("/hop/" + std::to_string(i + 1));
      // The five redirect codes take turns, so five hops use each of them once and the sixth
      // starts again at 301.
      server.redirect("/hop/" + std::to_string(i), next, std::vector<int>{301, 302, 303, 307, 308}[i % 5]);
    }
    return server.url("/hop/0");
  };
  struct Case {
    const char* what;
    int hops;
    bool toPlain;
    const char* error;  // empty: downloaded; else the start of the refusal
  } cases[] = {
      {"one redirect", 1, false, ""},
      {"five redirects", 5, false, ""},
      {"six redirects", 6, false, "couldn't fetch the update package: "},
      {"a redirect to http", 1, true, "couldn't fetch the update package: "},
      {"a redirect on to http", 3, true, "couldn't fetch the update package: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    UpdateApp t;
    const auto settings = test_settings(server, key);
    const std::string url = chain(c.hops, c.toPlain ? plainUrl : server.url(kPkgV));
    const std::string sig = key.sign_release(pkg, "0.2.0");
    server.put("/real.json", manifest("0.2.0", url, sig));
    // The manifest sits behind a redirect of its own in all cases. The five-redirect case still
    // passes, so the limit is counted per request and not per cycle.
    server.redirect(UpdateServer::kManifest, server.url("/real.json"));
    run_update_cycle(*t.app, settings);
    const std::string line = t.messages().back();
    if (*c.error == '\0') {
      EXPECT_EQ(line, "Pelmar App 0.2.0 is ready to install");
      std::lock_guard lock(t.state->update.mu);
      ASSERT_TRUE(t.state->update.pending);
      // Held once: the buffer was sized from the reply's length, nothing of the redirects in it.
      EXPECT_EQ(t.state->update.pending->bytes, as_bytes(pkg));
      // An exact capacity shows that the buffer was sized in one go. One that grew while the reply
      // came in would normally end up larger than the package.
      EXPECT_EQ(t.state->update.pending->bytes.capacity(), pkg.size());
    } else {
      EXPECT_TRUE(line.starts_with(std::string("Couldn't check for updates: ") + c.error)) << line;
      EXPECT_FALSE(t.pending_version());
    }
  }

  // Requests that don't ask to follow (the service's) get the redirect itself as the reply.
  HttpRequest direct;
  // The manifest path still holds the redirect set by the last case above.
  direct.url = server.url(UpdateServer::kManifest);
  // The server's certificate comes from the test's own authority, so the request must name it or
  // the TLS handshake fails before any reply.
  direct.caFile = TestPki::get().caCert.string();
  const auto out = http_send(direct);
  // An unfollowed redirect is an ordinary reply with its status, not a transport error.
  EXPECT_EQ(out.kind, HttpOutcome::Kind::Reply);
  EXPECT_EQ(out.status, 302);
}

TEST(UpdateCheck, AFailedDownloadKeepsTheOlderUpdateAndIsTriedAgainNextCycle) {
  UpdateServer server;
  MinisignKey key;
  const std::string v = elf_program("V");
  const std::string w = elf_program("W");
  server.put(kPkgV, v);
  server.put(kPkgW, w);
  UpdateApp t;
  const auto settings = test_settings(server, key);
  server.put(UpdateServer::kManifest, manifest("0.2.0", server.url(kPkgV), key.sign_release(v, "0.2.0")));
  run_update_cycle(*t.app, settings);
  ASSERT_EQ(t.pending_version(), "0.2.0");

  // The signature belongs to other bytes, so W is downloaded in full and then refused.
  server.put(UpdateServer::kManifest, manifest("0.3.0", server.url(kPkgW), key.sign_release(elf_program("not W"), "0.3.0")));
  run_update_cycle(*t.app, settings);
  EXPECT_EQ(t.messages().back(), "Couldn't check for updates: the update's signature doesn't match the package");
  // The last status and the stored update now differ on purpose: the status names the attempt at
  // 0.3.0, while 0.2.0 is still what an exit would install.
  EXPECT_EQ(t.last_status(), status("downloading", "0.3.0"));
  EXPECT_EQ(t.pending_version(), "0.2.0");

  server.put(UpdateServer::kManifest, manifest("0.3.0", server.url(kPkgW), key.sign_release(w, "0.3.0")));
  run_update_cycle(*t.app, settings);
  // One hit for the refused download and one for this cycle. A refused package is not remembered,
  // so the same version is fetched afresh.
  EXPECT_EQ(server.hits(kPkgW), 2);
  EXPECT_EQ(t.pending_version(), "0.3.0");
}

TEST(UpdateCheck, WhileANewerVersionDownloadsOnlyTheStoredOneIsInstalledAtExit) {
  UpdateServer server;
  MinisignKey key;
  ProgramFile program("old program");
  const std::string v = elf_program("program V");
  const std::string w = elf_program("program W");
  server.put(kPkgV, v);
  server.put(kPkgW, w);
  UpdateApp t;
  const auto settings = test_settings(server, key, program.path);
  t.state->updater = std::make_shared<const UpdateSettings>(settings);

  // The first download has not finished: there is nothing to install.
  server.put(UpdateServer::kManifest, manifest("0.2.0", server.url(kPkgV), key.sign_release(v, "0.2.0")));
  // The hold is placed before the cycle starts, so the download can't slip through. wait_held then
  // confirms that the request has arrived, which gives the checks below a fixed point without any
  // sleeping.
  server.hold(kPkgV);
  std::thread first([&] { run_update_cycle(*t.app, settings); });
  ASSERT_TRUE(server.wait_held(kPkgV));
  // With nothing stored yet, the call returns false and leaves the program as it was.
  EXPECT_FALSE(install_pending_update_at_exit(*t.state));
  EXPECT_EQ(read_file(program.path), "old program");
  // The release has to come before the join, because the cycle can't end while its download is
  // held.
  server.release(kPkgV);
  first.join();
  ASSERT_EQ(t.pending_version(), "0.2.0");

  // V stays installable while W downloads; the exit then installs V, not W.
  server.put(UpdateServer::kManifest, manifest("0.3.0", server.url(kPkgW), key.sign_release(w, "0.3.0")));
  server.hold(kPkgW);
  std::thread second([&] { run_update_cycle(*t.app, settings); });
  ASSERT_TRUE(server.wait_held(kPkgW));
  // This and the next check take the update lock while the download is held. They return, so the
  // cycle doesn't keep that lock for the length of a download, and an exit is not blocked by it.
  EXPECT_EQ(t.last_status(), status("downloading", "0.3.0"));
  EXPECT_EQ(t.pending_version(), "0.2.0");
  // Installs what is stored at this moment, V, without waiting for the download in progress.
  EXPECT_TRUE(install_pending_update_at_exit(*t.state));
  EXPECT_EQ(read_file(program.path), v);
  server.release(kPkgW);
  second.join();
  // W arrived after the exit took V; it is stored, not installed.
  EXPECT_EQ(t.pending_version(), "0.3.0");
  EXPECT_EQ(read_file(program.path), v);
}

TEST(UpdateCheck, FirstCycleAtOnceThenOneEverySixHours) {
  UpdateServer server;
  MinisignKey key;
  // The signature is for unrelated bytes, which doesn't matter: 0.1.0 is not newer, so the package
  // is never looked at.
  server.put(UpdateServer::kManifest, manifest("0.1.0", server.url(kPkgV), key.sign("x")));
  // Held by pointer so that the test can destroy the application while the loop is still waiting.
  auto t = std::make_unique<UpdateApp>();
  auto clock = std::make_shared<GateClock>();
  auto settings = test_settings(server, key);
  settings.clock = clock;
  // The loop gets a weak reference, so its thread doesn't keep the application alive and can
  // notice that it is gone. The settings are copied into the thread and share the clock with the
  // test.
  std::thread loop(update_check_loop, std::weak_ptr<App>(t->app), settings);

  // The first wait begins after the first cycle is done, so the hit count is settled once a sleep
  // has been seen. The check also shows that no wait comes before that cycle.
  ASSERT_TRUE(clock->wait_sleeps(1));
  EXPECT_EQ(server.hits(UpdateServer::kManifest), 1);
  clock->pass_one();
  ASSERT_TRUE(clock->wait_sleeps(2));
  EXPECT_EQ(server.hits(UpdateServer::kManifest), 2);
  // Two waits of 21,600 seconds, which is 6 × 3600. The loop is still inside the second one here.
  EXPECT_EQ(clock->slept(), (std::vector<std::chrono::milliseconds>(2, std::chrono::seconds(21600))));

  // Once the application is gone the loop ends after its wait.
  t.reset();
  // The application must be gone before the clock opens. The other way round, the loop would wake,
  // find it alive and run a third cycle, and the count below would no longer be 2.
  clock->open();
  loop.join();
  EXPECT_EQ(server.hits(UpdateServer::kManifest), 2);
}

TEST(UpdateCheck, SetUpStartsTheCheckAsItsLastStep) {
  UpdateServer server;
  MinisignKey key;
  const std::string v = elf_program("program V");
  server.put(kPkgV, v);
  server.put(UpdateServer::kManifest, manifest("0.2.0", server.url(kPkgV), key.sign_release(v, "0.2.0")));
  auto clock = std::make_shared<GateClock>();
  TempDir dir;
  auto events = std::make_shared<RecordingEmitter>();
  auto app = std::make_shared<App>(events, std::make_shared<FakeDesktop>());
  SetupOptions options;
  options.simulate = "1";
  // Both base directories point into the temporary one, so set-up finds no real user data and
  // leaves none behind.
  options.xdg_data_home = dir.path().string();
  options.home = dir.path().string();
  options.updates = test_settings(server, key);
  // Replaces the clock before set-up runs, so the loop it starts will stop at its first wait
  // instead of sleeping for hours.
  options.updates->clock = clock;
  ASSERT_TRUE(setup(app, options));
  // Seeing the first wait means that the cycle on the other thread is finished, so its events and
  // log entries can be read.
  ASSERT_TRUE(clock->wait_sleeps(1));
  EXPECT_EQ(events->named("update-status").back().payload, status("ready", "0.2.0"));
  std::vector<std::string> messages;
  for (const auto& e : app->state()->engine->log().entries()) messages.push_back(e.message);
  EXPECT_TRUE(in_order(messages, {kSimulationWarning, "Downloading Pelmar App 0.2.0",
                                  "Pelmar App 0.2.0 is ready to install"}));
  // Set-up also keeps the settings in the state, where the install at exit looks for them.
  ASSERT_TRUE(app->state()->updater);
  EXPECT_EQ(app->state()->updater->manifestUrl, server.url(UpdateServer::kManifest));

  shutdown_engine(*app->state()->engine);
  // Gives up the test's reference before the clock opens, so that the loop wakes to find no
  // application and ends. The loop's thread isn't joined here; the clock stays valid because it is
  // shared.
  app.reset();
  clock->open();
}

}  // namespace
}  // namespace pelmar::testing
