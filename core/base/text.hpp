// Text helpers for outside input: lossy UTF-8 decoding, Unicode white space, field splitting,
// numbers and ASCII letter case.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmar {

// The bytes as UTF-8, each invalid sequence (its longest valid-looking prefix, at least one
// byte) replaced by U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

// Whether the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// The first `chars` characters (code points) of valid UTF-8 text (all of it when shorter).
std::string_view utf8_prefix(std::string_view text, size_t chars);

// Each byte as the character with that code (0x00..0xFF), UTF-8 encoded.
std::string latin1_to_utf8(std::string_view bytes);

// Unicode White_Space (tab, LF, VT, FF, CR, space, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_unicode_space(char32_t c);

// Trim Unicode white space from valid UTF-8 text; trimming stops at an invalid byte.
std::string_view trim_ws(std::string_view text);
std::string_view trim_start_ws(std::string_view text);
std::string_view trim_end_ws(std::string_view text);

// Splits at every occurrence of `sep`, keeping empty pieces (always at least one piece).
std::vector<std::string> split_fields(std::string_view text, char sep);

// Splits at runs of Unicode white space; no empty pieces.
std::vector<std::string_view> split_ws(std::string_view text);

// The functions above that return views of their text take no string about to be destroyed:
// its view would outlive it (keep the string in a named variable first).
template <class S> requires std::same_as<S, std::string> std::string_view utf8_prefix(S&&, size_t) = delete;
template <class S> requires std::same_as<S, std::string> std::string_view trim_ws(S&&) = delete;
template <class S> requires std::same_as<S, std::string> std::string_view trim_start_ws(S&&) = delete;
template <class S> requires std::same_as<S, std::string> std::string_view trim_end_ws(S&&) = delete;
template <class S> requires std::same_as<S, std::string> std::vector<std::string_view> split_ws(S&&) = delete;

// Number of characters (code points) of valid UTF-8 text.
size_t utf8_length(std::string_view text);

// The leading integer of a text: leading white space, one optional sign, then digits; none
// without a digit or beyond the signed 64-bit range.
std::optional<int64_t> parse_number(std::string_view text);

// Whether an optional text is there and not empty.
bool nonempty(const std::optional<std::string>& text);

// ASCII letter case and digits, for protocol words, header names and schemes; other bytes
// (UTF-8 included) are left as they are.
char ascii_lower(char c);
std::string ascii_lower(std::string_view text);
bool is_ascii_digit(char c);
// Whether the text is one or more ASCII digits and nothing else.
bool all_ascii_digits(std::string_view s);
// A decimal number with an optional leading "+" and then ASCII digits only, at most `max`.
std::optional<uint64_t> parse_unsigned(std::string_view s, uint64_t max);
// The value of a hex digit (either letter case), -1 for any other character.
int hex_value(char c);
// Whether the texts are equal, or `text` starts with `prefix`, ignoring ASCII letter case.
bool ascii_iequals(std::string_view a, std::string_view b);
bool ascii_istarts_with(std::string_view text, std::string_view prefix);

}  // namespace pelmar
