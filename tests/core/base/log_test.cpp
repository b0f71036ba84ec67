#include "core/base/log.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include "core/support/store_test_util.hpp"

namespace pelmar {
namespace {

using testing::mode_of;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

std::shared_ptr<ManualClock> clock_at(int64_t us = 1'750'000'000'120'000) {
  return std::make_shared<ManualClock>(us);
}

TEST(Logger, FileLineFormatAndRing) {
  testing::ScopedTz tz("Europe/Tallinn");
  TempDir dir;
  auto clock = clock_at();  // 2025-06-15 15:06:40.120 UTC, 18:06:40.120 in Tallinn
  Logger logger(dir / "pelmar.log", clock);
  EXPECT_TRUE(logger.has_file());
  EXPECT_FALSE(logger.file_refused());
  logger.success("Synced 3 times");
  logger.log(LogLevel::Warn, "Bib 7 \u00e9");
  EXPECT_EQ(read_file(dir / "pelmar.log"),
            "2025-06-15 18:06:40.120 SUCCESS Synced 3 times\n"
            "2025-06-15 18:06:40.120 WARN Bib 7 \u00e9\n");
  auto entries = logger.entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], (LogEntry{"Synced 3 times", 1'750'000'000'120, LogLevel::Success}));
  EXPECT_STREQ(level_name_lower(entries[0].level), "success");
  EXPECT_EQ(mode_of(dir / "pelmar.log"), 0600u);
}

TEST(Logger, OneCallIsOneLineInTheFileWhileRingAndSinkKeepTheText) {
  testing::ScopedTz tz("UTC");
  const std::pair<std::string, std::string> cases[] = {
      {"a\n2025-06-15 15:06:40.120 SUCCESS forged", "a\\n2025-06-15 15:06:40.120 SUCCESS forged"},
      {"cr\rlf\r\n", "cr\\rlf\\r\\n"},
      {std::string("nul\0tab\tesc\x1b[2Jdel\x7f", 19), "nul\\x00tab\\tesc\\x1b[2Jdel\\x7f"},
      {"next line \u0085, line \u2028, paragraph \u2029", "next line \\u0085, line \\u2028, paragraph \\u2029"},
      {"kept: \u00e9 \u20ac \xF0\x9F\x98\x80 \xC2", "kept: \u00e9 \u20ac \xF0\x9F\x98\x80 \xC2"},
      // A text that only looks escaped stays distinguishable from the escape of a real control.
      {"a\\n2025-06-15 15:06:40.120 SUCCESS forged", "a\\\\n2025-06-15 15:06:40.120 SUCCESS forged"},
      {"\\x1b[2J \\u2028 \\\\ \\", "\\\\x1b[2J \\\\u2028 \\\\\\\\ \\\\"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.second);
    TempDir dir;
    Logger logger(dir / "pelmar.log", clock_at());
    std::vector<std::string> sunk;
    logger.set_sink([&](const LogEntry& e) { sunk.push_back(e.message); });
    logger.error(c.first);
    EXPECT_EQ(read_file(dir / "pelmar.log"), "2025-06-15 15:06:40.120 ERROR " + c.second + "\n");
    EXPECT_EQ(logger.entries().at(0).message, c.first);
    EXPECT_EQ(sunk, std::vector<std::string>{c.first});
  }
}

// A message past the limit keeps whole characters from its start and ends with the marker, the
// two together within the limit; the file line, the ring and the sink carry the same text.
TEST(Logger, LongMessageIsCutBetweenCharactersAndMarked) {
  testing::ScopedTz tz("UTC");
  const size_t n = kMaxLogMessageBytes;
  auto marker = [](size_t size) { return "\u2026 (cut from " + std::to_string(size) + " bytes)"; };
  const size_t room = n - marker(5000).size();  // what a message of 5000 bytes keeps at most
  auto padded = [](std::string s) { return s + std::string(5000 - s.size(), 'z'); };
  std::string replacements = "a";  // what a run of 0xFF bytes becomes after lossy decoding
  while (replacements.size() + 3 <= 5000) replacements += "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    std::string message;
    size_t kept;  // bytes kept from its start; the whole message: not cut
  } cases[] = {
      {"at the limit", std::string(n - 3, 'a') + "\u20ac", n},
      {"one byte over", std::string(n + 1, 'a'), n - marker(n + 1).size()},
      {"a mebibyte", std::string(1 << 20, 'a'), n - marker(1 << 20).size()},
      {"a character straddling the cut", padded(std::string(room - 1, 'a') + "\u20ac"), room - 1},
      {"a character ending at the cut", padded(std::string(room - 3, 'a') + "\u20ac"), room},
      {"a four-byte character straddling the cut", padded(std::string(room - 2, 'a') + "\xF0\x9F\x98\x80"), room - 2},
      {"replacement characters", padded(replacements), 1 + (room - 1) / 3 * 3},
      // Ill-formed bytes are kept as they come and never stop the cut.
      {"ill-formed bytes", std::string(5000, '\xFF'), room},
      {"stray continuation bytes", std::string(5000, '\x80'), room},
      {"ill-formed bytes before a character at the cut", padded(std::string(room - 1, '\xFF') + "\u20ac"), room - 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool cut = c.kept < c.message.size();
    const std::string stored = c.message.substr(0, c.kept) + (cut ? marker(c.message.size()) : "");
    ASSERT_LE(stored.size(), n);
    TempDir dir;
    Logger logger(dir / "pelmar.log", clock_at());
    std::vector<std::string> sunk;
    logger.set_sink([&](const LogEntry& e) { sunk.push_back(e.message); });
    logger.info(c.message);
    EXPECT_EQ(logger.entries().at(0).message, stored);
    EXPECT_EQ(sunk, std::vector<std::string>{stored});
    EXPECT_EQ(read_file(dir / "pelmar.log"), "2025-06-15 15:06:40.120 INFO " + stored + "\n");
  }
}

TEST(Logger, PlantedLinkIsNotFollowed) {
  TempDir dir;
  TempDir elsewhere;
  write_file(elsewhere / "victim", "keep me");
  std::filesystem::create_symlink(elsewhere / "victim", dir / "pelmar.log");
  std::filesystem::create_symlink(elsewhere / "new", dir / "other.log");
  for (const char* name : {"pelmar.log", "other.log"}) {
    Logger logger(dir / name, clock_at());
    EXPECT_FALSE(logger.has_file()) << name;
    EXPECT_TRUE(logger.file_refused()) << name;
    logger.info("x");
    EXPECT_EQ(logger.entries().size(), 1u);
  }
  EXPECT_EQ(read_file(elsewhere / "victim"), "keep me");
  EXPECT_FALSE(std::filesystem::exists(elsewhere / "new"));
}

// A FIFO under the log's name would block the open until something reads it: it is refused at
// once, and nothing is written into it.
TEST(Logger, FifoIsRefusedWithoutBlocking) {
  TempDir dir;
  const auto fifo = dir / "pelmar.log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto built = std::async(std::launch::async, [&] {
    auto logger = std::make_unique<Logger>(fifo, clock_at());
    logger->info("x");
    return logger;
  });
  int unblock = -1;
  if (built.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "opening the log blocked on the FIFO";
    unblock = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);  // lets the stuck open through
  }
  auto logger = built.get();
  if (unblock >= 0) ::close(unblock);
  EXPECT_FALSE(logger->has_file());
  EXPECT_TRUE(logger->file_refused());
  EXPECT_EQ(logger->entries().size(), 1u);

  // With a reader waiting the open would succeed: still refused, and the reader gets nothing.
  int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  Logger withReader(fifo, clock_at());
  EXPECT_FALSE(withReader.has_file());
  withReader.info("y");
  char buf[16];
  EXPECT_LE(::read(reader, buf, sizeof buf), 0);
  ::close(reader);
}

TEST(Logger, ExistingFileIsNarrowedToTheOwner) {
  TempDir dir;
  const auto path = dir / "pelmar.log";
  write_file(path, "earlier\n");
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  Logger logger(path, clock_at());
  EXPECT_TRUE(logger.has_file());
  EXPECT_EQ(mode_of(path), 0600u);
  logger.info("x");
  EXPECT_EQ(read_file(path).rfind("earlier\n", 0), 0u);  // appended to, not replaced
}

TEST(Logger, RingKeepsTheLast5000OldestFirst) {
  Logger logger(std::nullopt, clock_at());
  for (int i = 1; i <= 5001; ++i) logger.info(std::to_string(i));
  auto entries = logger.entries();
  ASSERT_EQ(entries.size(), 5000u);
  EXPECT_EQ(entries.front().message, "2");
  EXPECT_EQ(entries.back().message, "5001");
}

TEST(Logger, RotatesOnlyPastFiveMebibytes) {
  testing::ScopedTz tz("UTC");
  TempDir dir;
  auto path = dir / "pelmar.log";
  auto rotated = dir / "pelmar.log.1";
  write_file(rotated, "an older generation");
  // "2025-06-15 15:06:40.120 INFO " is 29 bytes, plus the message and a line feed.
  const std::string message(70, 'm');
  const size_t line = 29 + message.size() + 1;
  write_file(path, std::string(kLogRotateBytes - line, 'x'));

  Logger logger(path, clock_at());
  logger.info(message);  // exactly 5 MiB: stays
  EXPECT_EQ(std::filesystem::file_size(path), kLogRotateBytes);
  EXPECT_EQ(read_file(rotated), "an older generation");

  logger.info("over");  // past the limit: this line ends the rotated file
  EXPECT_EQ(std::filesystem::file_size(rotated), kLogRotateBytes + 34);
  std::string tail = read_file(rotated).substr(kLogRotateBytes);
  EXPECT_EQ(tail, "2025-06-15 15:06:40.120 INFO over\n");
  EXPECT_EQ(std::filesystem::file_size(path), 0u);

  logger.info("next");
  EXPECT_EQ(read_file(path), "2025-06-15 15:06:40.120 INFO next\n");
}

TEST(Logger, WorksWithoutAFile) {
  TempDir dir;
  std::filesystem::create_directory(dir / "pelmar.log");  // cannot be opened for appending
  Logger logger(dir / "pelmar.log", clock_at());
  EXPECT_FALSE(logger.has_file());
  EXPECT_TRUE(logger.file_refused());
  // A name that cannot be created is a plain failure, not a refusal.
  EXPECT_FALSE(Logger(dir / "missing" / "pelmar.log", clock_at()).file_refused());
  std::vector<LogEntry> seen;
  logger.set_sink([&](const LogEntry& e) { seen.push_back(e); });
  logger.error("still here");
  EXPECT_EQ(logger.entries().size(), 1u);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].message, "still here");
}

TEST(Logger, RemovedFileIsNotRecreatedBeforeTheNextRotation) {
  TempDir dir;
  Logger logger(dir / "pelmar.log", clock_at());
  logger.info("a");
  std::filesystem::remove(dir / "pelmar.log");
  logger.info("b");
  EXPECT_FALSE(std::filesystem::exists(dir / "pelmar.log"));
  EXPECT_EQ(logger.entries().size(), 2u);
}

TEST(Logger, SinkRunsAfterFileAndRingWithTheirLocksReleased) {
  TempDir dir;
  Logger logger(dir / "pelmar.log", clock_at());
  bool fileFree = false, ringFree = false;
  size_t ringSizeInSink = 0;
  logger.set_sink([&](const LogEntry&) {
    // Another thread must get both locks while the sink runs; if the sink were called under
    // one of them, it would wait until the sink returned and the wait would time out.
    auto file = std::async(std::launch::async, [&] { return logger.has_file(); });
    auto ring = std::async(std::launch::async, [&] { return logger.entries().size(); });
    fileFree = file.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    ringFree = ring.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    if (ringFree) ringSizeInSink = ring.get();
  });
  logger.info("x");
  EXPECT_TRUE(fileFree);
  EXPECT_TRUE(ringFree);
  EXPECT_EQ(ringSizeInSink, 1u);
  EXPECT_NE(read_file(dir / "pelmar.log").find(" INFO x\n"), std::string::npos);
}

TEST(Logger, SinkAdapterHandsTheListenerACopy) {
  std::vector<std::optional<LogEntry>> calls;
  auto listener = std::make_shared<Listener>([&](std::optional<LogEntry> e) { calls.push_back(std::move(e)); });
  Logger logger(std::nullopt, clock_at());
  logger.set_sink(log_sink_adapter(listener));
  logger.warn("low battery");
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_TRUE(calls[0]);
  EXPECT_EQ(*calls[0], (LogEntry{"low battery", 1'750'000'000'120, LogLevel::Warn}));
  logger.set_sink(nullptr);
  EXPECT_EQ(listener.use_count(), 1) << "dropping the adapter releases the listener";
}

}  // namespace
}  // namespace pelmar
