// The program's own page in the real window: it loads under the policy without violations, and
// screenshots at the configured size and at the minimum are kept as test artifacts.
#include <gtest/gtest.h>

#include <filesystem>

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
