// Small text helpers shared by the command bodies.
#pragma once

#include <string>
#include <string_view>

namespace pelmar {

// Removes Unicode white space (the White_Space property) at both ends of UTF-8 text.
std::string_view trim_unicode_space(std::string_view text);

// ASCII-only case-insensitive prefix test.
bool starts_with_ascii_nocase(std::string_view text, std::string_view prefix);

}  // namespace pelmar
