// Instants as text.
#pragma once

#include <cstdint>
#include <string>

namespace pelmar {

// The instant (milliseconds since the Unix epoch) as RFC 3339 UTC with three fractional digits
// and "Z".
std::string utc_rfc3339_ms(int64_t ms);

}  // namespace pelmar
