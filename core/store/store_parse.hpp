// Reading the three stored files back: strict JSON, every type and range checked here (the
// general JSON library accepts a byte order mark, keeps the last of duplicate keys and wraps
// or truncates numbers, none of which a store may do).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"
#include "core/base/types.hpp"

namespace pelmar {

// Each returns the parsed content, or a description of the first fault with its line and
// column (and the key concerned, where there is one).
Result<std::vector<Device>> parse_devices(std::string_view text);
Result<std::vector<Record>> parse_records(std::string_view text);
Result<Config> parse_config(std::string_view text);

}  // namespace pelmar
