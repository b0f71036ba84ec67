// The program's own page in the real window: it loads under the policy without violations, the
// web view keeps no files of its own on disk, and screenshots at the configured size and at the
// minimum are kept as test artifacts.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/shell_testing.hpp"
#include "tests/shell/window_support.hpp"

namespace pelmar::window_test {
namespace {

namespace fs = std::filesystem;
namespace st = shell::testing;

TEST(ProgramPage, LoadsWithoutPolicyViolations) {
  ASSERT_TRUE(wait_until([] { return eval("return document.readyState;") == "complete"; }));
  EXPECT_EQ(eval("return window.__violations;"), nlohmann::json::array());
  EXPECT_EQ(eval("return typeof window.__PELMAR__.core.invoke;"), "function");
}

// The files a web view keeps when it is not told otherwise: its storage, its cache, its HSTS list
// and media keys, in folders named after the program under the data and cache homes.
std::vector<std::string> web_view_files() {
  std::vector<std::string> found;
  for (const char* home : {"XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
    const char* dir = std::getenv(home);
    if (!dir || !*dir) continue;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      const fs::path& p = it->path();
      const std::string name = p.filename().string();
      const bool named_after_us = p.parent_path() == fs::path(dir) && name == program_invocation_short_name;
      if (named_after_us || name == "hsts-storage.sqlite" || name == "storage" || name == "mediakeys" ||
          name == "WebKitCache" || name == "CacheStorage" || name == "databases") {
        found.push_back(p.string());
      }
    }
  }
  return found;
}

TEST(ProgramPage, TheWebViewKeepsNothingOnDisk) {
  ASSERT_TRUE(wait_until([] { return eval("return document.readyState;") == "complete"; }));
  // What a page could keep, kept: in memory only.
  EXPECT_EQ(eval("localStorage.setItem('probe', '1'); sessionStorage.setItem('probe', '1');"
                 "return localStorage.getItem('probe');"),
            "1");
  EXPECT_EQ(web_view_files(), std::vector<std::string>{});
}

TEST(ProgramPage, ScreenshotsAtTheConfiguredSizeAndTheMinimum) {
  const fs::path dir = fs::path(PELMAR_TEST_BINARY_DIR) / "tests/shell/artifacts";
  fs::create_directories(dir);
  ASSERT_TRUE(wait_until([] { return eval("return document.readyState;") == "complete"; }));
  for (auto [w, h] : {std::pair{460, 640}, std::pair{340, 380}}) {
    ASSERT_TRUE(st::resize(shell(), w, h));
    ASSERT_TRUE(wait_until([w = w, h = h] {
      auto s = st::window_state(shell());
      return s.width == w && s.height == h &&
             eval("return [innerWidth, innerHeight];") == nlohmann::json({w, h});
    }));
    // Let the page lay out and paint at the new size.
    eval("await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return true;");
    const fs::path file = dir / ("window-" + std::to_string(w) + "x" + std::to_string(h) + ".png");
    ASSERT_TRUE(st::screenshot(shell(), file.string()));
    EXPECT_GT(fs::file_size(file), 1000u);
  }
}

}  // namespace
}  // namespace pelmar::window_test
