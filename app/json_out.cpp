/*
 * Writes JSON values onto the end of a caller's string; commas, keys and brackets are left to the
 * caller.
 */
#include "app/json_out.hpp"

#include <charconv>

namespace pelmar {

void append_json_string(std::string& out, std::string_view text) {
  const size_t start = out.size();
  // Grows the buffer to the bound for this length, lets the writer fill it in place, then cuts it
  // back to the end the writer returned.
  out.resize(start + json_string_bound(text.size()));
  char* end = write_json_string(out.data() + start, text);
  out.resize(static_cast<size_t>(end - out.data()));
}

void append_json_int(std::string& out, int64_t value) {
  // The longest value, -9223372036854775808, takes 20 characters, so to_chars can't run out of
  // room. It writes no terminator, so r.ptr marks the end.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

void append_json_uint(std::string& out, uint64_t value) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

void append_json_opt(std::string& out, const std::optional<std::string>& value) {
  if (value) append_json_string(out, *value); else out += "null";
}

void append_json_opt(std::string& out, const std::optional<int64_t>& value) {
  if (value) append_json_int(out, *value); else out += "null";
}

void append_json_opt(std::string& out, const std::optional<uint32_t>& value) {
  if (value) append_json_uint(out, *value); else out += "null";
}

std::string json_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_json_string(out, text);
  return out;
}

}  // namespace pelmar
