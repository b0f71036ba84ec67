// Set-up: simulation switch, data folder, first log lines, the stored window settings and the
// resume of communication.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>

#include "app/paths.hpp"
#include "app_harness.hpp"
#include "core/engine/control.hpp"
#include "core/store/store_writer.hpp"

using namespace pelmar;
using namespace pelmar::testing;
using nlohmann::json;

namespace {

// Creates the parent folders first, because the preparing hooks run before set-up has made the
// data folder. The temporary stream closes at the end of its statement, so the text is written out
// before the next step reads it.
void write(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

}  // namespace

TEST(Setup, DataDirectoryResolution) {
  // An absolute first argument is used as the base. A relative, empty or unset one is passed over
  // for .local/share under the home folder, and when that home is missing or relative as well
  // there is no answer.
  EXPECT_EQ(*app_data_dir("/x/data", "/home/u"), std::filesystem::path("/x/data/app.tarvik.pelmar"));
  EXPECT_EQ(*app_data_dir("relative/data", "/home/u"), std::filesystem::path("/home/u/.local/share/app.tarvik.pelmar"));
  EXPECT_EQ(*app_data_dir(std::nullopt, "/home/u"), std::filesystem::path("/home/u/.local/share/app.tarvik.pelmar"));
  EXPECT_EQ(*app_data_dir("", "/home/u"), std::filesystem::path("/home/u/.local/share/app.tarvik.pelmar"));
  EXPECT_FALSE(app_data_dir(std::nullopt, std::nullopt));
  EXPECT_FALSE(app_data_dir("rel", "also-rel"));
}

TEST(Setup, SimulationOnlyForExactlyOne) {
  // The value is compared as it stands, without trimming or number parsing, so " 1" and "01" give
  // a real run.
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {"1", true}, {"true", false}, {" 1", false}, {"01", false}, {"1 ", false}, {std::nullopt, false}};
  for (const auto& [value, simulated] : cases) {
    SCOPED_TRACE(value.value_or("(unset)"));
    TempDir dir;
    auto events = std::make_shared<RecordingEmitter>();
    auto app = std::make_shared<App>(events, std::make_shared<FakeDesktop>());
    SetupOptions o;
    o.simulate = value;
    // Points set-up at the temporary folder, which keeps the runs without simulation away from the
    // user's own data.
    o.xdg_data_home = dir.path().string();
    o.clock = std::make_shared<PacedClock>();
    ASSERT_TRUE(setup(app, o));
    const auto base = dir.path() / "app.tarvik.pelmar";
    // Simulated data lives in a subfolder, so it never mixes with real data; the check on the base
    // folder's log below proves the separation.
    const auto dataDir = simulated ? base / "simulated" : base;
    EXPECT_TRUE(std::filesystem::exists(dataDir / "pelmar.log"));
    EXPECT_TRUE(std::filesystem::exists(dataDir / "pelmar_config.json"));
    EXPECT_EQ(std::filesystem::exists(base / "pelmar.log"), !simulated);
    EXPECT_EQ(app->state()->simulator != nullptr, simulated);
    const auto logs = call_ok(app, "logs");
    EXPECT_EQ(logs[0]["message"], "Pelmar App 0.1.0 · data in " + dataDir.string());
    // A real run has already logged its data folder line by now, yet none of it went out as an
    // event; a simulated run emits exactly one.
    EXPECT_EQ(events->count("log"), simulated ? 1u : 0u);
    // The app is built by hand here, so its engine is shut down explicitly, while dir still
    // exists.
    shutdown_engine(*app->state()->engine);
  }
}

TEST(Setup, UnreadableStoresAreLoggedFirst) {
  SetUpApp t(true, nullptr, [](const std::filesystem::path& dataDir) {
    // Two kinds of damage: text that is not JSON at all, and JSON that breaks off. Neither makes
    // set-up fail.
    write(dataDir / kDevicesFile, "not json");
    write(dataDir / kRecordsFile, "[{");
  });
  ASSERT_TRUE(t.setupResult) << t.setupResult.error();
  const auto entries = t.engine().log().entries();
  ASSERT_GE(entries.size(), 3u);
  // The order is fixed: devices, then records, then the line naming the data folder.
  EXPECT_EQ(entries[0].level, LogLevel::Error);
  EXPECT_TRUE(entries[0].message.starts_with("pelmar_devices.json could not be read")) << entries[0].message;
  EXPECT_EQ(entries[1].level, LogLevel::Error);
  EXPECT_TRUE(entries[1].message.starts_with("pelmar_records.json could not be read")) << entries[1].message;
  EXPECT_TRUE(entries[2].message.starts_with("Pelmar App 0.1.0 · data in "));
  // The log file has them too, and the page never saw them as events.
  std::ifstream file(t.dataDir() / "pelmar.log");
  std::string all((std::istreambuf_iterator<char>(file)), {});
  EXPECT_NE(all.find("ERROR pelmar_devices.json could not be read"), std::string::npos);
  for (const auto& e : t.events->named("log")) EXPECT_EQ(e.payload.find("could not be read"), std::string::npos);
}

TEST(Setup, DataDirectoryThatCannotBeCreatedStopsEverything) {
  TempDir dir;
  // A plain file already holds the folder's name, so creating the folder fails even for root,
  // which a permission bit would not ensure.
  write(dir.path() / "app.tarvik.pelmar", "a file where the folder should be");
  auto events = std::make_shared<RecordingEmitter>();
  auto app = std::make_shared<App>(events, std::make_shared<FakeDesktop>());
  SetupOptions o;
  o.simulate = "1";
  o.xdg_data_home = dir.path().string();
  auto r = setup(app, o);
  EXPECT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
  // A failed set-up must leave no state behind and send the page nothing.
  EXPECT_FALSE(app->state());
  EXPECT_TRUE(events->events().empty());
}

TEST(Setup, DataDirectoryOfAnotherUserStopsEverythingAndNamesIt) {
  TempDir dir;
  const auto dataDir = dir.path() / "app.tarvik.pelmar";
  std::filesystem::create_directory(dataDir);
  // Giving a folder away needs root, so this assertion fails for an ordinary user. Root could
  // still write into the folder, so the refusal has to come from a check of the owner and not from
  // a failed write.
  ASSERT_EQ(::chown(dataDir.c_str(), 4242, 4242), 0);
  auto events = std::make_shared<RecordingEmitter>();
  auto app = std::make_shared<App>(events, std::make_shared<FakeDesktop>());
  SetupOptions o;
  o.xdg_data_home = dir.path().string();
  auto r = setup(app, o);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find(dataDir.string()), std::string::npos) << r.error();
  EXPECT_NE(r.error().find("belongs to another user"), std::string::npos) << r.error();
  EXPECT_FALSE(app->state());
  // The refusal comes before any file is created in the folder.
  EXPECT_TRUE(std::filesystem::is_empty(dataDir));
}

TEST(Setup, FifoAndOversizedStoresDoNotHoldUpTheStart) {
  // Set-up runs on a thread of its own here so that a start that hangs fails the test instead.
  TempDir dir;
  const auto dataDir = dir.path() / "app.tarvik.pelmar";
  std::filesystem::create_directories(dataDir);
  // Opening a FIFO for reading normally blocks until a writer appears, so a plain open of the
  // settings would never return.
  ASSERT_EQ(::mkfifo((dataDir / kConfigFile).c_str(), 0600), 0);
  write(dataDir / kRecordsFile, "[]");
  // 64 GiB, far over the 1 GiB limit in the message below. The file is extended without writing
  // data, so on a file system with sparse files it takes almost no space. The shift is done in 64
  // bits because 64 << 30 does not fit an int.
  std::filesystem::resize_file(dataDir / kRecordsFile, (uint64_t{64} << 30));
  auto events = std::make_shared<RecordingEmitter>();
  auto app = std::make_shared<App>(events, std::make_shared<FakeDesktop>());
  SetupOptions o;
  o.xdg_data_home = dir.path().string();
  o.clock = std::make_shared<PacedClock>();
  auto starting = std::async(std::launch::async, [&] { return setup(app, o); });
  if (starting.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "set-up hangs";
    // Opening the write end releases a reader stuck in open, and closing it gives that reader end
    // of file, so the get below can return. With O_NONBLOCK this open fails at once if nobody is
    // reading, where it would otherwise block too.
    int fd = ::open((dataDir / kConfigFile).c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  }
  auto r = starting.get();
  ASSERT_TRUE(r) << r.error();
  const auto logs = call_ok(app, "logs");
  ASSERT_GE(logs.size(), 3u);
  // rfind from position 0 tests for a prefix, leaving the rest of the message free. The records
  // file is reported before the settings file.
  EXPECT_EQ(logs[0]["message"].get<std::string>().rfind("pelmar_records.json could not be read (it is larger than 1 GiB)", 0),
            0u)
      << logs[0];
  EXPECT_EQ(logs[1]["message"].get<std::string>().rfind("pelmar_config.json could not be read (it is not a regular file)", 0),
            0u)
      << logs[1];
  // The FIFO has been replaced by a real settings file, while nothing is left under the records
  // file's name.
  EXPECT_TRUE(std::filesystem::is_regular_file(dataDir / kConfigFile));
  EXPECT_FALSE(std::filesystem::exists(dataDir / kRecordsFile));
  shutdown_engine(*app->state()->engine);
}

TEST(Setup, StoredWindowSettingsAreApplied) {
  // Theme names are case-sensitive: "Light" is not recognised and falls back to Dark, just as a
  // missing theme does. A missing alwaysOnTop counts as false.
  const std::tuple<const char*, shell::Theme, bool> cases[] = {
      {R"({"theme":"Light","alwaysOnTop":false})", shell::Theme::Dark, false},
      {R"({"theme":"light","alwaysOnTop":true})", shell::Theme::Light, true},
      {R"({"theme":"system"})", shell::Theme::System, false},
      {R"({})", shell::Theme::Dark, false},
  };
  for (const auto& [stored, theme, onTop] : cases) {
    SCOPED_TRACE(stored);
    auto window = std::make_shared<FakeWindow>();
    SetUpApp t(true, window, [text = stored](const std::filesystem::path& dataDir) {
      write(dataDir / kConfigFile, text);
    });
    ASSERT_TRUE(t.setupResult) << t.setupResult.error();
    // Comparing whole lists also shows that set-up applied each setting exactly once.
    EXPECT_EQ(window->onTop, std::vector<bool>{onTop});
    EXPECT_EQ(window->themes, std::vector<shell::Theme>{theme});
  }
  // Window errors are dropped.
  auto failing = std::make_shared<FakeWindow>();
  // The window reports an error, and set-up must still succeed.
  failing->error = "no display";
  SetUpApp t(true, failing);
  EXPECT_TRUE(t.setupResult);
}

TEST(Setup, ResumesCommunicationThatWasRunning) {
  SetUpApp t(true, nullptr, [](const std::filesystem::path& dataDir) {
    write(dataDir / kConfigFile, R"({"selectedPortPath":"sim","wasRunning":true})");
  });
  ASSERT_TRUE(t.wait_for_log("Communication was running when the app closed; starting it again"));
  // Polled, because the log line above announces the start before it has finished.
  EXPECT_TRUE(eventually([&] { return t.snapshot()["running"] == true; }));
  // The start reached the page as events: the resume runs after the state was placed.
  EXPECT_TRUE(eventually([&] {
    for (const auto& e : t.events->named("log")) {
      if (json::parse(e.payload)["message"] == "Pelmar daemon started") return true;
    }
    return false;
  }));
}
