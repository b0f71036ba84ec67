// Bytes of any kind written to the simulated modem: commands, polls and clock syncs. Lines of
// the input are framed before they are written (a random CRC would hardly ever match), and the
// last piece goes out raw.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/base/clock.hpp"
#include "core/link/frame.hpp"
#include "core/link/sim.hpp"

namespace {

void write(pelmar::SimState& sim, std::string_view bytes) {
  pelmar::sim_write(sim, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto clock = std::make_shared<pelmar::ManualClock>();
  pelmar::SimState sim(clock);
  std::string_view in(reinterpret_cast<const char*>(data), size);
  for (size_t end = in.find('\n'); end != std::string_view::npos; end = in.find('\n')) {
    write(sim, pelmar::format_frame(in.substr(0, end)));
    in.remove_prefix(end + 1);
  }
  write(sim, in);
  return 0;
}
