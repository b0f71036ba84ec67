// Compact JSON text written straight into a buffer: the snapshot, the log entries and the
// answers are made this way. Texts go through the stores' JSON string writer, which replaces
// every invalid UTF-8 sequence by U+FFFD, so the output is always valid JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/json_text.hpp"

namespace pelmar {

// Appends the text as a JSON string (the stores' writer: invalid UTF-8 becomes U+FFFD).
void append_json_string(std::string& out, std::string_view text);
void append_json_int(std::string& out, int64_t value);
void append_json_uint(std::string& out, uint64_t value);
inline void append_json_bool(std::string& out, bool value) { out += value ? "true" : "false"; }

void append_json_opt(std::string& out, const std::optional<std::string>& value);
void append_json_opt(std::string& out, const std::optional<int64_t>& value);
void append_json_opt(std::string& out, const std::optional<uint32_t>& value);

// The text as a JSON string value.
std::string json_string(std::string_view text);

}  // namespace pelmar
