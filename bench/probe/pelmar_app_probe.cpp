// pelmar-app for the start-up benchmark: the program as released, plus a page script that notes
// when the page's first `snapshot` was answered (wall time, ms since the epoch). A thread reads
// that time from the page and writes it as one line to standard output.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "app/desktop/desktop.hpp"
#include "tests/support/shell_testing.hpp"

const pelmar::shell::AssetSet& pelmar_page_assets();
pelmar::shell::Icon pelmar_window_icon();

namespace {

constexpr const char* kSnapshotProbe = R"JS((function () {
  var core = window.__PELMAR__ && window.__PELMAR__.core;
  if (!core) return;
  var inner = core.invoke;
  core.invoke = function (cmd, args) {
    var answer = inner(cmd, args);
    if (cmd === 'snapshot') {
      answer.then(function () {
        if (!window.__firstSnapshotAt) window.__firstSnapshotAt = performance.timeOrigin + performance.now();
      }, function () {});
    }
    return answer;
  };
})();
)JS";

}  // namespace

int main(int argc, char** argv) {
  pelmar::DesktopOptions options;
  options.assets = &pelmar_page_assets();
  options.icon = pelmar_window_icon();
  options.extra_page_scripts.emplace_back(kSnapshotProbe);
  options.on_ready = [](pelmar::shell::Shell& sh, const std::shared_ptr<pelmar::App>&) {
    std::thread([&sh] {
      const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(2);
      while (std::chrono::steady_clock::now() < end) {
        auto r = pelmar::shell::testing::evaluate(sh, "return window.__firstSnapshotAt || null;");
        if (r && *r != "null") {
          std::printf("%s\n", r->c_str());
          std::fflush(stdout);
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      std::printf("none\n");
      std::fflush(stdout);
    }).detach();
  };
  const int status = pelmar::run_desktop(argc, argv, std::move(options));
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}
