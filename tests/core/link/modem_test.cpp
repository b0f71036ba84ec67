// AT command mode over a scripted modem; time runs on a settling clock, so no test waits for
// the guard time or a reply time-out.
#include "core/link/modem.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>

#include "core/link/link.hpp"
#include "core/support/link_fakes.hpp"

namespace pelmar {
namespace {

using testing::ScriptedPort;
using testing::SettlingClock;

constexpr int64_t kStart = 1'750'000'000'000'000;

class ModemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_link(port_->opener(), "/dev/ttyUSB0", nullptr);
    ASSERT_TRUE(opened.ok());
    link_ = *opened;
  }
  void TearDown() override {
    if (link_) close_link(*link_);
  }
  // Answers each command from the table at once; commands not in it get no answer.
  void answer(std::map<std::string, std::string> replies) {
    port_->respond([this, replies = std::move(replies)](ScriptedPort& port, const std::string& command) {
      sent_at_.emplace(command, clock_.now_us());
      if (auto it = replies.find(command); it != replies.end()) port.push(it->second);
    });
  }
  int64_t elapsed_ms() const { return (clock_.now_us() - kStart) / 1000; }

  std::shared_ptr<ScriptedPort> port_ = ScriptedPort::make();
  SettlingClock clock_{port_, kStart};
  std::shared_ptr<Link> link_;
  std::multimap<std::string, int64_t> sent_at_;
};

const std::map<std::string, std::string> kHappyModem = {
    {"+++", "OK\r"},       {"ATHP\r", "7\r"},     {"ATCN\r", "OK\r"},   {"ATRE\r", "OK\r"},
    {"ATDT 1\r", "OK\r"},  {"ATMK 1\r", "OK\r"},  {"ATWR\r", "OK\r"},   {"ATDT\r", "1\r"},
    {"ATMK\r", "1\r"},
};

TEST_F(ModemTest, QueryReadsTheNetworkAsHexadecimal) {
  struct Case {
    std::string reply;
    std::optional<uint32_t> value;
    std::string error;
  } cases[] = {
      {"7\r", 7, ""},
      {"1F\r", 31, ""},
      {"+1f\r", 31, ""},
      {"7   \r", 7, ""},
      {"12 OK\r", 18, ""},  // leading hex digits
      {"FFFFFFFF\r", 0xFFFFFFFFu, ""},
      {"xyz\r", std::nullopt, "unexpected reply \"xyz\""},
      {"123456789\r", std::nullopt, "unexpected reply \"123456789\""},  // beyond 32 bits
  };
  for (const auto& c : cases) {
    auto replies = kHappyModem;
    replies["ATHP\r"] = c.reply;
    answer(replies);
    const size_t before = port_->written().size();
    auto got = query_network(*link_, clock_);
    if (c.value) {
      ASSERT_TRUE(got.ok()) << c.reply << ": " << got.error();
      EXPECT_EQ(*got, *c.value) << c.reply;
    } else {
      ASSERT_FALSE(got.ok()) << c.reply;
      EXPECT_EQ(got.error(), c.error);
    }
    EXPECT_EQ(port_->written().substr(before), "+++ATHP\rATCN\r") << c.reply;
    EXPECT_FALSE(link_->in_command_mode());
  }
}

TEST_F(ModemTest, GuardTimePrecedesThePlusesAndTheFlagCoversTheExchange) {
  bool flag_seen_on_every_write = true;
  auto replies = kHappyModem;
  port_->respond([&](ScriptedPort& port, const std::string& command) {
    sent_at_.emplace(command, clock_.now_us());
    flag_seen_on_every_write = flag_seen_on_every_write && link_->in_command_mode();
    if (auto it = replies.find(command); it != replies.end()) port.push(it->second);
  });
  ASSERT_EQ(query_network(*link_, clock_).value(), 7u);
  EXPECT_GE(sent_at_.find("+++")->second - kStart, 2'500'000);
  EXPECT_TRUE(flag_seen_on_every_write);
  EXPECT_FALSE(link_->in_command_mode());
  EXPECT_LT(elapsed_ms(), 2500 + 3 * 100);  // the replies came at once
}

TEST_F(ModemTest, FailingToEnterCommandModeSendsNothingMore) {
  struct Case {
    std::optional<std::string> reply;
    std::string error;
  } cases[] = {
      {"ERROR\r", "the modem didn't enter command mode (replied \"ERROR\")"},
      {"ok\r", "the modem didn't enter command mode (replied \"ok\")"},  // case counts here
      {std::nullopt, "no reply from the modem to +++"},
  };
  for (const auto& c : cases) {
    for (bool programming : {false, true}) {
      auto replies = kHappyModem;
      if (c.reply) {
        replies["+++"] = *c.reply;
      } else {
        replies.erase("+++");
      }
      answer(replies);
      const size_t before = port_->written().size();
      const int64_t started = clock_.now_us();
      std::string error = programming ? set_network(*link_, 3, clock_).error() : query_network(*link_, clock_).error();
      EXPECT_EQ(error, c.error);
      EXPECT_EQ(port_->written().substr(before), "+++") << c.error;
      EXPECT_FALSE(link_->in_command_mode());
      if (!c.reply) {
        EXPECT_GE(clock_.now_us() - started, 2'500'000 + 3'000'000);
      }
    }
  }
}

TEST_F(ModemTest, NoReplyToTheQueryStillLeavesCommandMode) {
  auto replies = kHappyModem;
  replies.erase("ATHP\r");
  answer(replies);
  auto got = query_network(*link_, clock_);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "no reply from the modem to ATHP");
  EXPECT_EQ(port_->written(), "+++ATHP\rATCN\r");
  EXPECT_FALSE(link_->in_command_mode());
}

TEST_F(ModemTest, RepliesAreTakenOnlyOnceTerminatedAndFramesAreSkipped) {
  port_->respond([this](ScriptedPort& port, const std::string& command) {
    if (command == "ATHP\r") {
      port.push("{TK 1 1}c12b\r\n  \r");  // a timer frame and an empty line come first
      port.push("1");
      port.push_at(clock_.now_us() + 500'000, "F\r");
    }
  });
  link_->command_mode_flag().store(true);  // as the exchange that sends the command sets it
  const int64_t started = clock_.now_us();
  auto got = modem_command(*link_, "ATHP\r", kModemCommandTimeout, clock_);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(*got, "1F");
  EXPECT_GE(clock_.now_us() - started, 500'000);
  EXPECT_LT(clock_.now_us() - started, 600'000);
}

TEST_F(ModemTest, FindReplyCases) {
  struct Case {
    std::string buffer;
    std::optional<std::string> reply;
  } cases[] = {
      {"", std::nullopt},
      {"OK", std::nullopt},  // not yet terminated
      {"OK\r", "OK"},
      {"\n\r OK \n", "OK"},
      {"{TK 1 1}c12b\r\nOK\r", "OK"},
      {"{TK 1 1}c12b\r\n", std::nullopt},
      {"A\rB\r", "A"},
      {"\xC2\x85OK\xC2\xA0\r", "OK"},  // bytes 0x85 and 0xA0 as the reader stores them
  };
  for (const auto& c : cases) EXPECT_EQ(find_modem_reply(c.buffer), c.reply) << c.buffer;
}

TEST_F(ModemTest, BusyModemRefusesASecondExchange) {
  answer(kHappyModem);
  link_->command_mode_flag().store(true);
  EXPECT_EQ(query_network(*link_, clock_).error(), "the modem is already busy");
  EXPECT_EQ(set_network(*link_, 3, clock_).error(), "the modem is already busy");
  EXPECT_TRUE(link_->in_command_mode());  // left as the other exchange set it
  EXPECT_EQ(port_->written(), "");
}

TEST_F(ModemTest, ClosedPortEndsTheExchange) {
  close_link(*link_);
  EXPECT_EQ(query_network(*link_, clock_).error(), "the port is closed");
  EXPECT_FALSE(link_->in_command_mode());
  EXPECT_EQ(set_network(*link_, 3, clock_).error(), "the port is closed");
  EXPECT_FALSE(link_->in_command_mode());
}

// A manual clock that lets the reader catch up before each sleep (as SettlingClock does) and
// runs a hook after it, on the sleeping thread.
class HookedSleepClock final : public ManualClock {
 public:
  HookedSleepClock(std::shared_ptr<ScriptedPort> port, int64_t start_us) : ManualClock(start_us), port_(std::move(port)) {}
  void sleep_for(std::chrono::milliseconds d) override {
    port_->wait_idle();
    ManualClock::sleep_for(d);
    if (hook) hook();
  }
  std::function<void()> hook;

 private:
  std::shared_ptr<ScriptedPort> port_;
};

// Closing the link (a stop, the app closing) ends an exchange at its next look, not after the
// rest of its guard time or reply time-out.
TEST_F(ModemTest, ClosingTheLinkEndsARunningExchangeAtOnce) {
  struct Case {
    const char* name;
    bool programming;
    std::string silent;   // the command the modem leaves unanswered ("" for none)
    std::string after;    // close once this was written ("" for: during the guard time)
    std::string written;  // everything the exchange wrote
  } cases[] = {
      {"during the guard time", false, "", "", ""},
      {"waiting for the reply to +++", false, "+++", "+++", "+++"},
      {"waiting for a programming step", true, "ATWR\r", "ATWR\r", "+++ATRE\rATDT 1\rATMK 1\rATHP 3\rATWR\r"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto port = ScriptedPort::make();
    HookedSleepClock clock(port, kStart);
    auto opened = open_link(port->opener(), "/dev/ttyUSB0", nullptr);
    ASSERT_TRUE(opened.ok());
    std::shared_ptr<Link> link = *opened;
    auto replies = kHappyModem;
    replies["ATHP 3\r"] = "OK\r";
    replies["ATHP\r"] = "3\r";
    if (!c.silent.empty()) replies.erase(c.silent);
    std::optional<int64_t> written_at;
    port->respond([&](ScriptedPort& p, const std::string& command) {
      if (command == c.after) written_at = clock.monotonic_us();
      if (auto it = replies.find(command); it != replies.end()) p.push(it->second);
    });
    std::optional<int64_t> closed_at;
    clock.hook = [&] {
      const bool due = c.after.empty() ? clock.monotonic_us() - kStart >= 1'000'000
                                       : written_at && clock.monotonic_us() - *written_at >= 500'000;
      if (!closed_at && due) {
        closed_at = clock.monotonic_us();
        close_link(*link);
      }
    };
    const std::string error =
        c.programming ? set_network(*link, 3, clock).error() : query_network(*link, clock).error();
    EXPECT_EQ(error, "the port is closed");
    ASSERT_TRUE(closed_at);
    EXPECT_LE(clock.monotonic_us() - *closed_at, kModemReplyPoll.count() * 1000);
    EXPECT_EQ(port->written(), c.written);
    EXPECT_FALSE(link->in_command_mode());
  }
}

// A reply that comes while the exchange sleeps is taken at the look after that sleep, even when
// the sleep carried time past the deadline; a look past the deadline that finds nothing ends it.
TEST_F(ModemTest, AReplyThatCameDuringTheLastSleepIsTaken) {
  struct Case {
    const char* name;
    int64_t timeout_ms;
    int64_t lands_ms;  // the reply comes during the sleep that ends here (after the write)
    std::string result;
    int64_t ends_ms;   // when the exchange ends
  } cases[] = {
      {"during the sleep that ends at the deadline", 3000, 3000, "OK", 3000},
      {"during the sleep in which the deadline passes", 2990, 3000, "OK", 3000},
      {"during the sleep before the deadline", 3000, 2980, "OK", 2980},
      {"after a look past the deadline found nothing", 3000, 3020, "no reply from the modem to +++", 3000},
  };
  link_->command_mode_flag().store(true);  // as the exchange that sends the command sets it
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HookedSleepClock clock(port_, kStart);
    bool landed = false;
    clock.hook = [&] {
      if (landed || clock.monotonic_us() - kStart < c.lands_ms * 1000) return;
      landed = true;
      port_->push("OK\r");
      port_->wait_idle();  // the reader has put it in the reply buffer
    };
    auto got = modem_command(*link_, "+++", std::chrono::milliseconds(c.timeout_ms), clock);
    EXPECT_EQ(got ? *got : got.error(), c.result);
    EXPECT_EQ(clock.monotonic_us() - kStart, c.ends_ms * 1000);
  }
}

TEST_F(ModemTest, ProgrammingSendsTheWholeSequence) {
  auto replies = kHappyModem;
  replies["ATRE\r"] = "ok\r";  // case does not count in programming replies
  replies["ATHP 3\r"] = "OK\r";
  replies["ATHP\r"] = "3\r";
  answer(replies);
  auto done = set_network(*link_, 3, clock_);
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(port_->writes(), (std::vector<std::string>{"+++", "ATRE\r", "ATDT 1\r", "ATMK 1\r", "ATHP 3\r", "ATWR\r",
                                                        "ATDT\r", "ATMK\r", "ATHP\r", "ATCN\r"}));
  EXPECT_FALSE(link_->in_command_mode());
}

TEST_F(ModemTest, ProgrammingStopsAtTheFirstFailingStepAndLeavesCommandMode) {
  struct Case {
    uint32_t network;
    std::string command;
    std::optional<std::string> reply;
    std::string error;
    std::string written;
  } cases[] = {
      {3, "ATWR\r", "ERROR\r", "ATWR replied \"ERROR\", expected \"OK\"",
       "+++ATRE\rATDT 1\rATMK 1\rATHP 3\rATWR\rATCN\r"},
      {3, "ATDT\r", "0\r", "ATDT replied \"0\", expected \"1\"",
       "+++ATRE\rATDT 1\rATMK 1\rATHP 3\rATWR\rATDT\rATCN\r"},
      {3, "ATRE\r", std::nullopt, "no reply from the modem to ATRE", "+++ATRE\rATCN\r"},
      // The number goes out in decimal but comes back in hexadecimal.
      {10, "ATHP\r", "A\r", "ATHP replied \"A\", expected \"10\"",
       "+++ATRE\rATDT 1\rATMK 1\rATHP 10\rATWR\rATDT\rATMK\rATHP\rATCN\r"},
  };
  for (const auto& c : cases) {
    auto replies = kHappyModem;
    replies[fmt::format("ATHP {}\r", c.network)] = "OK\r";
    replies["ATHP\r"] = std::to_string(c.network) + "\r";
    if (c.reply) {
      replies[c.command] = *c.reply;
    } else {
      replies.erase(c.command);
    }
    answer(replies);
    const size_t before = port_->written().size();
    auto done = set_network(*link_, c.network, clock_);
    ASSERT_FALSE(done.ok()) << c.error;
    EXPECT_EQ(done.error(), c.error);
    EXPECT_EQ(port_->written().substr(before), c.written);
    EXPECT_FALSE(link_->in_command_mode());
  }
}

}  // namespace
}  // namespace pelmar
