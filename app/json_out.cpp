#include "app/json_out.hpp"

#include <charconv>

namespace pelmar {

namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is invalid there.
size_t utf8_sequence(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  const size_t left = s.size() - i;
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) {
    return (left >= 2 && (b(i + 1) & 0xC0) == 0x80) ? 2 : 0;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3) return 0;
    const unsigned char c1 = b(i + 1);
    if ((c1 & 0xC0) != 0x80 || (b(i + 2) & 0xC0) != 0x80) return 0;
    if (c == 0xE0 && c1 < 0xA0) return 0;   // overlong
    if (c == 0xED && c1 >= 0xA0) return 0;  // surrogates
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4) return 0;
    const unsigned char c1 = b(i + 1);
    if ((c1 & 0xC0) != 0x80 || (b(i + 2) & 0xC0) != 0x80 || (b(i + 3) & 0xC0) != 0x80) return 0;
    if (c == 0xF0 && c1 < 0x90) return 0;  // overlong
    if (c == 0xF4 && c1 >= 0x90) return 0;  // beyond U+10FFFF
    return 4;
  }
  return 0;
}

// How many bytes an invalid sequence at s[i] spans: the lead byte and the continuation bytes
// that could still belong to it (one U+FFFD per maximal invalid subpart).
size_t invalid_span(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  size_t want = 0;
  if (c >= 0xC2 && c <= 0xDF) want = 1;
  else if (c >= 0xE0 && c <= 0xEF) want = 2;
  else if (c >= 0xF0 && c <= 0xF4) want = 3;
  size_t n = 1;
  for (size_t k = 0; k < want && i + n < s.size(); ++k) {
    const auto d = static_cast<unsigned char>(s[i + n]);
    if ((d & 0xC0) != 0x80) break;
    if (n == 1) {
      if (c == 0xE0 && d < 0xA0) break;
      if (c == 0xED && d >= 0xA0) break;
      if (c == 0xF0 && d < 0x90) break;
      if (c == 0xF4 && d >= 0x90) break;
    }
    ++n;
  }
  return n;
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const size_t n = utf8_sequence(text, i);
      if (n == 0) {
        out += "\xEF\xBF\xBD";
        i += invalid_span(text, i);
      } else {
        out.append(text.data() + i, n);
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

void append_json_int(std::string& out, int64_t value) {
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
