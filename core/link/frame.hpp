// The frame spoken over the radio: "{" payload "}" + CRC-16/ARC of the payload in four hex
// digits + CR LF, payload fields separated by TAB. Building, checking and reading frames.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/result.hpp"
#include "core/link/port.hpp"

namespace pelmar {

class Link;

// CRC-16/ARC: polynomial 0x8005 reflected (0xA001), initial value 0, no final XOR.
uint16_t crc16_arc(std::string_view bytes);

// "{payload}crc\r\n" with the CRC in four lower-case hex digits.
std::string format_frame(std::string_view payload);

// A received line without a frame; `line` is the line less its trailing white space.
struct NoCrcFrame {
  std::string line;
};

// A frame whose CRC does not match: the four characters as received, and the CRC calculated
// over the payload in four lower-case hex digits.
struct CrcMismatch {
  std::string received;
  std::string calculated;
};

struct FrameError {
  std::variant<NoCrcFrame, CrcMismatch> detail;
  // "no CRC frame in {}" or "CRC mismatch (received {}, calculated {})"
  std::string text() const;
};

// Checks a received line (with or without its CR LF) and splits its payload at TAB. The line is
// decoded as lossy UTF-8 first. The frame is the first "{" whose next "}" closes a non-empty
// payload and is followed by four ASCII letters, digits or "_"; text around it is ignored.
Result<std::vector<std::string>, FrameError> parse_frame(std::string_view line);

// Builds the frame for the payload and writes it with one write_line.
Result<void, IoError> send_framed(Link& link, std::string_view payload);

}  // namespace pelmar
