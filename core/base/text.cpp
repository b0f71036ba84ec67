/*
 * Decodes, trims, splits and parses text held as bytes. One strict UTF-8 decoder reports either a
 * character with its length or how many bytes to skip, and lossy decoding, validation, trimming
 * and word splitting step through text with it. Counting and cutting by characters look only for
 * continuation bytes, so they do not check the text. Functions that return views point into the
 * caller's bytes, which must outlive the result.
 */
#include "core/base/text.hpp"

#include <limits>

namespace pelmar {

namespace {

// U+FFFD, the replacement character, in UTF-8.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the sequence a lead byte starts, and the allowed range of its second byte; 0 for
// a byte that cannot start a sequence.
struct Lead {
  int len;
  uint8_t lo;
  uint8_t hi;
};

// The special leads narrow the second byte: E0 and F0 to refuse overlong forms, ED to refuse
// surrogates, F4 to stop at U+10FFFF. For ASCII the range is unused, since there is no second
// byte.
Lead lead_of(uint8_t b) {
  if (b < 0x80) return {1, 0, 0};
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

// Decodes one character at the start of `s`. Returns its length, or 0 when the bytes there are
// not valid UTF-8; `valid_prefix` then holds how many bytes to replace (at least 1).
size_t decode_one(std::string_view s, char32_t& cp, size_t& valid_prefix) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  // Reads the first byte unchecked, so `s` must not be empty; the callers here loop only while
  // bytes remain.
  Lead lead = lead_of(p[0]);
  valid_prefix = 1;
  if (lead.len == 0) return 0;
  if (lead.len == 1) {
    cp = p[0];
    return 1;
  }
  // Keeps the payload bits of the lead byte: for length 3 the mask is 0xFF >> 4 = 0x0F, the low
  // four bits.
  char32_t value = p[0] & (0xFF >> (lead.len + 1));
  for (int i = 1; i < lead.len; ++i) {
    if (static_cast<size_t>(i) >= s.size()) return 0;
    uint8_t lo = i == 1 ? lead.lo : 0x80;
    uint8_t hi = i == 1 ? lead.hi : 0xBF;
    if (p[i] < lo || p[i] > hi) return 0;
    value = (value << 6) | (p[i] & 0x3F);
    // Grows only after a byte is accepted, so a bad byte is never swallowed: E2 82 41 leaves 2
    // here, and 41 is decoded next as 'A'.
    valid_prefix = static_cast<size_t>(i) + 1;
  }
  cp = value;
  return static_cast<size_t>(lead.len);
}

// Decodes the last character of valid UTF-8 text; 0 when the tail is not valid.
size_t decode_last(std::string_view s, char32_t& cp) {
  size_t start = s.size();
  // Steps back over continuation bytes to a possible lead, at most four bytes, the longest
  // sequence.
  for (int back = 0; back < 4 && start > 0; ++back) {
    --start;
    if ((static_cast<uint8_t>(s[start]) & 0xC0) != 0x80) break;
  }
  size_t prefix = 0;
  size_t len = decode_one(s.substr(start), cp, prefix);
  // The character must reach exactly to the end. In "b" followed by a stray 80, decoding from 'b'
  // gives length 1 of 2 bytes, so the tail is refused.
  return len == s.size() - start ? len : 0;
}

}  // namespace

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  // Only a first guess: a single bad byte becomes three, so the result can be longer than the
  // input.
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    char32_t cp = 0;
    size_t prefix = 0;
    size_t len = decode_one(bytes.substr(i), cp, prefix);
    if (len > 0) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out.append(kReplacement);
      i += prefix;
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    char32_t cp = 0;
    size_t prefix = 0;
    size_t len = decode_one(bytes.substr(i), cp, prefix);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string_view utf8_prefix(std::string_view text, size_t chars) {
  size_t i = 0;
  for (size_t n = 0; i < text.size(); ++i) {
    // n counts only bytes that start a character, and the break comes at the start of the one
    // after the last wanted. With "é!" and chars 1, both bytes of é are kept and the cut falls at
    // '!'.
    if ((static_cast<uint8_t>(text[i]) & 0xC0) != 0x80 && n++ == chars) break;
  }
  return text.substr(0, i);
}

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char ch : bytes) {
    auto b = static_cast<uint8_t>(ch);
    if (b < 0x80) {
      out.push_back(ch);
    } else {
      // Latin-1 bytes equal their code points, so two bytes are enough: E9 becomes C3 A9.
      out.push_back(static_cast<char>(0xC0 | (b >> 6)));
      out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
  }
  return out;
}

// Covers Unicode spaces beyond ASCII, such as the no-break space U+00A0, but not zero-width
// characters such as U+200B.
bool is_unicode_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_start_ws(std::string_view text) {
  while (!text.empty()) {
    char32_t cp = 0;
    size_t prefix = 0;
    size_t len = decode_one(text, cp, prefix);
    // Ill-formed bytes end the trimming and stay in the text.
    if (len == 0 || !is_unicode_space(cp)) break;
    text.remove_prefix(len);
  }
  return text;
}

std::string_view trim_end_ws(std::string_view text) {
  while (!text.empty()) {
    char32_t cp = 0;
    size_t len = decode_last(text, cp);
    if (len == 0 || !is_unicode_space(cp)) break;
    text.remove_suffix(len);
  }
  return text;
}

std::string_view trim_ws(std::string_view text) { return trim_end_ws(trim_start_ws(text)); }

// Empty fields are kept, so n separators give n + 1 fields: "a,,b" gives "a", "" and "b", and
// empty text gives one empty field.
std::vector<std::string> split_fields(std::string_view text, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      out.emplace_back(text.substr(start));
      return out;
    }
    out.emplace_back(text.substr(start, at - start));
    start = at + 1;
  }
}

std::vector<std::string_view> split_ws(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  // Start of the word being read, or npos between words; that is why runs of spaces yield no empty
  // words.
  size_t word = std::string_view::npos;
  while (i < text.size()) {
    char32_t cp = 0;
    size_t prefix = 0;
    size_t len = decode_one(text.substr(i), cp, prefix);
    // Ill-formed bytes count as part of a word, and the decoder's skip length, at least 1, keeps
    // the loop moving.
    bool space = len > 0 && is_unicode_space(cp);
    size_t step = len > 0 ? len : prefix;
    if (space) {
      if (word != std::string_view::npos) out.push_back(text.substr(word, i - word));
      word = std::string_view::npos;
    } else if (word == std::string_view::npos) {
      word = i;
    }
    i += step;
  }
  if (word != std::string_view::npos) out.push_back(text.substr(word));
  return out;
}

size_t utf8_length(std::string_view text) {
  size_t n = 0;
  for (char ch : text) {
    if ((static_cast<uint8_t>(ch) & 0xC0) != 0x80) ++n;
  }
  return n;
}

// Reads a leading number and ignores what follows it: " -12abc" gives -12. Without a digit there
// is no result. The magnitude is capped at the int64_t maximum, which makes the negation safe from
// overflow but also refuses the lowest int64_t value.
std::optional<int64_t> parse_number(std::string_view text) {
  text = trim_start_ws(text);
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  size_t digits = 0;
  uint64_t value = 0;
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  bool too_big = false;
  while (digits < text.size() && is_ascii_digit(text[digits])) {
    uint64_t d = static_cast<uint64_t>(text[digits] - '0');
    // Tests before multiplying, as value * 10 + d could wrap. Once set, the flag stays set and the
    // remaining digits are only stepped over.
    if (value > (kMax - d) / 10) too_big = true;
    if (!too_big) value = value * 10 + d;
    ++digits;
  }
  if (digits == 0 || too_big) return std::nullopt;
  auto v = static_cast<int64_t>(value);
  return negative ? -v : v;
}

bool nonempty(const std::optional<std::string>& text) { return text && !text->empty(); }

// Works on ASCII letters whatever the locale, so bytes of multi-byte characters pass through
// unchanged.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool all_ascii_digits(std::string_view s) {
  // Empty text is refused here, which lets parse_unsigned reject both "" and a lone "+".
  if (s.empty()) return false;
  for (char c : s) {
    if (!is_ascii_digit(c)) return false;
  }
  return true;
}

// Unlike parse_number, this takes no leading space, minus sign or trailing text: "+12" gives 12,
// "12x" gives nothing.
std::optional<uint64_t> parse_unsigned(std::string_view s, uint64_t max) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (!all_ascii_digits(s)) return std::nullopt;
  uint64_t value = 0;
  for (char c : s) {
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (value > (max - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Folds ASCII letters only; other bytes must match exactly, so É and é differ.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

bool ascii_istarts_with(std::string_view text, std::string_view prefix) {
  // The size test comes first because substr would quietly return a shorter piece. An empty prefix
  // matches any text.
  return text.size() >= prefix.size() && ascii_iequals(text.substr(0, prefix.size()), prefix);
}

}  // namespace pelmar
