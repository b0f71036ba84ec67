// Kills a process at random moments while it stores and saves records, then checks that what
// is on disk is always whole and that no timer's saved progress runs ahead of its saved records.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <random>
#include <set>

#include "core/engine/device_table.hpp"
#include "core/engine/record_table.hpp"
#include "core/store/load.hpp"
#include "core/store/store_parse.hpp"
#include "core/store/store_writer.hpp"
#include "core/support/store_test_util.hpp"

namespace pelmar {
namespace {

using testing::read_file;

// The child: load, signal the parent, then store and save records until killed.
[[noreturn]] void store_until_killed(const std::filesystem::path& dir, int ready, uint32_t seed) {
  ManualClock clock;
  auto loaded = load_state(dir, clock);
  if (!loaded) _exit(3);
  EngineData data = std::move(*loaded);
  uint32_t next = 0;
  for (const Device& d : data.devices) next = std::max(next, d.lastRecord.value_or(0));
  char byte = 1;
  if (::write(ready, &byte, 1) != 1) _exit(4);
  std::minstd_rand rng(seed);
  for (;;) {
    uint32_t device = 1 + rng() % 4;
    ++next;
    upsert_device(data, [&] {
      Device* d = find_device(data, device);
      return d ? *d : testing::make_device(device);
    }());
    if (store_record(data, testing::make_record(device, next))) {
      update_device_progress(data, device, next, "9:00:00.0", clock);
    }
    // Sometimes let changes pile up, as the real thread does between wake-ups.
    if (rng() % 3 == 0) continue;
    if (!save_devices_and_records(data).empty()) _exit(5);
  }
}

TEST(Durability, KilledSavesNeverLeaveProgressAheadOfRecords) {
  testing::TempDir dir;
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  int killedWhileSaving = 0;

  for (int run = 0; run < 200; ++run) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      store_until_killed(dir.path(), fds[1], rng());
    }
    ::close(fds[1]);
    char byte = 0;
    bool ready = ::read(fds[0], &byte, 1) == 1;
    ::close(fds[0]);
    if (ready) ::usleep(std::uniform_int_distribution<useconds_t>(0, 4000)(rng));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "run " << run << ": child ended by itself, status " << status;
    ASSERT_TRUE(ready) << "run " << run;
    killedWhileSaving += std::filesystem::exists(dir / "pelmar_records.json.tmp") ||
                         std::filesystem::exists(dir / "pelmar_devices.json.tmp");

    // Every store that exists parses, and every saved progress has its record saved.
    std::set<std::pair<uint32_t, uint32_t>> saved;
    if (std::filesystem::exists(dir / kRecordsFile)) {
      auto records = parse_records(read_file(dir / kRecordsFile));
      ASSERT_TRUE(records.ok()) << "run " << run << ": " << records.error();
      for (const Record& r : *records) saved.emplace(r.deviceNum, r.recordNum);
    }
    if (std::filesystem::exists(dir / kDevicesFile)) {
      auto devices = parse_devices(read_file(dir / kDevicesFile));
      ASSERT_TRUE(devices.ok()) << "run " << run << ": " << devices.error();
      for (const Device& d : *devices) {
        if (!d.lastRecord) continue;
        EXPECT_TRUE(saved.count({d.deviceNum, *d.lastRecord}))
            << "run " << run << ": device " << d.deviceNum << " saved at record " << *d.lastRecord
            << " but that record is not in the saved records";
      }
    }
    ASSERT_TRUE(parse_config(read_file(dir / kConfigFile)).ok()) << "run " << run;
  }
  // Nothing was ever set aside: every start found whole files.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_EQ(entry.path().filename().string().find(".unreadable-"), std::string::npos) << entry.path();
  }
  std::cout << "killed during a write in " << killedWhileSaving << " of 200 runs\n";
}

}  // namespace
}  // namespace pelmar
