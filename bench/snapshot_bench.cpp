// The page's snapshot over a large store: 100 000 stored records, 20 000 of them on the open
// timer. The page asks once a second, so the counters give the cost as a share of that second
// on one core: `pct_of_refresh` for the whole answer (target < 1), `locked_pct_of_refresh` for
// the part that holds the engine's locks (target <= 0.25, a quarter of the whole budget).
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include "app/snapshot.hpp"
#include "core/engine/engine.hpp"

namespace {

using namespace pelmar;

constexpr size_t kRecords = 100'000;
constexpr size_t kOpenDeviceRecords = 20'000;
constexpr uint32_t kOpenDevice = 1;
constexpr int64_t kNowUs = 1'750'000'000'000'000;

std::shared_ptr<Engine> big_engine() {
  EngineData data;
  data.dataDir = "/home/operator/.local/share/app.tarvik.pelmar";
  data.config.selectedPortPath = "/dev/ttyUSB0";
  data.config.clubUUID = "0123abcd-4567-89ab-cdef-0123456789ab";
  data.config.devicePin = "4321";
  for (uint32_t d = 1; d <= 9; ++d) {
    Device dev;
    dev.deviceNum = d;
    dev.deviceID = "PEL-" + std::to_string(1000 + d);
    dev.lastRecord = 1;
    dev.lastTime = "10:00:00.0000";
    data.devices.push_back(dev);
  }
  data.records.reserve(kRecords);
  uint32_t next[10] = {};
  for (size_t i = 0; i < kRecords; ++i) {
    // Every fifth record is the open timer's; the others spread over timers 2 to 9.
    const uint32_t device = (i % 5 == 0) ? kOpenDevice : 2 + static_cast<uint32_t>(i % 8);
    Record r;
    r.deviceNum = device;
    r.recordNum = ++next[device];
    r.chnlNum = (i % 2) ? "1" : "2";
    r.enteredBib = std::to_string(100 + i % 5000);
    r.microseconds = kNowUs - 3'600'000'000 + static_cast<int64_t>((i * 7919) % kRecords) * 1000;
    r.acquired = kNowUs - static_cast<int64_t>(kRecords - i) * 500 - static_cast<int64_t>(i % 3);  // a few ties
    r.recordType = "0";
    r.status = (i % 7 == 0) ? RecordStatus::Local : RecordStatus::Synced;
    if (r.status == RecordStatus::Synced) r.syncTime = r.acquired + 2'000'000;
    data.records.push_back(std::move(r));
  }
  auto clock = std::make_shared<ManualClock>(kNowUs);
  return std::make_shared<Engine>(std::move(data), std::make_unique<Logger>(std::nullopt, clock), nullptr,
                                  HttpAgent{}, clock);
}

Engine& engine() {
  static std::shared_ptr<Engine> e = big_engine();
  return *e;
}

void BM_Snapshot(benchmark::State& state) {
  Engine& e = engine();
  double locked = 0;
  double total = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    Snapshot s = take_snapshot(e, kOpenDevice, "https://tarvik.app");
    const auto t1 = std::chrono::steady_clock::now();
    std::string text = snapshot_to_json(s);
    const auto t2 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(text.data());
    bytes = text.size();
    locked += std::chrono::duration<double>(t1 - t0).count();
    total += std::chrono::duration<double>(t2 - t0).count();
  }
  const double n = static_cast<double>(state.iterations());
  // One refresh a second: the seconds per snapshot are the share of that second, times 100.
  state.counters["pct_of_refresh"] = total / n * 100.0;
  state.counters["locked_pct_of_refresh"] = locked / n * 100.0;
  state.counters["answer_kB"] = static_cast<double>(bytes) / 1000.0;
}
BENCHMARK(BM_Snapshot)->Unit(benchmark::kMillisecond);

// The same without an open timer, as the page asks most of the time.
void BM_SnapshotNoOpenDevice(benchmark::State& state) {
  Engine& e = engine();
  for (auto _ : state) {
    Snapshot s = take_snapshot(e, std::nullopt, "https://tarvik.app");
    std::string text = snapshot_to_json(s);
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_SnapshotNoOpenDevice)->Unit(benchmark::kMillisecond);

}  // namespace
