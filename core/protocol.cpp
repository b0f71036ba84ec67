/*
 * Wraps payload text in CRC-checked lines for the modem link, unwraps received ones, and turns the
 * device's clock readings into microseconds since the epoch. Outgoing text passes through
 * format_frame into send_framed; a received line goes through parse_frame, which gives either its
 * tab-separated fields or a FrameError. Both directions calculate the CRC with crc_hex, so a
 * change there alters what is sent and what is accepted alike. Device times carry no date or zone:
 * parse_device_time needs a LocalDate, such as local_date_of returns, and resolves the result in
 * the system's local time zone.
 */
#include "core/protocol.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <limits>

#include "core/clock.hpp"
#include "core/link.hpp"
#include "core/text.hpp"

namespace pelmar {

namespace {

// Each entry is the CRC of one byte value, worked out bit by bit, lowest bit first, with the
// reflected polynomial 0xA001. Entry 1, for example, comes out as 0xC0C1.
constexpr std::array<uint16_t, 256> make_crc_table() {
  std::array<uint16_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint16_t crc = static_cast<uint16_t>(i);
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
    }
    table[i] = crc;
  }
  return table;
}

constexpr std::array<uint16_t, 256> kCrcTable = make_crc_table();

std::string crc_hex(std::string_view payload) { return fmt::format("{:04x}", crc16_arc(payload)); }

// Wider than hex on purpose of the search in parse_frame: four letters, digits or underscores
// after the brace count as a CRC, so "12g4" is reported as a mismatch and not as a missing frame.
bool is_crc_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Days from 1970-01-01 to the given proleptic Gregorian date.
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
  // January and February count as months of the previous year, which puts the leap day at the
  // year's end. For 1970-01-01 this gives y 1969, era 4, yoe 369, doy 306 and doe 135080, and the
  // return value is 584388 + 135080 - 719468 = 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// 0001-01-01T00:00:00 and 9999-12-31T23:59:59 as seconds from the epoch.
constexpr int64_t kMinLocalSeconds = -62135596800;
constexpr int64_t kMaxLocalSeconds = 253402300799;

int64_t utc_offset_at(int64_t unix_seconds) { return local_tm(unix_seconds).tm_gmtoff; }

// The instant whose local clock reads `local` (seconds counted as if UTC).
int64_t resolve_local(int64_t local) {
  // The offsets a day earlier and a day later cover both sides of a nearby clock change.
  int64_t offsets[3] = {utc_offset_at(local - 86400), utc_offset_at(local), utc_offset_at(local + 86400)};
  std::optional<int64_t> best;
  for (int64_t off : offsets) {
    int64_t t = local - off;
    // An offset counts only if it is in force at the instant it leads to. In a repeated hour two
    // pass and the earlier wins: when clocks go back from +2 to +1 at 03:00, 02:30 becomes 00:30
    // UTC, not 01:30.
    if (utc_offset_at(t) == off && (!best || t < *best)) best = t;
  }
  return best ? *best : local;  // in a skipped hour: the clock time read as UTC
}

int64_t saturate(__int128 v) {
  if (v > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (v < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

}  // namespace

uint16_t crc16_arc(std::string_view bytes) {
  uint16_t crc = 0;
  for (char ch : bytes) {
    crc = static_cast<uint16_t>((crc >> 8) ^ kCrcTable[(crc ^ static_cast<uint8_t>(ch)) & 0xFF]);
  }
  return crc;
}

std::string format_frame(std::string_view payload) {
  std::string out;
  // The 8 extra bytes are two braces, four CRC digits and CR LF.
  out.reserve(payload.size() + 8);
  out.push_back('{');
  out.append(payload);
  out.push_back('}');
  out.append(crc_hex(payload));
  out.append("\r\n");
  return out;
}

std::string FrameError::text() const {
  if (const auto* none = std::get_if<NoCrcFrame>(&detail)) {
    return fmt::format("no CRC frame in {}", none->line);
  }
  const auto& bad = std::get<CrcMismatch>(detail);
  return fmt::format("CRC mismatch (received {}, calculated {})", bad.received, bad.calculated);
}

Result<std::vector<std::string>, FrameError> parse_frame(std::string_view line) {
  const std::string text = decode_utf8_lossy(line);
  const std::string_view view(text);
  size_t open = view.find('{');
  while (open != std::string_view::npos) {
    size_t close = view.find('}', open + 1);
    // Without a closing brace here, no later opening brace can have one either.
    if (close == std::string_view::npos) break;
    std::string_view payload = view.substr(open + 1, close - open - 1);
    std::string_view crc = view.substr(close + 1, 4);
    // The first candidate of this shape decides the outcome, good or bad. Others are passed over,
    // as the empty "{}" in "{}{x}" is, and the search resumes at the next opening brace.
    if (!payload.empty() && crc.size() == 4 && std::all_of(crc.begin(), crc.end(), is_crc_char)) {
      std::string calculated = crc_hex(payload);
      for (size_t i = 0; i < 4; ++i) {
        if (ascii_lower(crc[i]) != calculated[i]) {
          return fail_with(FrameError{CrcMismatch{std::string(crc), std::move(calculated)}});
        }
      }
      return split_fields(payload, '\t');
    }
    open = view.find('{', open + 1);
  }
  return fail_with(FrameError{NoCrcFrame{std::string(trim_end_ws(view))}});
}

// Reads leading digits after optional whitespace and one sign, and ignores what follows: "12abc"
// gives 12. No digits, or a magnitude above the int64 maximum, gives nullopt, so the lowest int64
// value is refused too.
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
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
    uint64_t d = static_cast<uint64_t>(text[digits] - '0');
    // Tested before multiplying, so value never wraps; later digits are still consumed.
    if (value > (kMax - d) / 10) too_big = true;
    if (!too_big) value = value * 10 + d;
    ++digits;
  }
  if (digits == 0 || too_big) return std::nullopt;
  auto v = static_cast<int64_t>(value);
  return negative ? -v : v;
}

LocalDate local_date_of(int64_t us) {
  // Rounds down, not towards zero: -1 µs belongs to second -1, the last one before the epoch.
  int64_t secs = us / 1'000'000 - (us % 1'000'000 < 0 ? 1 : 0);
  std::tm tm = local_tm(secs);
  return LocalDate{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday};
}

int64_t parse_device_time(std::string_view text, const LocalDate& date) {
  std::vector<std::string> pieces = split_fields(text, ':');
  std::string_view last = pieces.back();
  std::string_view seconds_text = last;
  std::string_view fraction_text;
  if (size_t dot = last.find('.'); dot != std::string_view::npos) {
    seconds_text = last.substr(0, dot);
    fraction_text = last.substr(dot + 1);
  }
  const int64_t hours = parse_number(pieces.front()).value_or(0);
  const int64_t minutes = pieces.size() > 1 ? parse_number(pieces[1]).value_or(0) : 0;
  const int64_t seconds = parse_number(seconds_text).value_or(0);

  int64_t fraction_us = 0;
  if (!fraction_text.empty()) {
    std::string padded(fraction_text);
    size_t len = utf8_length(padded);
    // Pads on the right because the digits are decimal places: "5" becomes 500000 µs and "05"
    // becomes 50000.
    if (len < 6) padded.append(6 - len, '0');
    fraction_us = parse_number(padded).value_or(0);
  }

  const __int128 day_start = static_cast<__int128>(days_from_civil(date.year, date.month, date.day)) * 86400;
  __int128 local = day_start + static_cast<__int128>(hours) * 3600 + static_cast<__int128>(minutes) * 60 + seconds;
  // The hours can be any int64, hence the 128-bit sum. Clamping must come before the narrowing
  // cast and leaves resolve_local room for its day either way.
  local = std::clamp<__int128>(local, kMinLocalSeconds, kMaxLocalSeconds);
  const int64_t instant = resolve_local(static_cast<int64_t>(local));
  return saturate(static_cast<__int128>(instant) * 1'000'000 + fraction_us);
}

Result<void, IoError> send_framed(Link& link, std::string_view payload) {
  return write_line(link, format_frame(payload));
}

}  // namespace pelmar
