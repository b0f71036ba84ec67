// Reading and programming the modem's network through the dispatcher, on the simulated modem.
// The engine's clock is paced: the modem's guard time passes at once, and a hook on that sleep
// lets a test act while an exchange holds the modem.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <iterator>

#include "app/dispatcher.hpp"
#include "app/snapshot.hpp"
#include "app_harness.hpp"
#include "core/engine/control.hpp"
#include "core/engine/settings.hpp"
#include "core/link/modem.hpp"
#include "core/link/sim.hpp"

using namespace pelmar;
using namespace pelmar::testing;
using nlohmann::json;

namespace {

// Runs `during` once, on the exchange's thread, while the modem waits out its guard time (its
// first step).
void during_guard_time(SetUpApp& t, std::function<void()> during) {
  auto once = std::make_shared<std::once_flag>();
  t.clock->on_sleep([once, during = std::move(during)](std::chrono::milliseconds d) {
    if (d == kModemReplyPoll) std::call_once(*once, during);
  });
}

uint32_t sim_network(SetUpApp& t) {
  std::lock_guard lock(t.state()->simulator->mu);
  return t.state()->simulator->network;
}

// Dispatches without waiting; the future holds the answer.
std::future<Result<std::string>> dispatch_async(const std::shared_ptr<App>& app, const std::string& name,
                                                json args = json::object()) {
  auto promise = std::make_shared<std::promise<Result<std::string>>>();
  auto future = promise->get_future();
  dispatch_command(app, name, args, [promise](Result<std::string> r) { promise->set_value(std::move(r)); });
  return future;
}

}  // namespace

TEST(ModemCommands, ReadWhileStoppedWithoutAPort) {
  SetUpApp t;
  change_settings(t.engine(), [](Config& c) { c.modemNetwork = 4; });
  EXPECT_EQ(call_err(t.app, "read_modem_network"), "Choose the modem's serial port first");
  EXPECT_EQ(t.messages().back(), "Couldn't read the modem: Choose the modem's serial port first");
  EXPECT_EQ(t.engine().log().entries().back().level, LogLevel::Error);
  EXPECT_FALSE(t.config().modemNetwork);
}

TEST(ModemCommands, ProgramWhileStoppedWithoutAPort) {
  SetUpApp t;
  change_settings(t.engine(), [](Config& c) { c.modemNetwork = 4; });
  EXPECT_EQ(call_err(t.app, "program_modem_network", {{"network", 2}}), "Choose the modem's serial port first");
  const auto m = t.messages();
  ASSERT_GE(m.size(), 2u);
  EXPECT_EQ(m[m.size() - 2], "Programming the modem to network 2");
  EXPECT_EQ(m.back(), "Reprogramming the modem failed: Choose the modem's serial port first");
  EXPECT_EQ(t.config().modemNetwork, std::optional<uint32_t>(4));
}

TEST(ModemCommands, ReadWhileStoppedOpensThePortForTheExchange) {
  SetUpApp t;
  call_ok(t.app, "set_port", {{"path", "sim"}, {"manual", false}});
  Snapshot during;
  const uint64_t before = t.engine().revision.load();
  during_guard_time(t, [&] { during = take_snapshot(t.engine(), std::nullopt, "https://x"); });
  EXPECT_EQ(call_ok(t.app, "read_modem_network"), 7);
  EXPECT_TRUE(during.probing);
  EXPECT_FALSE(during.modemBusy);
  EXPECT_GT(during.revision, before);  // a change notice when the exchange began
  auto after = t.snapshot();
  EXPECT_EQ(after["probing"], false);
  EXPECT_EQ(after["config"]["modemNetwork"], 7);
  EXPECT_EQ(t.messages().back(), "Modem network is 7");
  EXPECT_EQ(after["running"], false);
}

TEST(ModemCommands, ProgramThenReadBack) {
  SetUpApp t;
  call_ok(t.app, "set_port", {{"path", "sim"}, {"manual", false}});
  EXPECT_EQ(call_ok(t.app, "program_modem_network", {{"network", 3}}), nullptr);
  EXPECT_TRUE(in_order(t.messages(), {"Programming the modem to network 3", "Modem programmed to network 3"}));
  EXPECT_EQ(t.config().modemNetwork, std::optional<uint32_t>(3));
  EXPECT_EQ(sim_network(t), 3u);
  EXPECT_EQ(call_ok(t.app, "read_modem_network"), 3);
}

TEST(ModemCommands, ProgramRefusesNetworksAboveNineBeforeTouchingTheModem) {
  SetUpApp t;
  call_ok(t.app, "set_port", {{"path", "sim"}, {"manual", false}});
  change_settings(t.engine(), [](Config& c) { c.modemNetwork = 7; });
  const size_t logged = t.messages().size();
  for (uint32_t n : {10u, 255u, 4294967295u}) {
    EXPECT_EQ(call_err(t.app, "program_modem_network", {{"network", n}}),
              "The modem network must be a number from 0 to 9");
  }
  EXPECT_EQ(t.messages().size(), logged);
  EXPECT_EQ(sim_network(t), 7u);
  EXPECT_EQ(t.config().modemNetwork, std::optional<uint32_t>(7));
  EXPECT_EQ(call_ok(t.app, "program_modem_network", {{"network", 9}}), nullptr);
  EXPECT_EQ(sim_network(t), 9u);
}

TEST(ModemCommands, SecondExchangeWhileStoppedIsBusy) {
  SetUpApp t;
  call_ok(t.app, "set_port", {{"path", "sim"}, {"manual", false}});
  std::string second;
  std::optional<uint32_t> networkBetween = 99;
  during_guard_time(t, [&] {
    auto r = dispatch_async(t.app, "read_modem_network");
    auto answer = r.get();
    second = answer ? *answer : answer.error();
    networkBetween = t.config().modemNetwork;
  });
  EXPECT_EQ(call_ok(t.app, "read_modem_network"), 7);
  EXPECT_EQ(second, "the modem is already busy");
  EXPECT_FALSE(networkBetween);  // the failed read forgot the network
  EXPECT_EQ(t.config().modemNetwork, std::optional<uint32_t>(7));
  EXPECT_TRUE(in_order(t.messages(), {"Couldn't read the modem: the modem is already busy", "Modem network is 7"}));
}

TEST(ModemCommands, StartWaitsForAStoppedExchange) {
  SetUpApp t;
  call_ok(t.app, "set_port", {{"path", "sim"}, {"manual", false}});
  std::future<Result<std::string>> start;
  during_guard_time(t, [&] {
    start = dispatch_async(t.app, "start");
    // The start cannot finish while the exchange holds the port.
    EXPECT_EQ(start.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  });
  EXPECT_EQ(call_ok(t.app, "read_modem_network"), 7);
  ASSERT_TRUE(start.valid());
  ASSERT_EQ(start.wait_for(kWaitCap), std::future_status::ready);
  auto r = start.get();
  EXPECT_TRUE(r) << r.error();
  // The exchange logs its answer after it has released the port, so the start may open the port
  // before or after that line; that it waited is shown above.
  EXPECT_TRUE(in_order(t.messages(), {"Modem network is 7"}));
  EXPECT_TRUE(in_order(t.messages(), {"Port sim opened at 9600 baud", "Pelmar daemon started"}));
}

TEST(ModemCommands, ReadWhileRunningUsesTheRunningLink) {
  SetUpApp t;
  call_ok(t.app, "set_port", {{"path", "sim"}, {"manual", false}});
  call_ok(t.app, "start");
  Snapshot during;
  during_guard_time(t, [&] { during = take_snapshot(t.engine(), std::nullopt, "https://x"); });
  EXPECT_EQ(call_ok(t.app, "read_modem_network"), 7);
  EXPECT_TRUE(during.modemBusy);
  EXPECT_FALSE(during.probing);
  auto after = t.snapshot();
  EXPECT_EQ(after["running"], true);
  EXPECT_EQ(after["modemBusy"], false);
  EXPECT_EQ(after["config"]["modemNetwork"], 7);
  // Polling goes on: timer 1's times arrive.
  EXPECT_TRUE(eventually([&] { return t.snapshot()["totals"]["local"] == 3; }));
}

TEST(ModemCommands, AnExchangeThatEndsAbnormallyStillFreesThePort) {
  SetUpApp t;
  call_ok(t.app, "set_port", {{"path", "sim"}, {"manual", false}});
  auto thrown = std::make_shared<std::atomic<bool>>(false);
  t.clock->on_sleep([thrown](std::chrono::milliseconds d) {
    if (d == kModemReplyPoll && !thrown->exchange(true)) throw std::runtime_error("out of memory");
  });
  EXPECT_EQ(call_err(t.app, "read_modem_network"), "blocking task panicked");
  ASSERT_TRUE(thrown->load());
  // The exchange's link is closed and its slot empty: a start is not kept waiting for it.
  ASSERT_EQ(t.snapshot()["probing"], false);
  EXPECT_EQ(call_ok(t.app, "start"), nullptr);
  EXPECT_EQ(t.snapshot()["running"], true);
  EXPECT_EQ(call_ok(t.app, "read_modem_network"), 7);
}

// The app closes while a read waits out its guard time: the read ends with the closed port,
// later exchanges are refused before any port is opened, and none of them rewrites the
// settings after the final save.
TEST(ModemCommands, TeardownEndsAnExchangeAndRefusesLaterOnesWithoutTouchingTheSettings) {
  SetUpApp t;
  call_ok(t.app, "set_port", {{"path", "sim"}, {"manual", false}});
  change_settings(t.engine(), [](Config& c) { c.modemNetwork = 4; });
  auto file_text = [&] {
    std::ifstream in(t.dataDir() / "pelmar_config.json");
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string before = file_text();
  during_guard_time(t, [&] { shutdown_engine(t.engine()); });
  EXPECT_EQ(call_err(t.app, "read_modem_network"), "the port is closed");
  EXPECT_EQ(call_err(t.app, "read_modem_network"), "the app is closing");
  EXPECT_EQ(call_err(t.app, "program_modem_network", {{"network", 2}}), "the app is closing");
  EXPECT_EQ(t.config().modemNetwork, std::optional<uint32_t>(4));
  EXPECT_EQ(file_text(), before);
  EXPECT_EQ(t.snapshot()["probing"], false);
  EXPECT_EQ(t.messages().back(), "Reprogramming the modem failed: the app is closing");
}
