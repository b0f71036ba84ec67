// Small text helpers for received payloads: Unicode white space trimming on UTF-8 text, ASCII
// lower case, and strict unsigned 32-bit numbers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelmar {

// Byte length of the Unicode White_Space character that starts (ends) `s`, or 0.
size_t leading_space_len(std::string_view s);
size_t trailing_space_len(std::string_view s);

std::string_view trim_start(std::string_view s);
std::string_view trim(std::string_view s);

// Only A to Z change.
std::string ascii_lower(std::string_view s);

// An optional "+" then one or more ASCII digits and nothing else, at most 4294967295.
std::optional<uint32_t> strict_u32(std::string_view s);

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace pelmar
