/*
 * Finds the machine's serial ports through udev and prepares them for the page. platform_ports
 * collects the raw devices, build_port_list filters, merges and sorts them, and port_list_json
 * writes the result as text. enumerate_ports joins the first two steps. build_port_list gets its
 * file reader as a parameter and makes no udev calls, so it can work on any list of ports.
 */
#include "app/ports.hpp"

#include <libudev.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <unordered_map>

#include "app/json_out.hpp"
#include "core/base/text.hpp"

namespace pelmar {

std::vector<PortInfo> build_port_list(const std::vector<PlatformPort>& ports, const ReadTextFile& read_file) {
  std::vector<PortInfo> list;
  std::unordered_map<std::string, size_t> seen;
  for (const PlatformPort& p : ports) {
    constexpr std::string_view kDev = "/dev/";
    if (p.path.starts_with(kDev)) {
      const std::string name = p.path.substr(kDev.size());
      if (name.starts_with("ttyS")) {
        // Legacy serial lines the kernel reserves but that have no UART report type 0.
        auto type = read_file("/sys/class/tty/" + name + "/type");
        // A port whose type file can't be read stays in the list; only a type that reads as 0
        // removes it.
        if (type && trim_ws(*type) == "0") continue;
      }
    }
    PortInfo info{p.path, {}};
    // Ports of other kinds get no details, which also places them after the described ones in the
    // sort below.
    if (p.kind == PortKind::Usb) {
      if (p.manufacturer) info.details.push_back(*p.manufacturer);
      if (p.serialNumber) info.details.push_back(*p.serialNumber);
    }
    // A path reported twice is listed once, keeping the entry that describes the port.
    auto [it, inserted] = seen.try_emplace(info.path, list.size());
    // seen maps a path to its index in list. That index is valid only while entries are appended
    // or replaced in place, so the sorting has to wait until the loop is done.
    if (inserted) {
      list.push_back(std::move(info));
    } else if (list[it->second].details.empty() && !info.details.empty()) {
      list[it->second] = std::move(info);
    }
  }
  // Ports with details come first, then paths in byte order. A described /dev/ttyUSB0 goes before
  // a bare /dev/ttyS0, and /dev/ttyUSB10 goes before /dev/ttyUSB2 because '1' is less than '2'.
  std::stable_sort(list.begin(), list.end(), [](const PortInfo& a, const PortInfo& b) {
    const bool ae = a.details.empty(), be = b.details.empty();
    if (ae != be) return !ae;
    return a.path < b.path;  // byte order; a prefix comes first
  });
  return list;
}

namespace {

// One deleter serves three handle types; the pointer's type selects the overload, and each drops
// one reference.
struct UdevDeleter {
  void operator()(udev* u) const { udev_unref(u); }
  void operator()(udev_enumerate* e) const { udev_enumerate_unref(e); }
  void operator()(udev_device* d) const { udev_device_unref(d); }
};

std::optional<std::string> property(udev_device* dev, const char* key) {
  const char* v = udev_device_get_property_value(dev, key);
  if (!v) return std::nullopt;
  // Copied because the text belongs to the device and goes away with it.
  return std::string(v);
}

// udev's "_ENC" values escape bytes as \xHH.
std::string unescape_udev(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // The length test makes sure both digits exist before they are read. In "Acme\x20Ltd" the
    // digits 20 give byte 32, a space, and i moves 3 further plus the loop's own step, past all
    // four characters. An incomplete escape is copied as it stands.
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x' && std::isxdigit(static_cast<unsigned char>(s[i + 2])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 3]))) {
      out += static_cast<char>(std::stoi(s.substr(i + 2, 2), nullptr, 16));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::optional<std::string> read_small_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  // The input stream is tested and not ss, because inserting an empty file sets the fail bit on
  // ss. An empty file therefore gives an empty text, not nullopt.
  if (in.bad()) return std::nullopt;
  return ss.str();
}

}  // namespace

Result<std::vector<PlatformPort>> platform_ports() {
  // Declared first so that it is released last, after the enumeration and the devices made from
  // it.
  std::unique_ptr<udev, UdevDeleter> u(udev_new());
  // errno may still be 0 here, and the message then uses ENOMEM's text.
  if (!u) return fail(std::string("Couldn't list the serial ports: ") + std::strerror(errno ? errno : ENOMEM));
  std::unique_ptr<udev_enumerate, UdevDeleter> en(udev_enumerate_new(u.get()));
  if (!en) return fail(std::string("Couldn't list the serial ports: ") + std::strerror(errno ? errno : ENOMEM));
  if (int rc = udev_enumerate_add_match_subsystem(en.get(), "tty"); rc < 0) {
    // libudev returns a negative error number here, so the sign is turned for strerror.
    return fail(std::string("Couldn't list the serial ports: ") + std::strerror(-rc));
  }
  if (int rc = udev_enumerate_scan_devices(en.get()); rc < 0) {
    return fail(std::string("Couldn't list the serial ports: ") + std::strerror(-rc));
  }
  std::vector<PlatformPort> ports;
  for (udev_list_entry* e = udev_enumerate_get_list_entry(en.get()); e; e = udev_list_entry_get_next(e)) {
    std::unique_ptr<udev_device, UdevDeleter> dev(udev_device_new_from_syspath(u.get(), udev_list_entry_get_name(e)));
    // A device can disappear between the scan and this lookup; it is skipped and the rest are
    // still listed.
    if (!dev) continue;
    const char* node = udev_device_get_devnode(dev.get());
    // Virtual terminals and pseudo-terminals have no parent device.
    if (!node || !udev_device_get_parent(dev.get())) continue;
    PlatformPort p;
    p.path = node;
    const auto bus = property(dev.get(), "ID_BUS");
    // The parent is borrowed from dev, which releases it, so it must not get a deleter of its own.
    udev_device* parent = udev_device_get_parent(dev.get());
    const char* parentSubsystem = parent ? udev_device_get_subsystem(parent) : nullptr;
    // A device without ID_BUS has an empty optional, which compares unequal to any text and falls
    // through to the parent's subsystem.
    if (bus == "usb") {
      p.kind = PortKind::Usb;
      // The encoded property is preferred and needs unescaping; the database name is used only
      // when it is absent.
      if (auto m = property(dev.get(), "ID_VENDOR_ENC")) p.manufacturer = unescape_udev(*m);
      else p.manufacturer = property(dev.get(), "ID_VENDOR_FROM_DATABASE");
      if (auto m = property(dev.get(), "ID_MODEL_ENC")) p.product = unescape_udev(*m);
      else p.product = property(dev.get(), "ID_MODEL_FROM_DATABASE");
      p.serialNumber = property(dev.get(), "ID_SERIAL_SHORT");
    } else if (bus == "pci" || (parentSubsystem && std::strcmp(parentSubsystem, "pci") == 0)) {
      p.kind = PortKind::Pci;
    } else if (parentSubsystem && std::strcmp(parentSubsystem, "bluetooth") == 0) {
      p.kind = PortKind::Bluetooth;
    }
    // A device matching none of the cases keeps the kind that PlatformPort starts with.
    ports.push_back(std::move(p));
  }
  return ports;
}

// Finding no ports is a success with an empty list; only a failing udev call is an error.
Result<std::vector<PortInfo>> enumerate_ports() {
  auto ports = platform_ports();
  if (!ports) return fail(ports.error());
  return build_port_list(*ports, read_small_file);
}

// An empty list gives [], and a port without details gives [{"path":"/dev/ttyS0","details":[]}].
std::string port_list_json(const std::vector<PortInfo>& ports) {
  std::string out = "[";
  for (size_t i = 0; i < ports.size(); ++i) {
    if (i) out += ',';
    out += "{\"path\":";
    append_json_string(out, ports[i].path);
    out += ",\"details\":[";
    for (size_t k = 0; k < ports[i].details.size(); ++k) {
      if (k) out += ',';
      append_json_string(out, ports[i].details[k]);
    }
    out += "]}";
  }
  out += ']';
  return out;
}

}  // namespace pelmar
