// Saving and loading a 100 000-record store, each beside a baseline measured in the same run:
// saving against writing and fsyncing the same bytes, loading against a plain nlohmann parse of
// the same file. The counter `x_baseline` is the ratio (targets: save <= 2, load <= 1.5).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "core/engine/device_table.hpp"
#include "core/engine/record_table.hpp"
#include "core/store/load.hpp"
#include "core/store/store_writer.hpp"

namespace {

using namespace pelmar;

constexpr size_t kRecords = 100'000;

// The files go where the program's data would: on a disk, not in memory. By default beside the
// benchmark binary (PELMAR_BENCH_DIR overrides), since /tmp may be a memory file system where
// fsync costs nothing.
struct BenchDir {
  std::filesystem::path path;
  // mkdtemp replaces the six X characters inside the string's own buffer, so `pattern` has to be a
  // mutable string and `path` is taken from it only after the call. Without a directory there is
  // nothing to measure, hence the abort.
  BenchDir() {
    std::filesystem::path base;
    if (const char* env = std::getenv("PELMAR_BENCH_DIR")) {
      base = env;
    } else {
      std::error_code ec;
      base = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
      // A failed link read, or a link without a parent directory, falls back to the system's
      // temporary directory.
      if (ec || base.empty()) base = std::filesystem::temp_directory_path();
    }
    std::string pattern = (base / "pelmar-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path = pattern;
  }
  ~BenchDir() {
    std::error_code ec;
    // The overload with an error code does not throw on a failed removal, which in a destructor
    // would end the process.
    std::filesystem::remove_all(path, ec);
  }
};

// Created on the first call and removed at normal exit, so the benchmarks share one directory and
// find each other's files in it.
BenchDir& bench_dir() {
  static BenchDir dir;
  return dir;
}

// A day at a big event: four timers, bibs of one to four digits, most records uploaded.
EngineData& store_data() {
  // Built once, on the first call, and then shared by the save and load benchmarks.
  static EngineData data = [] {
    EngineData d;
    d.dataDir = bench_dir().path;
    for (uint32_t i = 0; i < kRecords; ++i) {
      Record r;
      r.deviceNum = 1 + i % 4;
      // Each timer numbers its own records from 1: i = 0 to 3 give record 1 of timers 1 to 4, i =
      // 4 gives record 2 of timer 1.
      r.recordNum = i / 4 + 1;
      r.chnlNum = std::to_string(1 + i % 2);
      // The multiplier scatters the bibs over 1 to 4000 instead of counting up: i = 1 gives 3920,
      // i = 2 gives 3839.
      r.enteredBib = std::to_string(1 + (i * 7919) % 4000);
      // Widened before multiplying: the last product, about 12.3 billion, would not fit in 32
      // bits.
      r.microseconds = 1'750'000'000'000'000 + int64_t{i} * 123'457;
      r.acquired = r.microseconds + 2'000'000;
      r.recordType = "0";
      // Four of five records are synced; the others keep the default status and sync time.
      if (i % 5 != 0) {
        r.status = RecordStatus::Synced;
        r.syncTime = r.acquired + 900'000;
      }
      store_record(d, std::move(r));
    }
    for (uint32_t n = 1; n <= 4; ++n) {
      Device dev;
      dev.deviceNum = n;
      // 25 000, the highest record number the loop above gives each timer.
      dev.lastRecord = kRecords / 4;
      dev.lastTime = "17:45:01.2345";
      dev.lastDay = "2025-06-15T17:45:03.000Z";
      upsert_device(d, dev);
    }
    return d;
  }();
  return data;
}

const std::string& records_bytes() {
  static const std::string bytes = records_to_json(store_data().records);
  return bytes;
}

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Filled by the two baseline benchmarks and read by the ones registered after them, so
// registration order matters. They stay 0 if a filter leaves the baseline out.
double g_save_baseline_ns = 0;
double g_load_baseline_ns = 0;

// Returns the mean wall time of one pass in nanoseconds, which the caller needs as a plain number
// to form the ratio; 0 if no pass ran.
template <class Body>
double timed_loop(benchmark::State& state, Body body) {
  auto start = std::chrono::steady_clock::now();
  int64_t n = 0;
  for (auto _ : state) {
    body();
    ++n;
  }
  auto ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  return n > 0 ? ns / static_cast<double>(n) : 0;
}

void report(benchmark::State& state, double ns, double baseline_ns) {
  // Without a measured baseline the counter is left out rather than dividing by zero.
  if (baseline_ns > 0) state.counters["x_baseline"] = ns / baseline_ns;
}

void BM_RecordsSaveBaseline_WriteAndFsync(benchmark::State& state) {
  const std::string& bytes = records_bytes();
  auto path = bench_dir().path / "baseline.json";
  g_save_baseline_ns = timed_loop(state, [&] {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    size_t off = 0;
    // write may accept only part of the buffer, so the loop goes on from `off` until every byte is
    // handed over.
    while (off < bytes.size()) {
      ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
      if (n <= 0) std::abort();
      off += static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0) std::abort();
    ::close(fd);
  });
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_RecordsSaveBaseline_WriteAndFsync)->Unit(benchmark::kMillisecond);

void BM_RecordsSave(benchmark::State& state) {
  EngineData& data = store_data();
  double ns = timed_loop(state, [&] {
    // Set again before each save, so that every pass asks for the records to be written.
    data.recordsDirty = true;
    if (!save_devices_and_records(data).empty()) std::abort();
  });
  // This is reached after the timed loop, so serialising the store for its size does not count
  // towards `ns`.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(records_bytes().size()));
  report(state, ns, g_save_baseline_ns);
}
BENCHMARK(BM_RecordsSave)->Unit(benchmark::kMillisecond);

// Writes the store afresh, so either load benchmark can run alone under a filter.
void prepare_load_dir() {
  EngineData& data = store_data();
  data.recordsDirty = true;
  data.devicesDirty = true;
  if (!save_devices_and_records(data).empty()) std::abort();
}

void BM_RecordsLoadBaseline_NlohmannParse(benchmark::State& state) {
  prepare_load_dir();
  auto path = bench_dir().path / kRecordsFile;
  g_load_baseline_ns = timed_loop(state, [&] {
    // Reading the file is part of the timed pass, as the load it is compared with also starts from
    // disk.
    auto json = nlohmann::json::parse(read_all(path));
    benchmark::DoNotOptimize(json);
  });
}
BENCHMARK(BM_RecordsLoadBaseline_NlohmannParse)->Unit(benchmark::kMillisecond);

void BM_RecordsLoad(benchmark::State& state) {
  prepare_load_dir();
  double ns = timed_loop(state, [&] {
    auto loaded = load_state(bench_dir().path);
    // A load that loses records or queues errors aborts, so it cannot pass for a fast one.
    if (!loaded || loaded->records.size() != kRecords || !loaded->queuedErrors.empty()) std::abort();
    benchmark::DoNotOptimize(loaded);
  });
  report(state, ns, g_load_baseline_ns);
}
BENCHMARK(BM_RecordsLoad)->Unit(benchmark::kMillisecond);

}  // namespace
