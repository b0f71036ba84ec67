/*
 * Writes JSON string text and measures how deep JSON nests. The string writer makes one pass,
 * copying plain ASCII itself and asking the UTF-8 checker how far to step from a byte of 0x80 or
 * above. Depth is checked either on raw text, with counters alone, or on a built value, with a
 * heap stack in place of recursion.
 */
#include "core/base/json_text.hpp"

#include <cstring>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace pelmar {

int utf8_sequence(const unsigned char* p, const unsigned char* end) {
  unsigned char c = p[0];
  if (c < 0x80) return 1;
  int need;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  // C0 and C1 could only start overlong forms, and bytes above F4 would pass U+10FFFF, so none of
  // them is a lead byte.
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    // The narrowed second byte shuts out overlong forms (E0, F0), surrogates (ED) and values past
    // U+10FFFF (F4).
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  int have = 1;
  for (int i = 1; i <= need; ++i) {
    // The negative count covers only the bytes accepted so far: E2 82 41 gives -2, and 41 is then
    // read afresh as 'A'.
    if (p + i >= end) return -have;
    unsigned char b = p[i];
    bool ok = (i == 1) ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    if (!ok) return -have;
    ++have;
  }
  return have;
}

char* write_json_string(char* out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  *out++ = '"';
  while (p < end) {
    unsigned char c = *p;
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      *out++ = static_cast<char>(c);
      ++p;
      continue;
    }
    if (c >= 0x80) {
      int n = utf8_sequence(p, end);
      if (n > 0) {
        std::memcpy(out, p, static_cast<size_t>(n));
        out += n;
        p += n;
      } else {
        std::memcpy(out, "\xEF\xBF\xBD", 3);
        out += 3;
        p += -n;
      }
      continue;
    }
    ++p;
    *out++ = '\\';
    switch (c) {
      case '"': *out++ = '"'; break;
      case '\\': *out++ = '\\'; break;
      case '\b': *out++ = 'b'; break;
      case '\t': *out++ = 't'; break;
      case '\n': *out++ = 'n'; break;
      case '\f': *out++ = 'f'; break;
      case '\r': *out++ = 'r'; break;
      default:
        *out++ = 'u';
        *out++ = '0';
        *out++ = '0';
        *out++ = kHex[c >> 4];
        *out++ = kHex[c & 0xF];
    }
  }
  *out++ = '"';
  return out;
}

std::string os_error_text(int err) {
  char buf[256];
  // This is the GNU strerror_r, which may return a static string and leave buf untouched, so only
  // the returned pointer is used.
  const char* text = strerror_r(err, buf, sizeof buf);
  return fmt::format("{} (os error {})", text, err);
}

bool json_depth_within(const nlohmann::json& value, size_t limit) {
  std::vector<std::pair<const nlohmann::json*, size_t>> todo{{&value, 0}};
  while (!todo.empty()) {
    // The pair is copied out, so it outlives the pop and the reallocations that emplace_back may
    // cause.
    auto [v, depth] = todo.back();
    todo.pop_back();
    if (!v->is_structured()) continue;
    if (depth + 1 > limit) return false;
    for (const nlohmann::json& child : *v) todo.emplace_back(&child, depth + 1);
  }
  return true;
}

// For [1,{"a":2}] the count is 1 for the root, then '[', ',' and ':' make 4. A '{' adds nothing
// because each member's value follows a ':'. A closing bracket at depth 0 is ignored, which keeps
// the unsigned depth from wrapping.
JsonTextBounds json_text_bounds(std::string_view text, size_t max_depth, size_t max_values) {
  size_t depth = 0;
  size_t values = 1;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;  // the escaped character cannot end the string
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return JsonTextBounds::TooDeep;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
    if ((c == '[' || c == ',' || c == ':') && ++values > max_values) return JsonTextBounds::TooManyValues;
  }
  return JsonTextBounds::Within;
}

}  // namespace pelmar
