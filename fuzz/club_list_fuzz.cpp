// The club list is the service's CSV: whatever it sends must parse or fail cleanly.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/base/text.hpp"
#include "core/service/clubs.hpp"
#include "core/service/service.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  if (!pelmar::is_valid_utf8(body)) body = pelmar::decode_utf8_lossy(body);
  if (!pelmar::is_valid_utf8(body)) __builtin_trap();
  auto clubs = pelmar::parse_club_list(body);
  if (clubs) {
    for (const auto& c : *clubs)
      if (c.uuid.empty() || c.name.empty()) __builtin_trap();
  }
  (void)pelmar::find_club_id(body);
  return 0;
}
