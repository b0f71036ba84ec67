/*
 * Trims white space from UTF-8 text and compares prefixes without allocating. Trimming decodes
 * whole code points forward from the front, then steps back from the end to find where each last
 * one starts; the result is a view into the caller's bytes and lives no longer than they do.
 */
#include "app/text.hpp"

#include <cstdint>

namespace pelmar {

namespace {

bool is_unicode_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// Decodes the code point that starts at i (well-formed input assumed; stray bytes read as
// themselves and are never white space above ASCII).
uint32_t decode_at(std::string_view s, size_t i, size_t& len) {
  const auto c = static_cast<unsigned char>(s[i]);
  auto cont = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F); };
  if (c < 0x80) { len = 1; return c; }
  if ((c & 0xE0) == 0xC0 && i + 1 < s.size()) { len = 2; return ((c & 0x1Fu) << 6) | cont(1); }
  // The bytes E2 80 83 give (2 << 12) | (0 << 6) | 3 = 0x2003, which is a space.
  if ((c & 0xF0) == 0xE0 && i + 2 < s.size()) { len = 3; return ((c & 0x0Fu) << 12) | (cont(1) << 6) | cont(2); }
  if ((c & 0xF8) == 0xF0 && i + 3 < s.size()) {
    len = 4;
    return ((c & 0x07u) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3);
  }
  // A byte that starts no complete sequence yields U+FFFD with length 1; that is not a space, so
  // trimming stops there.
  len = 1;
  return 0xFFFD;
}

// Start of the code point that ends just before `end`.
size_t start_before(std::string_view s, size_t end) {
  // `end` must be above zero. The walk goes back over continuation bytes, four bytes in all at
  // most.
  size_t i = end - 1;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80 && end - i < 4) --i;
  return i;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    size_t len = 1;
    if (!is_unicode_space(decode_at(s, b, len))) break;
    b += len;
  }
  size_t e = s.size();
  while (e > b) {
    size_t start = start_before(s, e);
    if (start < b) start = b;
    size_t len = 1;
    uint32_t cp = decode_at(s, start, len);
    // The decoded sequence must end exactly at e. In "x", space, stray byte 80, decoding starts at
    // the space and ends one byte short, so nothing is trimmed.
    if (start + len != e || !is_unicode_space(cp)) break;
    e = start;
  }
  return s.substr(b, e - b);
}

bool starts_with_ascii_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char a = text[i], b = prefix[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

}  // namespace pelmar
