// A port's two byte streams and the opener that produces them. The real serial port and the
// simulated modem both implement these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "core/base/result.hpp"

namespace pelmar {

enum class IoKind : uint8_t {
  WouldBlock,
  TimedOut,
  Interrupted,
  NotConnected,  // "the port is closed"
  Other,
};

struct IoError {
  IoKind kind = IoKind::Other;
  std::string text;  // the display text; callers only ever show this
};

inline IoError io_error(IoKind kind, std::string text) { return IoError{kind, std::move(text)}; }

class PortReader {
 public:
  virtual ~PortReader() = default;
  // Reads up to buf.size() bytes; 0 is allowed. May wait up to the port's read time-out.
  virtual Result<size_t, IoError> read(std::span<uint8_t> buf) = 0;
};

class PortWriter {
 public:
  virtual ~PortWriter() = default;
  // Writes every byte, retrying partial writes.
  virtual Result<void, IoError> write_all(std::span<const uint8_t> bytes) = 0;
  virtual Result<void, IoError> flush() = 0;
};

struct PortHalves {
  std::unique_ptr<PortReader> reader;
  std::unique_ptr<PortWriter> writer;
};

// Opens a port path; the engine holds the one chosen at set-up.
using PortOpener = std::function<Result<PortHalves, IoError>(const std::string& path)>;

}  // namespace pelmar
