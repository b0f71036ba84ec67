// Taking in record lines (frame check, progress rules, duplicate guard, store, log line, change
// notice) with 1 000 and with 100 000 records already stored. A record line takes 42.7 ms on the
// 9600-baud wire; handling one must cost less than a thousandth of that, and must not grow with
// the store. Counters: `wire_share` = cost per line / 42.7 ms (target < 0.001); the growth
// benchmark's `growth` = cost per line at 100 000 / cost at 1 000 (target about 1).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/base/clock.hpp"
#include "core/base/log.hpp"
#include "core/engine/change_notice.hpp"
#include "core/engine/device_table.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/messages.hpp"
#include "core/link/frame.hpp"

namespace {

using namespace pelmar;

constexpr double kWireSecondsPerLine = 0.0427;
constexpr uint32_t kBatch = 1000;  // lines handled between two restores of the store

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "pelmar-engine-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// An engine holding `stored` records of four other timers, a log file and a listener, and timer 1
// with its progress at record `kBase`.
class Bench {
 public:
  static constexpr uint32_t kBase = 1000;

  explicit Bench(size_t stored) {
    EngineData data;
    data.dataDir = dir_.path;
    for (size_t i = 0; i < stored; ++i) {
      Record r;
      r.deviceNum = 2 + static_cast<uint32_t>(i % 4);
      r.recordNum = static_cast<uint32_t>(i / 4 + 1);
      r.chnlNum = "1";
      r.recordType = "0";
      r.enteredBib = std::to_string(i % 3000);
      r.microseconds = int64_t{1748736000} * 1'000'000 + static_cast<int64_t>(i) * 137'000;
      r.acquired = r.microseconds + 5'000;
      data.keys.insert(key_of(r));
      data.records.push_back(std::move(r));
    }
    Device one;
    one.deviceNum = 1;
    one.lastRecord = kBase;
    one.lastTime = "8:00:00.0000";
    data.devices.push_back(one);
    for (uint32_t d = 2; d <= 5; ++d) {
      Device other;
      other.deviceNum = d;
      data.devices.push_back(other);
    }
    auto logger = std::make_unique<Logger>(dir_.path / "pelmar.log");
    engine_ = std::make_shared<Engine>(std::move(data), std::move(logger), PortOpener{}, HttpAgent{});
    set_listener(*engine_, std::make_shared<Listener>([](std::optional<LogEntry>) {}));
    for (uint32_t k = 1; k <= kBatch; ++k) {
      const uint32_t r = kBase + k;
      lines_.push_back(format_frame(fmt::format("1\t{}\t1\t1\t1\t0\t{}\t{}:{:02}:{:02}.{:04}", r, 5000 + k,
                                                9 + k / 3600, k / 60 % 60, k % 60, k)));
    }
  }

  void handle_batch() {
    for (const std::string& line : lines_) handle_message(*engine_, line);
  }

  // Takes the batch's records out again and puts timer 1 back at record kBase.
  void restore() {
    std::lock_guard lock(engine_->data_mu);
    EngineData& d = engine_->data;
    while (d.records.size() > 0 && d.records.back().deviceNum == 1) {
      d.keys.erase(key_of(d.records.back()));
      d.records.pop_back();
    }
    Device* one = find_device(d, 1);
    one->lastRecord = kBase;
    one->lastTime = "8:00:00.0000";
  }

  // The poll that asks timer 1 again: its answer starts after record kBase.
  void poll_again() { (void)begin_answer(*engine_, 1); }

  size_t stored() {
    std::lock_guard lock(engine_->data_mu);
    return engine_->data.records.size();
  }

 private:
  TempDir dir_;
  std::shared_ptr<Engine> engine_;
  std::vector<std::string> lines_;
};

double seconds_per_line(Bench& bench, int batches) {
  double total = 0;
  for (int i = 0; i < batches; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    bench.handle_batch();
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    bench.restore();
    bench.poll_again();
  }
  return total / (static_cast<double>(batches) * kBatch);
}

void BM_HandleRecordLine(benchmark::State& state) {
  Bench bench(static_cast<size_t>(state.range(0)));
  const size_t before = bench.stored();
  for (auto _ : state) {
    bench.handle_batch();
    state.PauseTiming();
    if (bench.stored() != before + kBatch) {
      state.SkipWithError("a record line was not stored");
      break;
    }
    bench.restore();
    bench.poll_again();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kBatch);
  state.counters["wire_share"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kBatch * kWireSecondsPerLine,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_HandleRecordLine)->Arg(1'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// Both store sizes in one run, interleaved, so that the ratio is not skewed by the machine's load.
void BM_HandleRecordLineGrowth(benchmark::State& state) {
  Bench small(1'000);
  Bench large(100'000);
  double t_small = 0;
  double t_large = 0;
  int rounds = 0;
  for (auto _ : state) {
    t_small += seconds_per_line(small, 3);
    t_large += seconds_per_line(large, 3);
    ++rounds;
  }
  t_small /= rounds;
  t_large /= rounds;
  state.counters["growth"] = t_large / t_small;
  state.counters["wire_share"] = t_large / kWireSecondsPerLine;
  std::printf("handle_message: %.2f us per record line at 1 000 stored, %.2f us at 100 000; "
              "growth %.2f, share of the wire time %.6f (target below 0.001)\n",
              t_small * 1e6, t_large * 1e6, t_large / t_small, t_large / kWireSecondsPerLine);
}
BENCHMARK(BM_HandleRecordLineGrowth)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
