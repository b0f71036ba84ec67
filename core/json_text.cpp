/*
 * Writes text as a quoted JSON string that is valid UTF-8 whatever bytes come in. Plain ASCII is
 * copied in runs, well-formed longer characters are copied whole, and each malformed piece becomes
 * one U+FFFD.
 */
#include "core/json_text.hpp"

#include <cstring>

#include <fmt/format.h>

namespace pelmar {

// Needs p < end. Returns the length of a well-formed character, or minus the number of bytes to
// skip as one malformed piece, which is at least 1, so a caller moves on either way. E2 82 41
// gives -2, and the 41 is then read as a letter of its own.
int utf8_sequence(const unsigned char* p, const unsigned char* end) {
  unsigned char c = p[0];
  if (c < 0x80) return 1;
  int need;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    // The narrowed second byte refuses overlong forms (after E0 and F0), surrogates (after ED) and
    // values above U+10FFFF (after F4).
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
    if (p + i >= end) return -have;
    unsigned char b = p[i];
    bool ok = (i == 1) ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    if (!ok) return -have;
    ++have;
  }
  return have;
}

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  out.push_back('"');
  while (p < end) {
    // Copy a run of characters that need nothing at once.
    const unsigned char* run = p;
    while (p < end && *p >= 0x20 && *p < 0x80 && *p != '"' && *p != '\\') ++p;
    if (p != run) out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
    if (p >= end) break;
    unsigned char c = *p;
    if (c >= 0x80) {
      int n = utf8_sequence(p, end);
      if (n > 0) {
        out.append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
        p += n;
      } else {
        // The UTF-8 bytes of U+FFFD, the replacement character.
        out.append("\xEF\xBF\xBD");
        p += -n;
      }
      continue;
    }
    ++p;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\t': out.append("\\t"); break;
      case '\n': out.append("\\n"); break;
      case '\f': out.append("\\f"); break;
      case '\r': out.append("\\r"); break;
      default: {
        char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, 6);
      }
    }
  }
  out.push_back('"');
}

std::string os_error_text(int err) {
  char buf[256];
  // This is the GNU strerror_r, which may return a fixed text and leave buf unused, so the
  // returned pointer is what counts.
  const char* text = strerror_r(err, buf, sizeof buf);
  return fmt::format("{} (os error {})", text, err);
}

}  // namespace pelmar
