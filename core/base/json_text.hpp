// JSON text helpers: UTF-8 checking, the JSON string form, and how deep and large a value is.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace pelmar {

// Length of the well-formed UTF-8 sequence starting at p (1 to 4), or, when the bytes there are
// not well-formed, minus the length of the longest prefix that could have started one (at least
// 1). p < end.
int utf8_sequence(const unsigned char* p, const unsigned char* end);

// Writes `text` as a quoted JSON string into a buffer with room for
// json_string_bound(text.size()) bytes and returns the end of what was written: quotation mark
// and backslash escaped, \b \t \n \f \r, other characters below U+0020 as \u00xx, everything
// else (DEL and non-ASCII included) as itself. Ill-formed UTF-8 is replaced by U+FFFD, one per
// maximal ill-formed subpart, so this never fails.
char* write_json_string(char* out, std::string_view text);
constexpr size_t json_string_bound(size_t size) { return 6 * size + 2; }

// "{strerror} (os error {errno})", the operating system's description of an error.
std::string os_error_text(int err);

// Whether the value nests no deeper than `limit` levels (a scalar is 0, [] or {} is 1). Walks
// the value without recursion, so any depth can be checked.
bool json_depth_within(const nlohmann::json& value, size_t limit);

// Whether JSON text, before it is parsed, nests no deeper than `max_depth` levels and holds no
// more than `max_values` values; the first bound passed answers. One pass, nothing built, only
// what lies outside strings counted: brackets give the depth as json_depth_within counts it,
// and the values are 1 (the root) plus every '[', ',' and ':'. Every other value follows one of
// these, so the count is never less than the values (a key after a comma counts too).
enum class JsonTextBounds { Within, TooDeep, TooManyValues };
JsonTextBounds json_text_bounds(std::string_view text, size_t max_depth, size_t max_values);

}  // namespace pelmar
