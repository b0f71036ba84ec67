// The small and inline commands through the dispatcher, on a set-up application.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>

#include "app/events.hpp"
#include "app_harness.hpp"
#include "core/engine/settings.hpp"

using namespace pelmar;
using namespace pelmar::testing;
using nlohmann::json;

// The simulated answer is compared as raw text, which also fixes the order of the keys and the
// form of the values; a change of either fails here. The second application is set up without the
// simulator to show that the flag follows the option.
TEST(Commands, AppInfo) {
  SetUpApp sim(true);
  EXPECT_EQ(*call(sim.app, "app_info"),
            R"({"version":"0.1.0","os":"linux","arch":"x86_64","simulate":true,"updates":true})");
  SetUpApp real(false);
  ASSERT_TRUE(real.setupResult) << real.setupResult.error();
  EXPECT_EQ(call_ok(real.app, "app_info")["simulate"], false);
}

// Level names match exactly and in lower case. Others, such as "Warn", "debug" or the empty text,
// are not refused but logged as Info.
TEST(Commands, LogLevelsAndTheLogEvent) {
  SetUpApp t;
  struct {
    const char* level;
    LogLevel expected;
  } cases[] = {{"info", LogLevel::Info},     {"warn", LogLevel::Warn},   {"error", LogLevel::Error},
               {"success", LogLevel::Success}, {"Warn", LogLevel::Info},  {"ERROR", LogLevel::Info},
               {"debug", LogLevel::Info},      {"", LogLevel::Info}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    // Cleared in each round so that the count of one below covers this call alone, not set-up or
    // earlier rounds.
    t.events->clear();
    const std::string message = std::string("page says ") + c.level;
    EXPECT_EQ(call_ok(t.app, "log", {{"level", c.level}, {"message", message}}), nullptr);
    const auto entries = t.engine().log().entries();
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.back().message, message);
    EXPECT_EQ(entries.back().level, c.expected);
    // The line comes back to the page as an event.
    auto logged = t.events->named("log");
    ASSERT_EQ(logged.size(), 1u);
    std::string expected;
    // The expected payload is built with the application's own serializer, so this checks that the
    // event carries the same entry as the ring, not the format itself.
    serialize_log_entry(entries.back(), expected);
    EXPECT_EQ(logged[0].payload, expected);
  }
}

TEST(Commands, LogsAnswersTheRingOldestFirst) {
  SetUpApp t;
  auto logs = call_ok(t.app, "logs");
  ASSERT_TRUE(logs.is_array());
  const auto entries = t.engine().log().entries();
  ASSERT_EQ(logs.size(), entries.size());
  EXPECT_EQ(logs[0]["message"], entries[0].message);
  // The simulation warning is the newest line after a simulated set-up; a line logged later during
  // set-up would fail here.
  EXPECT_EQ(logs.back()["message"], kSimulationWarning);
  // An engine that has logged nothing answers [].
  EngineData data;
  // Built by hand, because set-up itself logs and could not leave the ring empty.
  auto bare = std::make_shared<AppState>();
  bare->engine = bare_engine(std::move(data), std::make_shared<ManualClock>());
  auto app = std::make_shared<App>(std::make_shared<RecordingEmitter>(), std::make_shared<FakeDesktop>());
  app->manage(bare);
  EXPECT_EQ(*call(app, "logs"), "[]");
}

// The snapshot shows the flag, and the last message shows that each command logs its own line. The
// pause is logged as a warning, so it stands out to the operator.
TEST(Commands, PauseAndResume) {
  SetUpApp t;
  EXPECT_EQ(call_ok(t.app, "pause"), nullptr);
  EXPECT_EQ(t.snapshot()["paused"], true);
  EXPECT_EQ(t.messages().back(), "Modem paused: no commands will be sent");
  EXPECT_EQ(t.engine().log().entries().back().level, LogLevel::Warn);
  EXPECT_EQ(call_ok(t.app, "resume"), nullptr);
  EXPECT_EQ(t.snapshot()["paused"], false);
  EXPECT_EQ(t.messages().back(), "Modem resumed");
}

TEST(Commands, SetHostNormalisesTheTarget) {
  SetUpApp t;
  const std::pair<const char*, const char*> cases[] = {
      {"  https://10.1.2.3:8443// ", "https://10.1.2.3:8443"},
      {"HTTP://10.1.2.3", "HTTP://10.1.2.3"},
      {"10.1.2.3", "http://10.1.2.3"},
      {"10.0.0.5:8080/", "http://10.0.0.5:8080"},
      {"/", "http://"},
      {"", "http://"},
      {"\u00a0\u2003hTTpS://x.example/api/\u3000", "hTTpS://x.example/api"},
      {"httpx://a", "http://httpx://a"},
  };
  for (const auto& [input, stored] : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(call_ok(t.app, "set_host", {{"url", input}}), nullptr);
    EXPECT_EQ(t.config().apiUrl, std::optional<std::string>(stored));
    EXPECT_EQ(t.messages().back(), std::string("Times will be sent to ") + stored);
  }
}

// The second call spells the same target without its scheme, so the comparison has to be made on
// the normalised form. The revision still rises and the line is still logged, so the operator sees
// an answer to the request.
TEST(Commands, SetHostUnchangedStillLogsAndNotifiesButWritesNothing) {
  SetUpApp t;
  call_ok(t.app, "set_host", {{"url", "http://10.1.2.3"}});
  const auto file = t.dataDir() / "pelmar_config.json";
  // The inode tells a rewritten file from an untouched one even when the contents are equal, which
  // comparing the text could not.
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  const uint64_t revision = t.engine().revision.load();
  call_ok(t.app, "set_host", {{"url", "10.1.2.3"}});
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);  // an atomic write would have replaced the file
  EXPECT_EQ(t.messages().back(), "Times will be sent to http://10.1.2.3");
  EXPECT_GT(t.engine().revision.load(), revision);
}

TEST(Commands, SetClubGoesThroughTheClubChange) {
  SetUpApp t;
  // The refused call comes first, on an application without a club, so a partly applied change
  // would show in the config.
  EXPECT_EQ(call_err(t.app, "set_club", {{"uuid", "no club here"}, {"pin", "1234"}}), "That doesn't contain a club ID.");
  EXPECT_FALSE(t.config().clubUUID);
  EXPECT_EQ(call_ok(t.app, "set_club",
                    {{"uuid", "club 0123ABCD-4567-89ab-cdef-0123456789AB"}, {"name", "Harriers"}, {"pin", "1234"}}),
            nullptr);
  const Config c = t.config();
  // The ID is picked out of the surrounding text and stored in lower case, whatever its spelling
  // in the input.
  EXPECT_EQ(c.clubUUID, std::optional<std::string>("0123abcd-4567-89ab-cdef-0123456789ab"));
  EXPECT_EQ(c.clubName, std::optional<std::string>("Harriers"));
  EXPECT_EQ(c.devicePin, std::optional<std::string>("1234"));
  EXPECT_EQ(t.snapshot()["config"]["clubConfigured"], true);
}

// Each text the operator stores as a setting is stored up to its limit; one byte more is
// refused with its text before anything happens: no settings write, no log line, no notice.
TEST(Commands, SettingTextsPastTheirLimitAreRefused) {
  // One application serves all rows, so settings from earlier rows stay in place; each round
  // therefore takes its own baseline.
  SetUpApp t;
  const std::string club = "0123abcd-4567-89ab-cdef-0123456789ab";
  // Keeps the ID valid and the same, so that only the name or the PIN under test can be the reason
  // for a refusal.
  auto clubCall = [&](const std::string& name, const std::string& pin) {
    return json{{"uuid", club}, {"name", name}, {"pin", pin}};
  };
  struct Case {
    const char* command;
    std::function<json(size_t)> args;              // the arguments with the text `size` bytes long
    std::function<std::optional<std::string>(const Config&)> stored;
    size_t limit;
    const char* error;
  } cases[] = {
      {"set_host", [](size_t n) { return json{{"url", "https://" + std::string(n - 8, 'h')}}; },
       [](const Config& c) { return c.apiUrl; }, 2048,
       "That address is too long: a times target has at most 2048 bytes."},
      // The stored target counts, "http://" put in front included.
      {"set_host", [](size_t n) { return json{{"url", std::string(n - 7, 'h') + "/"}}; },
       [](const Config& c) { return c.apiUrl; }, 2048,
       "That address is too long: a times target has at most 2048 bytes."},
      {"set_theme", [](size_t n) { return json{{"theme", std::string(n, 't')}}; },
       [](const Config& c) { return c.theme; }, 64, "That theme is too long: a theme name has at most 64 bytes."},
      {"set_club", [&](size_t n) { return clubCall(std::string(n, 'c'), "12345"); },
       [](const Config& c) { return c.clubName; }, 1024,
       "That club name is too long: a club name has at most 1024 bytes."},
      {"set_club", [&](size_t n) { return clubCall("Harriers", std::string(n, '7')); },
       [](const Config& c) { return c.devicePin; }, 64, "That PIN is too long: a device PIN has at most 64 bytes."},
      {"set_port", [](size_t n) { return json{{"path", "/dev/" + std::string(n - 5, 'p')}, {"manual", true}}; },
       [](const Config& c) { return c.selectedPortPath; }, 4096,
       "That port path is too long: a port path has at most 4096 bytes."},
  };
  const auto file = t.dataDir() / "pelmar_config.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.error);
    // The longest allowed text goes in first: it proves the limit inclusive and leaves a known
    // state for the refusal to be compared with.
    EXPECT_EQ(call_ok(t.app, c.command, c.args(c.limit)), nullptr);
    const Config before = t.config();
    ASSERT_TRUE(c.stored(before));
    // Checks the table as well as the command: if an args function miscounted its prefix, the
    // stored size would differ from the limit.
    EXPECT_EQ(c.stored(before)->size(), c.limit);

    struct stat written {};
    ASSERT_EQ(::stat(file.c_str(), &written), 0);
    // The log length, the revision and the inode are all taken after the accepted call, so a
    // change in one of them can come only from the refused one.
    const size_t logged = t.messages().size();
    const uint64_t revision = t.engine().revision.load();
    // One byte over the limit. At 4097 bytes, for example, a port path is refused while the 4096
    // bytes stored above remain.
    EXPECT_EQ(call_err(t.app, c.command, c.args(c.limit + 1)), c.error);
    EXPECT_TRUE(settings_equal(t.config(), before));
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, written.st_ino);  // a save would have replaced the file
    EXPECT_EQ(t.messages().size(), logged);
    EXPECT_EQ(t.engine().revision.load(), revision);
  }
}

TEST(Commands, OpenUrlOpensOnlyHttpsLinks) {
  SetUpApp t;
  for (const char* bad : {"HTTPS://example.org", " https://example.org", "http://example.org", "https:/x", "", "https:"}) {
    EXPECT_EQ(call_err(t.app, "open_url", {{"url", bad}}), "only https links open from the app") << bad;
  }
  // Shows that the refusals came from the command itself, since FakeDesktop records each address
  // it accepts.
  EXPECT_TRUE(t.desktop->opened.empty());
  EXPECT_EQ(call_ok(t.app, "open_url", {{"url", "https://"}}), nullptr);
  EXPECT_EQ(call_ok(t.app, "open_url", {{"url", "https://example.org/kb/pelmar-app/"}}), nullptr);
  EXPECT_EQ(t.desktop->opened, (std::vector<std::string>{"https://", "https://example.org/kb/pelmar-app/"}));
  t.desktop->openerError = "no browser";
  // The address is acceptable here, so the error comes from the desktop and must reach the page
  // unchanged.
  EXPECT_EQ(call_err(t.app, "open_url", {{"url", "https://example.org"}}), "no browser");
}

TEST(Commands, CopyTextPassesTheClipboardsError) {
  SetUpApp t;
  // The line break, the quotes and the character outside ASCII must survive the way through the
  // JSON arguments to the clipboard unaltered.
  EXPECT_EQ(call_ok(t.app, "copy_text", {{"text", "line\n\"two\" ✓"}}), nullptr);
  EXPECT_EQ(t.desktop->copied, std::vector<std::string>{"line\n\"two\" ✓"});
  t.desktop->clipboardError = "The native clipboard is not accessible due to being held by another party.";
  EXPECT_EQ(call_err(t.app, "copy_text", {{"text", "x"}}),
            "The native clipboard is not accessible due to being held by another party.");
}

// Three states are gone through in order: not started, running, and paused. The first and the last
// refuse with different texts, so the operator can tell what to do.
TEST(Commands, RequestSyncNeedsRunningUnpausedCommunication) {
  SetUpApp t;
  const size_t logged = t.messages().size();
  EXPECT_EQ(call_err(t.app, "request_sync", {{"keepTimes", true}}), "System not running");
  // The refusal goes to the caller only and adds no line to the log.
  EXPECT_EQ(t.messages().size(), logged);
  // The simulated port is chosen before the start, so that communication runs without a device.
  call_ok(t.app, "set_port", {{"path", "sim"}, {"manual", false}});
  call_ok(t.app, "start");
  EXPECT_EQ(call_ok(t.app, "request_sync", {{"keepTimes", true}}), nullptr);
  EXPECT_TRUE(t.wait_for_log("Time sync queued for the next poll window (keeping original times)"));
  call_ok(t.app, "pause");
  EXPECT_EQ(call_err(t.app, "request_sync", {{"keepTimes", false}}), "Resume the modem to sync clocks");
}

// Numbers outside 1 to 99 are moved to the nearer bound instead of being refused: 0 becomes 1 and
// 100 becomes 99. The largest uint32 also gives 99, which it would not if it were read as a
// negative number on the way.
TEST(Commands, SetMaxDevicesClamps) {
  SetUpApp t;
  const std::pair<uint32_t, uint32_t> cases[] = {{0, 1}, {5, 5}, {99, 99}, {100, 99}, {4294967295u, 99}};
  for (const auto& [n, stored] : cases) {
    EXPECT_EQ(call_ok(t.app, "set_max_devices", {{"n", n}}), nullptr);
    EXPECT_EQ(t.config().maxDevices, std::optional<uint32_t>(stored)) << n;
  }
}

TEST(Commands, ThemeAndAlwaysOnTopReachTheMainWindow) {
  auto window = std::make_shared<FakeWindow>();
  SetUpApp t(true, window);
  // Set-up may already have sent the stored theme and window state to this window; without
  // clearing, the exact comparison of onTop below could fail.
  window->themes.clear();
  window->onTop.clear();
  const std::pair<const char*, shell::Theme> cases[] = {
      {"light", shell::Theme::Light}, {"system", shell::Theme::System}, {"dark", shell::Theme::Dark},
      {"Light", shell::Theme::Dark},  {"", shell::Theme::Dark},         {"blue", shell::Theme::Dark}};
  for (const auto& [theme, applied] : cases) {
    EXPECT_EQ(call_ok(t.app, "set_theme", {{"theme", theme}}), nullptr);
    // The stored text and the applied theme may differ: "Light" with a capital is stored as it is,
    // while the window gets Dark, as for each name other than "light" and "system".
    EXPECT_EQ(t.config().theme, std::optional<std::string>(theme));  // stored unchanged
    EXPECT_EQ(window->themes.back(), applied) << theme;
  }
  EXPECT_EQ(call_ok(t.app, "set_always_on_top", {{"on", true}}), nullptr);
  EXPECT_EQ(call_ok(t.app, "set_always_on_top", {{"on", false}}), nullptr);
  EXPECT_EQ(window->onTop, (std::vector<bool>{true, false}));

  // A window error fails the call after the setting was stored.
  window->error = "the window is gone";
  EXPECT_EQ(call_err(t.app, "set_theme", {{"theme", "light"}}), "the window is gone");
  // The last accepted name was "blue", so "light" can have come only from the call that failed.
  EXPECT_EQ(t.config().theme, std::optional<std::string>("light"));
  EXPECT_EQ(call_err(t.app, "set_always_on_top", {{"on", true}}), "the window is gone");
  // The setting was false after the loop's last successful call, so true here shows that it was
  // stored before the window refused.
  EXPECT_TRUE(t.config().alwaysOnTop);
}

// Without a main window the same commands succeed, so a missing window is no error, unlike one
// that refuses the request.
TEST(Commands, ThemeWithoutAWindowOnlyStores) {
  SetUpApp t;
  EXPECT_EQ(call_ok(t.app, "set_theme", {{"theme", "system"}}), nullptr);
  EXPECT_EQ(t.config().theme, std::optional<std::string>("system"));
  EXPECT_EQ(call_ok(t.app, "set_always_on_top", {{"on", true}}), nullptr);
  EXPECT_TRUE(t.config().alwaysOnTop);
}

TEST(Commands, UpdateStatusAndInstall) {
  SetUpApp t;
  // Compared as text: before a status is set the answer is the JSON null, not an empty string.
  EXPECT_EQ(*call(t.app, "update_status"), "null");
  EXPECT_EQ(call_err(t.app, "install_update"), "no update is ready");
  const std::string status = R"({"state":"ready","version":"0.2.0"})";
  set_update_status(*t.app, status);
  // The same status is sent a second time on purpose. Both calls must emit, as repeats are not
  // filtered out.
  set_update_status(*t.app, status);
  auto sent = t.events->named("update-status");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].payload, status);
  // The status comes back byte for byte as it was set, so a page that asks late gets the same text
  // as one that heard the event.
  EXPECT_EQ(*call(t.app, "update_status"), status);
  // Still nothing to install: the status alone is no download.
  EXPECT_EQ(call_err(t.app, "install_update"), "no update is ready");
}

TEST(Commands, LoginCancelAndForgetWithNothingPending) {
  SetUpApp t;
  // Cancelling with no login under way is a success, so the page may send it without first asking
  // whether one is pending.
  EXPECT_EQ(call_ok(t.app, "login_cancel"), nullptr);
  {
    // The lock is confined to this block and released before login_forget, which has to change the
    // same tokens. Holding it across the call could block the command until the cap runs out.
    std::lock_guard lock(t.state()->auth->tokens_mu);
    t.state()->auth->tokens = Tokens{"access", std::string("refresh"), 0};
  }
  EXPECT_EQ(call_ok(t.app, "login_forget"), nullptr);
  std::lock_guard lock(t.state()->auth->tokens_mu);
  // Forgetting must empty the optional itself, not just blank the texts inside it.
  EXPECT_FALSE(t.state()->auth->tokens);
}

TEST(Commands, ClubPinWithoutLogin) {
  SetUpApp t;
  // The ID is well formed, so the missing login is the reason for the refusal. A fresh set-up
  // holds no tokens, and no request to a server is needed to find that out.
  EXPECT_EQ(call_err(t.app, "club_pin", {{"uuid", "0123abcd-4567-89ab-cdef-0123456789ab"}}), "not logged in");
}
