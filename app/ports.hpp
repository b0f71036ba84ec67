// The serial ports the operator can choose from: found through udev, then filtered, described
// and ordered by a pure function that tests drive with a made-up device list.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/base/result.hpp"

namespace pelmar {

enum class PortKind { Usb, Pci, Bluetooth, Unknown };

// One port as the system's device manager describes it.
struct PlatformPort {
  std::string path;
  PortKind kind = PortKind::Unknown;
  std::optional<std::string> manufacturer;  // USB only
  std::optional<std::string> product;       // USB only; not shown
  std::optional<std::string> serialNumber;  // USB only
  bool operator==(const PlatformPort&) const = default;
};

struct PortInfo {
  std::string path;
  std::vector<std::string> details;
  bool operator==(const PortInfo&) const = default;
};

// Reads a small text file; none when it cannot be read.
using ReadTextFile = std::function<std::optional<std::string>(const std::string& path)>;

// Leaves out the ttyS lines whose /sys/class/tty/{name}/type reads "0"; lists every path once
// (a path reported twice keeps the entry with details); ports with details first, then by path.
std::vector<PortInfo> build_port_list(const std::vector<PlatformPort>& ports, const ReadTextFile& read_file);

// The machine's tty devices through udev.
Result<std::vector<PlatformPort>> platform_ports();

// platform_ports, then build_port_list over the real /sys files.
Result<std::vector<PortInfo>> enumerate_ports();

std::string port_list_json(const std::vector<PortInfo>& ports);

}  // namespace pelmar
