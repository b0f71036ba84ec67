// The `log` command's text in the log file: whatever the page sends, one call is one line there,
// while the page's own log keeps the text as it was sent.
#include <gtest/gtest.h>

#include <fstream>

#include "app_harness.hpp"

using namespace pelmar;
using namespace pelmar::testing;
using nlohmann::json;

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
