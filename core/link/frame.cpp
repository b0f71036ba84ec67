/*
 * Turns payloads into checksummed lines and received lines back into fields. Both directions share
 * crc_hex, so parse_frame compares against exactly the text format_frame would write. A line fails
 * either because no frame was found or because the checksum differs, and FrameError keeps the
 * pieces its message needs.
 */
#include "core/link/frame.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "core/base/text.hpp"
#include "core/link/link.hpp"

namespace pelmar {

namespace {

constexpr std::array<uint16_t, 256> make_crc_table() {
  std::array<uint16_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint16_t crc = static_cast<uint16_t>(i);
    for (int bit = 0; bit < 8; ++bit) {
      // The low bit is consumed first, hence the right shift: entry 0 stays 0 and entry 1 ends as
      // 0xC0C1.
      crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
    }
    table[i] = crc;
  }
  return table;
}

constexpr std::array<uint16_t, 256> kCrcTable = make_crc_table();

std::string crc_hex(std::string_view payload) { return fmt::format("{:04x}", crc16_arc(payload)); }

// Wider than hex on purpose: "zz12" after a payload still counts as a frame and is reported as a
// mismatch, not as a missing frame.
bool is_crc_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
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
  // The 8 covers two braces, four hex digits and CR LF.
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
    // No "}" after this "{" means none after a later one either.
    if (close == std::string_view::npos) break;
    std::string_view payload = view.substr(open + 1, close - open - 1);
    std::string_view crc = view.substr(close + 1, 4);
    // Near the end substr returns fewer than four characters, so a cut-off checksum is not taken
    // as a frame.
    if (!payload.empty() && crc.size() == 4 && std::all_of(crc.begin(), crc.end(), is_crc_char)) {
      std::string calculated = crc_hex(payload);
      // Upper-case digits match too. A mismatch ends the search; later frames in the line are not
      // tried.
      if (!ascii_iequals(crc, calculated)) {
        return fail_with(FrameError{CrcMismatch{std::string(crc), std::move(calculated)}});
      }
      return split_fields(payload, '\t');
    }
    open = view.find('{', open + 1);
  }
  return fail_with(FrameError{NoCrcFrame{std::string(trim_end_ws(view))}});
}

Result<void, IoError> send_framed(Link& link, std::string_view payload) {
  return write_line(link, format_frame(payload));
}

}  // namespace pelmar
