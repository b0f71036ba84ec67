// Start, stop and the port choice through the dispatcher, against the simulated modem.
#include <gtest/gtest.h>

#include <pty.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app_harness.hpp"
#include "core/engine/settings.hpp"

using namespace pelmar;
using namespace pelmar::testing;
using nlohmann::json;

namespace {

// Tests compare this number before and after a command to see whether the settings file was
// replaced. That relies on a save putting a new file under the name, since writing into the
// existing file would keep its inode. It is 0 when stat fails.
ino_t inode_of(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Counts whole-line matches only; the cast turns the signed count into size_t for comparison with
// other sizes.
size_t count_of(const std::vector<std::string>& v, const std::string& s) {
  return static_cast<size_t>(std::count(v.begin(), v.end(), s));
}

}  // namespace

TEST(StartStop, StartNeedsAPort) {
  SetUpApp t;
  // The whole configuration is compared, so a refused start cannot leave wasRunning set, which
  // would make the next set-up try to resume.
  const Config before = t.config();
  EXPECT_EQ(call_err(t.app, "start"), "Please select a serial port");
  EXPECT_TRUE(settings_equal(t.config(), before));
  EXPECT_EQ(t.snapshot()["running"], false);
}

TEST(StartStop, StartStopAndWasRunning) {
  SetUpApp t;
  call_ok(t.app, "set_port", {{"path", "sim"}, {"manual", false}});
  EXPECT_EQ(call_ok(t.app, "start"), nullptr);
  EXPECT_TRUE(t.config().wasRunning);
  auto snap = t.snapshot();
  EXPECT_EQ(snap["running"], true);
  EXPECT_EQ(snap["port"], "sim");
  EXPECT_TRUE(snap["startedAt"].is_number_integer());

  // A second start changes nothing and logs nothing.
  const auto started = count_of(t.messages(), "Pelmar daemon started");
  EXPECT_EQ(call_ok(t.app, "start"), nullptr);
  EXPECT_EQ(count_of(t.messages(), "Pelmar daemon started"), started);

  // The simulated timer 1 hands over its three stored times.
  ASSERT_TRUE(eventually([&] { return t.snapshot()["totals"]["local"] == 3; }));

  EXPECT_EQ(call_ok(t.app, "stop"), nullptr);
  // Stopping through the command clears the flag that set-up reads to decide on a resume.
  EXPECT_FALSE(t.config().wasRunning);
  snap = t.snapshot();
  EXPECT_EQ(snap["running"], false);
  EXPECT_EQ(snap["startedAt"], nullptr);
  EXPECT_EQ(snap["port"], "sim");  // the port of the last start stays
  EXPECT_TRUE(in_order(t.messages(), {"Pelmar daemon stopped", "System stopped"}));

  // Stopping again answers null and leaves the settings file alone.
  const auto config = t.dataDir() / "pelmar_config.json";
  // Taken after the first stop, because that one changed wasRunning and so had a reason to save;
  // the second has nothing to change.
  const ino_t before = inode_of(config);
  EXPECT_EQ(call_ok(t.app, "stop"), nullptr);
  EXPECT_EQ(inode_of(config), before);
  EXPECT_EQ(t.messages().back(), "System stopped");
}

TEST(SetPort, StoresTheChoiceAndForgetsTheNetwork) {
  SetUpApp t;
  // All three values are set beforehand so that the calls below show which of them each one
  // touches.
  change_settings(t.engine(), [](Config& c) {
    c.selectedPortPath = "/dev/ttyUSB0";
    c.manualPort = "/dev/ttyMANUAL";
    c.modemNetwork = 4;
  });
  const uint64_t revision = t.engine().revision.load();
  // The path is the one already selected, so the stored network, 4, is all this call has to
  // change: choosing the same port again still forgets it.
  EXPECT_EQ(call_ok(t.app, "set_port", {{"path", "/dev/ttyUSB0"}, {"manual", false}}), nullptr);
  Config c = t.config();
  EXPECT_EQ(c.selectedPortPath, std::optional<std::string>("/dev/ttyUSB0"));
  EXPECT_EQ(c.manualPort, std::optional<std::string>("/dev/ttyMANUAL"));  // manual false keeps it
  EXPECT_FALSE(c.modemNetwork);
  EXPECT_EQ(t.messages().back(), "Selected port: /dev/ttyUSB0");
  EXPECT_GT(t.engine().revision.load(), revision);

  // With manual true the path goes into both settings, replacing the manual port that the previous
  // call kept.
  EXPECT_EQ(call_ok(t.app, "set_port", {{"path", "/dev/ttyACM3"}, {"manual", true}}), nullptr);
  c = t.config();
  EXPECT_EQ(c.selectedPortPath, std::optional<std::string>("/dev/ttyACM3"));
  EXPECT_EQ(c.manualPort, std::optional<std::string>("/dev/ttyACM3"));

  // A null path with manual true clears both, and logs nothing.
  const size_t logged = t.messages().size();
  // The null reaches manualPort only because manual is true.
  EXPECT_EQ(call_ok(t.app, "set_port", {{"path", nullptr}, {"manual", true}}), nullptr);
  c = t.config();
  EXPECT_FALSE(c.selectedPortPath);
  EXPECT_FALSE(c.manualPort);
  EXPECT_EQ(t.messages().size(), logged);

  // Choosing the port already chosen rewrites the file only when a network was stored.
  call_ok(t.app, "set_port", {{"path", "sim"}, {"manual", false}});
  const auto config = t.dataDir() / "pelmar_config.json";
  // Read after the first choice of sim, which did change the path from null. The repeat finds the
  // same path and no network, so it has nothing to save.
  const ino_t before = inode_of(config);
  call_ok(t.app, "set_port", {{"path", "sim"}, {"manual", false}});
  EXPECT_EQ(inode_of(config), before);
}

TEST(SetPort, WhileRunningMovesCommunicationToTheNewPort) {
  SetUpApp t;
  call_ok(t.app, "set_port", {{"path", "sim"}, {"manual", false}});
  call_ok(t.app, "start");
  // The first start has already logged "Pelmar daemon started", so only lines from this index on
  // can prove the restart.
  const size_t from = t.messages().size();
  EXPECT_EQ(call_ok(t.app, "set_port", {{"path", "sim-b"}, {"manual", true}}), nullptr);
  const auto all = t.messages();
  const std::vector<std::string> after(all.begin() + static_cast<ptrdiff_t>(from), all.end());
  // The choice is logged before the old port is given up, and the old run has ended before the new
  // port is opened.
  EXPECT_TRUE(in_order(after, {"Selected port: sim-b", "Pelmar daemon stopped", "System stopped",
                               "Port sim-b opened at 9600 baud", "Pelmar daemon started"}))
      << ::testing::PrintToString(after);
  auto snap = t.snapshot();
  EXPECT_EQ(snap["running"], true);
  EXPECT_EQ(snap["port"], "sim-b");
  // The stop inside a port change is not the operator's stop, so the flag survives it.
  EXPECT_TRUE(t.config().wasRunning);
}

TEST(SetPort, NullWhileRunningStopsWithoutRestart) {
  SetUpApp t;
  call_ok(t.app, "set_port", {{"path", "sim"}, {"manual", false}});
  call_ok(t.app, "start");
  const size_t from = t.messages().size();
  EXPECT_EQ(call_ok(t.app, "set_port", {{"path", nullptr}, {"manual", false}}), nullptr);
  const auto all = t.messages();
  const std::vector<std::string> after(all.begin() + static_cast<ptrdiff_t>(from), all.end());
  // Counting over the whole log would find the start made before the port was cleared.
  EXPECT_EQ(count_of(after, "Pelmar daemon started"), 0u);
  EXPECT_TRUE(std::none_of(after.begin(), after.end(), [](const std::string& m) { return m.starts_with("Selected port"); }));
  EXPECT_EQ(t.snapshot()["running"], false);
  EXPECT_TRUE(t.config().wasRunning);  // only the operator's stop clears it
}

TEST(SetPort, FailedRestartAnswersTheOpenErrorAndStaysStopped) {
  // A real serial start on a pseudo-terminal, then a move to a port that does not exist.
  SetUpApp t(false);
  ASSERT_TRUE(t.setupResult) << t.setupResult.error();
  int master = -1, slave = -1;
  char name[256] = {};
  // openpty writes the terminal's path into name. The app opens that path itself, so the slave
  // descriptor can be closed at once, while the master stays open to the end because closing it
  // would hang up the terminal under the running app.
  ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
  ::close(slave);
  call_ok(t.app, "set_port", {{"path", name}, {"manual", true}});
  ASSERT_EQ(call_ok(t.app, "start"), nullptr);
  // A name inside the test's own folder, so nothing on the machine can happen to exist there.
  const auto missing = (t.dir.path() / "no-such-port").string();
  // The command answers with an error although part of it took effect: the new path is stored and
  // the old run is stopped, with no return to the previous port.
  EXPECT_EQ(call_err(t.app, "set_port", {{"path", missing}, {"manual", false}}),
            "Failed to open port: No such file or directory");
  EXPECT_EQ(t.snapshot()["running"], false);
  EXPECT_EQ(t.config().selectedPortPath, std::optional<std::string>(missing));
  EXPECT_TRUE(in_order(t.messages(), {"Selected port: " + missing, "System stopped",
                                      "Failed to open port: No such file or directory"}));
  ::close(master);
}

TEST(ListPorts, SimulationListsTheSimulatedModem) {
  SetUpApp t;
  // The raw answer is compared, so the key order is checked along with the values.
  EXPECT_EQ(*call(t.app, "list_ports"), R"([{"path":"sim","details":["simulated modem"]}])");
}

TEST(ListPorts, RealEnumerationAnswersAList) {
  SetUpApp t(false);
  // Uses call and not call_ok, because a failed enumeration is accepted too, provided its error
  // has a text.
  auto r = call(t.app, "list_ports");
  // A container may have no serial ports at all; the answer is still a list.
  if (r) {
    EXPECT_TRUE(json::parse(*r).is_array());
  } else {
    EXPECT_FALSE(r.error().empty());
  }
}
