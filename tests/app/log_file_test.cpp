// The `log` command's text in the log file: whatever the page sends, one call is one line there,
// while the page's own log keeps the text as it was sent.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <iterator>

#include "app_harness.hpp"

using namespace pelmar;
using namespace pelmar::testing;
using nlohmann::json;

namespace {

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void put(const std::filesystem::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

unsigned mode(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

}  // namespace

TEST(LogFile, LogCommandWithLineBreaksWritesOneLine) {
  SetUpApp t(true);
  ASSERT_TRUE(t.setupResult) << t.setupResult.error();
  const std::string forged = "Bib 7 wrong\n2025-06-15 15:06:40.120 SUCCESS Synced 99 times for Pelmar #1\r";
  call_ok(t.app, "log", {{"level", "warn"}, {"message", forged}});

  std::ifstream in(t.dataDir() / "pelmar.log");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  size_t found = 0;
  for (const auto& line : lines) {
    EXPECT_FALSE(line.starts_with("2025-06-15 15:06:40.120 SUCCESS")) << "a forged line: " << line;
    if (line.ends_with(" WARN Bib 7 wrong\\n2025-06-15 15:06:40.120 SUCCESS Synced 99 times for Pelmar #1\\r")) ++found;
  }
  EXPECT_EQ(found, 1u);

  // The page sees the text as it was sent, in the ring and as the event.
  EXPECT_EQ(call_ok(t.app, "logs").back()["message"], forged);
  bool seen = false;
  for (const auto& e : t.events->named("log")) seen = seen || json::parse(e.payload)["message"] == forged;
  EXPECT_TRUE(seen);
}

// Something other than a regular file under the log's name: set-up finishes without a log file
// (a FIFO no longer blocks it), writes through nothing, and says so once in the page's log.
TEST(LogFile, NameThatIsNoRegularFileIsNotOpened) {
  const std::string notice = "pelmar.log is not a regular file: the log is kept in memory only";
  const std::string kinds[] = {"fifo", "link"};
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind);
    TempDir elsewhere;
    std::filesystem::path fifo;
    auto started = std::async(std::launch::async, [&] {
      return std::make_unique<SetUpApp>(true, nullptr, [&](const std::filesystem::path& dataDir) {
        std::filesystem::create_directories(dataDir);
        if (kind == "fifo") {
          fifo = dataDir / "pelmar.log";
          ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        } else {
          put(elsewhere.path() / "target", "keep me");
          std::filesystem::create_symlink(elsewhere.path() / "target", dataDir / "pelmar.log");
        }
      });
    });
    int unblock = -1;
    if (started.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "set-up blocked on the log file";
      unblock = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);  // lets the stuck open through
    }
    auto t = started.get();
    ASSERT_TRUE(t->setupResult) << t->setupResult.error();
    EXPECT_FALSE(t->engine().log().has_file());
    call_ok(t->app, "log", {{"level", "info"}, {"message", "after set-up"}});
    auto messages = t->messages();
    EXPECT_EQ(std::count(messages.begin(), messages.end(), notice), 1);
    EXPECT_EQ(messages.back(), "after set-up");
    if (kind == "link") {
      EXPECT_EQ(slurp(elsewhere.path() / "target"), "keep me");
    }
    t.reset();
    if (unblock >= 0) ::close(unblock);
  }
}

// A regular log file says nothing of the kind, and one readable by others becomes private.
TEST(LogFile, ExistingLogFileIsKeptAndNarrowed) {
  SetUpApp t(true, nullptr, [](const std::filesystem::path& dataDir) {
    std::filesystem::create_directories(dataDir);
    put(dataDir / "pelmar.log", "earlier\n");
    ASSERT_EQ(::chmod((dataDir / "pelmar.log").c_str(), 0644), 0);
  });
  ASSERT_TRUE(t.setupResult) << t.setupResult.error();
  EXPECT_TRUE(t.engine().log().has_file());
  EXPECT_EQ(mode(t.dataDir() / "pelmar.log"), 0600u);
  for (const auto& m : t.messages()) EXPECT_EQ(m.find("not a regular file"), std::string::npos) << m;
  EXPECT_EQ(slurp(t.dataDir() / "pelmar.log").rfind("earlier\n", 0), 0u);
}
