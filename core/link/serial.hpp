// The real serial port: 9600 baud, 8N1, raw, no flow control, 50 ms read time-out, opened for
// exclusive use.
#pragma once

#include <string>

#include "core/link/port.hpp"

namespace pelmar {

// Opens the port for exclusive use (TIOCEXCL, and an exclusive flock, which also holds against
// root). The reader half's read waits up to 50 ms; a hang-up of the other end is a fatal error.
// On failure the error text is the system's own description (for example "No such file or
// directory", "Permission denied", "Device or resource busy").
Result<PortHalves, IoError> open_serial_port(const std::string& path);

}  // namespace pelmar
