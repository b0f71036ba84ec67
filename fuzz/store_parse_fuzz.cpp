// Feeds arbitrary bytes to the three store readers; whatever they accept must write back and
// read again to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/store/store_parse.hpp"
#include "core/store/store_writer.hpp"

using namespace pelmar;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto d = parse_devices(text); d.ok()) {
    auto again = parse_devices(devices_to_json(*d));
    if (!again.ok() || *again != *d) std::abort();
  }
  if (auto r = parse_records(text); r.ok()) {
    auto again = parse_records(records_to_json(*r));
    if (!again.ok() || *again != *r) std::abort();
  }
  if (auto c = parse_config(text); c.ok()) {
    auto again = parse_config(config_to_json(*c));
    if (!again.ok() || *again != *c) std::abort();
  }
  return 0;
}
