// Received lines of any content through the engine's message handling. Each input line is sent
// both as it is and framed with a correct CRC, so the handling past the frame check is reached.
// Checks: the duplicate guard holds one key per stored record, and a timer's progress always
// names a record that is stored.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>

#include "core/base/clock.hpp"
#include "core/base/log.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/messages.hpp"
#include "core/link/frame.hpp"

namespace {

using namespace pelmar;

void check(bool ok) {
  if (!ok) std::abort();
}

// A fresh engine per input keeps inputs independent (and every allocation freed, so the leak
// check stays quiet); the lines of one input share it, so sequences are exercised.
std::shared_ptr<Engine> fresh_engine(const std::shared_ptr<ManualClock>& clock) {
  EngineData data;
  data.dataDir = "/dev/null";  // not a directory: every save fails quietly, nothing is written
  return std::make_shared<Engine>(std::move(data), std::make_unique<Logger>(std::nullopt, clock), PortOpener{},
                                  HttpAgent{}, clock);
}

void check_invariants(Engine& e) {
  std::lock_guard lock(e.data_mu);
  check(e.data.keys.size() == e.data.records.size());
  std::unordered_set<uint64_t> stored;
  for (const Record& r : e.data.records) stored.insert(uint64_t{r.deviceNum} << 32 | r.recordNum);
  for (const Device& d : e.data.devices) {
    if (d.lastRecord && *d.lastRecord != 0) check(stored.count(uint64_t{d.deviceNum} << 32 | *d.lastRecord) == 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto clock = std::make_shared<ManualClock>();
  std::shared_ptr<Engine> engine = fresh_engine(clock);
  std::string_view in(reinterpret_cast<const char*>(data), size);
  while (!in.empty()) {
    const size_t end = in.find('\n');
    const std::string_view line = in.substr(0, end);
    handle_message(*engine, line);
    handle_message(*engine, format_frame(line));
    clock->advance(std::chrono::seconds(7));
    if (end == std::string_view::npos) break;
    in.remove_prefix(end + 1);
  }
  check_invariants(*engine);
  return 0;
}
