// The operator's first set-up in simulation, through the program's own page in the real window:
// the club entered in the manual club form (no login), the simulated port chosen, its network
// read, communication started, and a simulated time shown. Screenshots of the main states are
// kept as test artifacts.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/shell_testing.hpp"
#include "tests/shell/window_support.hpp"

namespace pelmar::window_test {
namespace {

namespace fs = std::filesystem;
namespace st = shell::testing;

const fs::path kArtifacts = fs::path(PELMAR_TEST_BINARY_DIR) / "tests/shell/artifacts";

void snap(const std::string& name) {
  fs::create_directories(kArtifacts);
  // Let the sheets start and finish sliding, then the page paint what it just drew.
  eval("const frames = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));"
       "await frames();"
       "await Promise.all(document.getAnimations().filter((a) => a instanceof CSSTransition)"
       "  .map((a) => a.finished.catch(() => null)));"
       "await frames(); return true;");
  const fs::path file = kArtifacts / ("setup-" + name + ".png");
  ASSERT_TRUE(st::screenshot(shell(), file.string())) << file;
  EXPECT_GT(fs::file_size(file), 1000u);
}

// A value of the page, for conditions and failure messages.
nlohmann::json page(const std::string& expression) { return eval("return " + expression + ";"); }

bool page_holds(const std::string& expression) { return page(expression) == true; }

std::string log_text() { return page("document.getElementById('logList').textContent").dump(); }

TEST(SetupFlow, ClubPortNetworkStartAndASimulatedTime) {
  const std::string app = "window.pelmarApp";
  ASSERT_TRUE(wait_until([&] { return page_holds("!!" + app + " && !!" + app + ".snap"); }));
  // Stopped at first start: the settings sheet is open and Start waits for a club.
  ASSERT_TRUE(wait_until([&] { return page_holds(app + ".openSheetName === 'settings'"); }));
  EXPECT_EQ(page("document.getElementById('startBtn').disabled"), true);
  EXPECT_EQ(page("document.getElementById('startBtn').title"), "Connect your Tarvik club first");
  EXPECT_EQ(page(app + ".isRunning"), false);
  snap("1-first-start");

  // The club, through the manual form: a club page address and the device PIN.
  eval("document.getElementById('manualClubItem').click(); return true;");
  ASSERT_TRUE(wait_until([] { return page_holds("!document.getElementById('manualClub').hidden"); }));
  EXPECT_EQ(page("document.getElementById('startBtn').title"), "Finish choosing a club first");
  // A wrong PIN is refused in the form and stores nothing.
  eval(R"(
    document.getElementById('manualClubId').value = 'https://tarvik.app/club/0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0/overview';
    document.getElementById('manualPin').value = '123';
    document.getElementById('manualClub').requestSubmit();
    return true;)");
  EXPECT_EQ(page("document.getElementById('manualError').textContent"), "The device PIN is 5 digits.");
  EXPECT_EQ(page(app + ".isClubConfigured()"), false);
  snap("2-manual-club-form");
  eval(R"(
    document.getElementById('manualPin').value = '24680';
    document.getElementById('manualClub').requestSubmit();
    return true;)");
  ASSERT_TRUE(wait_until([&] {
    return page_holds(app + ".isClubConfigured() && " + app + ".clubEditing === null && " +
                      "document.getElementById('manualClub').hidden");
  })) << page(app + ".config").dump();
  EXPECT_EQ(page(app + ".config.clubUUID"), "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
  EXPECT_EQ(page(app + ".config.devicePin"), "24680");

  // The port: the simulated modem is listed; choosing it reads its network.
  ASSERT_TRUE(wait_until([] {
    return page_holds("[...document.getElementById('portSelect').options].some((o) => o.value === 'sim')");
  })) << page("document.getElementById('portSelect').innerHTML");
  EXPECT_EQ(page("document.getElementById('startBtn').title"), "Choose the modem's serial port first");
  eval(R"(
    const select = document.getElementById('portSelect');
    select.value = 'sim';
    select.dispatchEvent(new Event('change'));
    return true;)");
  ASSERT_TRUE(wait_until([&] {
    return page_holds("document.getElementById('modemNetStatus').textContent === 'Connected'");
  })) << page("document.getElementById('modemNetStatus').textContent") << log_text();
  EXPECT_EQ(page(app + ".config.selectedPortPath"), "sim");
  const nlohmann::json network = page(app + ".config.modemNetwork");
  ASSERT_TRUE(network.is_number_integer()) << network;
  EXPECT_EQ(page("document.getElementById('modemNetSelect').value"), std::to_string(network.get<int>()));
  ASSERT_TRUE(wait_until([] { return page_holds("!document.getElementById('startBtn').disabled"); }))
      << page("document.getElementById('startBtn').title");
  EXPECT_EQ(page("document.getElementById('startBtn').title"), "");
  snap("3-ready-to-start");

  // Start: the run controls replace the start button.
  eval("document.getElementById('startBtn').click(); return true;");
  ASSERT_TRUE(wait_until([&] {
    return page_holds(app + ".isRunning && !document.getElementById('runningControls').hidden && " +
                      "document.getElementById('startBtn').hidden");
  })) << log_text();
  EXPECT_EQ(page("document.querySelector('main').classList.contains('inactive')"), false);
  EXPECT_EQ(page("document.getElementById('pauseBtn2').textContent"), "Pause modem");
  snap("4-running");

  // The times the simulated timers already hold are fetched and shown.
  ASSERT_TRUE(wait_until([] { return page_holds("document.getElementById('timesBody').rows.length > 0"); }))
      << log_text();
  EXPECT_EQ(page("document.getElementById('timesEmpty').hidden"), true);
  // A record made now reaches the page too.
  const nlohmann::json before = page(app + ".totalTimes()");
  ASSERT_TRUE(before.is_number_integer()) << before;
  release_simulated_records(1);
  ASSERT_TRUE(wait_until([&] { return page_holds(app + ".totalTimes() > " + before.dump()); })) << log_text();
  // The settings sheet can be put away once running.
  eval("const h = document.getElementById('settingsHandle'); if (!h.hidden) h.click(); return true;");
  snap("5-simulated-time");
}

}  // namespace
}  // namespace pelmar::window_test
