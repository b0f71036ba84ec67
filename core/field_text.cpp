/*
 * Trimming works by asking for the byte length of the space at one end and cutting that many bytes
 * until the answer is 0. The results are views into the caller's text, which must outlive them.
 * Nothing here depends on the locale.
 */
#include "core/field_text.hpp"

namespace pelmar {

namespace {

// UTF-8 forms of the White_Space characters beyond ASCII.
constexpr std::string_view kWideSpaces[] = {
    "\xC2\x85",         // U+0085
    "\xC2\xA0",         // U+00A0
    "\xE1\x9A\x80",     // U+1680
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84",
    "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
    "\xE2\x80\x8A",     // U+2000..U+200A
    "\xE2\x80\xA8",     // U+2028
    "\xE2\x80\xA9",     // U+2029
    "\xE2\x80\xAF",     // U+202F
    "\xE2\x81\x9F",     // U+205F
    "\xE3\x80\x80",     // U+3000
};

// The range \t to \r also covers line feed, vertical tab and form feed.
bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

size_t leading_space_len(std::string_view s) {
  if (s.empty()) return 0;
  if (ascii_space(s.front())) return 1;
  for (std::string_view w : kWideSpaces) {
    // substr shortens itself at the end of the text, so a cut-off sequence just compares unequal.
    if (s.substr(0, w.size()) == w) return w.size();
  }
  return 0;
}

size_t trailing_space_len(std::string_view s) {
  if (s.empty()) return 0;
  if (ascii_space(s.back())) return 1;
  for (std::string_view w : kWideSpaces) {
    // In valid UTF-8 a lead byte never occurs inside another character, so a matching tail is a
    // whole character.
    if (s.size() >= w.size() && s.substr(s.size() - w.size()) == w) return w.size();
  }
  return 0;
}

std::string_view trim_start(std::string_view s) {
  while (size_t n = leading_space_len(s)) s.remove_prefix(n);
  return s;
}

std::string_view trim(std::string_view s) {
  s = trim_start(s);
  while (size_t n = trailing_space_len(s)) s.remove_suffix(n);
  return s;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A lone "+" is empty once the sign is gone and gives none, as do a minus sign and inner spaces.
std::optional<uint32_t> strict_u32(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    // Checked after each digit, so v stays below 2^32 before the next multiplication and cannot
    // wrap, however long the text. "4294967296" fails at its last digit.
    if (v > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

}  // namespace pelmar
