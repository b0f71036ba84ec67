// pelmar-app as the update test builds it: the program's own page and set-up, with the update
// manifest, its key and a certificate authority taken from the test's environment (the release
// program has no such override), and the service on a closed loopback port. A driver thread
// plays the operator in the page and writes what it saw, one line each, to the report file:
//   first run:  "ready <version>" once the page offers the update, then, once the test says go,
//               answers the page's update question with PELMAR_E2E_CHOICE ("install", the
//               default, or "later") and writes "asked {...}";
//   after the restart (the program file now ends with the package's marker):
//               "resumed" once the page shows communication running again, then exits.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/desktop/desktop.hpp"
#include "tests/support/shell_testing.hpp"

const pelmar::shell::AssetSet& pelmar_page_assets();
pelmar::shell::Icon pelmar_window_icon();

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void report(const std::string& line) {
  std::ofstream(env("PELMAR_E2E_REPORT"), std::ios::app) << line << "\n";
}

nlohmann::json eval(pelmar::shell::Shell& sh, const std::string& body) {
  auto r = pelmar::shell::testing::evaluate(sh, body);
  if (!r) return nlohmann::json{{"evalError", r.error()}};
  return nlohmann::json::parse(*r, nullptr, false);
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds deadline = 120s) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

void drive(pelmar::shell::Shell& sh) {
  const std::string marker = env("PELMAR_E2E_MARKER");
  const std::string self = read_file("/proc/self/exe");
  const bool restarted = !marker.empty() && self.size() >= marker.size() &&
                         self.compare(self.size() - marker.size(), marker.size(), marker) == 0;
  if (!wait_until([&] {
        return eval(sh, "return location.protocol === 'pelmar:' && document.readyState === 'complete' &&"
                        " !!window.pelmarApp && !!window.pelmarApp.snap;") == true;
      })) {
    report("page not ready");
    sh.exit();
    return;
  }
  if (restarted) {
    // Communication that ran before the update runs again.
    if (wait_until([&] { return eval(sh, "return window.pelmarApp.isRunning;") == true; })) report("resumed");
    else report("not running after the restart");
    sh.exit();
    return;
  }
  // The page offers the update once the check reported it ready.
  if (!wait_until([&] { return eval(sh, "return !document.getElementById('updateBtn').hidden;") == true; })) {
    report("no update offered");
    sh.exit();
    return;
  }
  report("ready " + eval(sh, "return window.pelmarApp.updateVersion;").get<std::string>());
  const fs::path go = env("PELMAR_E2E_REPORT") + ".go";
  if (!wait_until([&] { return fs::exists(go); })) {
    report("no go");
    sh.exit();
    return;
  }
  // The operator's path: the update button, then an answer in its dialog.
  const std::string choice = env("PELMAR_E2E_CHOICE").empty() ? "install" : env("PELMAR_E2E_CHOICE");
  auto asked = eval(sh, "const choice = " + nlohmann::json(choice).dump() + ";" + R"(
    document.getElementById('updateBtn').click();
    await new Promise((r) => setTimeout(r, 0));
    const dialog = document.getElementById('updateDialog');
    const open = dialog.open;
    const text = document.getElementById('updateText').textContent;
    dialog.querySelector('button[value="' + choice + '"]').click();
    return { open, text };)");
  report("asked " + asked.dump());
  // "install": the program restarts from here. "later": it runs on until the test ends it.
}

}  // namespace

int main(int argc, char** argv) {
  pelmar::DesktopOptions options;
  options.assets = &pelmar_page_assets();
  options.icon = pelmar_window_icon();
  options.setup_options = [] {
    pelmar::SetupOptions o = pelmar::SetupOptions::from_environment();
    o.service.loginSite = o.service.dataApi = o.service.webBase = "http://127.0.0.1:1";
    if (o.updates) {
      o.updates->manifestUrl = env("PELMAR_E2E_MANIFEST_URL");
      o.updates->pubkey = env("PELMAR_E2E_PUBKEY");
      o.updates->caFile = env("PELMAR_E2E_CA_FILE");
    }
    return o;
  };
  options.on_ready = [](pelmar::shell::Shell& sh, const std::shared_ptr<pelmar::App>&) {
    std::thread([&sh] { drive(sh); }).detach();
  };
  const int status = pelmar::run_desktop(argc, argv, std::move(options));
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}
