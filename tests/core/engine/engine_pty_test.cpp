// The whole engine on a real serial port: a pseudo-terminal whose master side the test plays as
// the modem and one timer.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "core/engine/control.hpp"
#include "core/link/link.hpp"
#include "core/link/serial.hpp"
#include "core/support/engine_harness.hpp"

namespace pelmar {
namespace {

constexpr int64_t kStartUs = int64_t{1748779200} * 1'000'000;  // 2025-06-01 12:00 UTC

// One timer behind a modem on the master side of a pseudo-terminal.
class PtyModem {
 public:
  explicit PtyModem(std::filesystem::path link) : link_(std::move(link)) {}
  ~PtyModem() { unplug(); }

  // A new pseudo-terminal; the link path is pointed at its slave side.
  void plug() {
    int master = -1;
    int slave = -1;
    char name[128];
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    ::close(slave);
    master_ = master;
    const std::filesystem::path tmp = link_.string() + ".new";
    std::filesystem::remove(tmp);
    std::filesystem::create_symlink(name, tmp);
    std::filesystem::rename(tmp, link_);
    buffer_.clear();
  }

  void unplug() {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
  }

  // Reads what the engine wrote and answers every poll; true when it answered.
  bool serve() {
    if (master_ < 0) return false;
    char chunk[256];
    for (;;) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN)) break;
      ssize_t n = ::read(master_, chunk, sizeof chunk);
      if (n <= 0) break;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
    std::string out;
    for (size_t end; (end = buffer_.find("\r\n")) != std::string::npos;) {
      std::string payload = test::payload_of(buffer_.substr(0, end));
      buffer_.erase(0, end + 2);
      polls.push_back(payload);
      unsigned device = 0;
      unsigned from = 0;
      if (std::sscanf(payload.c_str(), "TK %u %u", &device, &from) != 2 || device != 1) continue;
      if (from > records) {
        out += test::frame("AK 1");
        continue;
      }
      for (unsigned r = from; r <= records; ++r) {
        std::string line = test::frame(fmt::format("1\t{}\t1\t1\t1\t0\t{}\t9:00:{:02}.0000", r, 100 + r, r));
        if (damage.count(r) && damage[r]-- > 0) line[line.size() - 3] ^= 0x01;  // a bit flipped in the CRC
        out += line;
      }
    }
    if (out.empty()) return false;
    EXPECT_EQ(::write(master_, out.data(), out.size()), static_cast<ssize_t>(out.size()));
    return true;
  }

  unsigned records = 0;                  // the timer holds records 1..records
  std::map<unsigned, int> damage;        // record → how many of its sendings arrive damaged
  std::vector<std::string> polls;        // payloads the engine sent

 private:
  std::filesystem::path link_;
  int master_ = -1;
  std::string buffer_;
};

TEST(EngineOnPseudoTerminal, LostFrameIsFetchedAgainAndReplugReconnectsWithoutLosingRecords) {
  test::ScopedTz tz("UTC");
  test::DirGuard dir{test::temp_dir()};
  const std::filesystem::path port = dir.path / "modem";
  PtyModem modem(port);
  modem.records = 5;
  modem.damage[3] = 1;
  modem.plug();

  auto clock = std::make_shared<test::StepClock>(kStartUs);
  auto quiet = std::make_shared<test::QuietTracker>();
  EngineData data;
  data.dataDir = dir.path;
  data.config.selectedPortPath = port.string();
  data.config.maxDevices = 1;
  auto engine = test::make_engine(clock, test::tracked_opener(open_serial_port, quiet), std::move(data));
  test::Driver driver{clock, quiet, [&] { return modem.serve(); }};
  auto stored = [&] {
    std::vector<uint32_t> out;
    std::lock_guard lock(engine->data_mu);
    for (const Record& r : engine->data.records) out.push_back(r.recordNum);
    return out;
  };

  ASSERT_TRUE(start_engine(engine).ok());
  // First answer: 1, 2, damaged 3, 4, 5. Second, asked from the first missing number: 3, 4, 5.
  ASSERT_TRUE(driver.run_until([&] { return modem.polls.size() >= 3; }));
  EXPECT_EQ(modem.polls, (std::vector<std::string>{"TK 1 1", "TK 1 3", "TK 1 5"}));
  for (const std::string& line : test::log_lines(*engine)) {
    EXPECT_EQ(line.find("resetting to start"), std::string::npos) << line;
    EXPECT_EQ(line.find("Giving up"), std::string::npos) << line;
  }
  EXPECT_EQ(stored(), (std::vector<uint32_t>{1, 2, 3, 4, 5}));

  // Unplugged; a new modem appears at the same path with one more record on the timer.
  modem.unplug();
  ASSERT_TRUE(test::eventually([&] { return !test::session_link(*engine)->is_open(); }));
  const int64_t lost_at = clock->now_us();
  bool replugged = false;
  driver.modem = [&] {
    if (!replugged && clock->now_us() >= lost_at + 3'000'000) {
      modem.records = 6;
      modem.plug();
      replugged = true;
    }
    return modem.serve();
  };
  ASSERT_TRUE(driver.run_until([&] { return stored().size() == 6; }));
  const std::string path = port.string();
  EXPECT_EQ(test::count_lines(*engine, fmt::format("ERROR Lost the modem on {} (the device was disconnected); "
                                                   "trying to reconnect",
                                                   path)),
            1u);
  EXPECT_EQ(test::count_lines(*engine, fmt::format("SUCCESS Modem reconnected on {}", path)), 1u);
  EXPECT_EQ(stored(), (std::vector<uint32_t>{1, 2, 3, 4, 5, 6}));

  clock->free_run();
  shutdown_engine(*engine);
  std::ifstream in(dir.path / "pelmar_records.json");
  const nlohmann::json records = nlohmann::json::parse(in);
  ASSERT_EQ(records.size(), 6u);
  for (size_t i = 0; i < records.size(); ++i) EXPECT_EQ(records[i]["recordNum"], i + 1);
}

}  // namespace
}  // namespace pelmar
