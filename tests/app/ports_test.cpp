// The port list: which ports are shown, their texts, their order, each path once.
#include <gtest/gtest.h>

#include <map>

#include "app/ports.hpp"

using namespace pelmar;

namespace {

// The map moves into the returned closure, so the reader owns its texts and stays usable after
// this function returns. A path missing from the map answers nullopt, the same as a file that
// cannot be read.
ReadTextFile files(std::map<std::string, std::string> contents) {
  return [contents = std::move(contents)](const std::string& path) -> std::optional<std::string> {
    auto it = contents.find(path);
    if (it == contents.end()) return std::nullopt;
    return it->second;
  };
}

// Each port built here carries the default product text, yet no expected details contain it, so a
// product that slipped into the details would fail the comparisons.
PlatformPort usb(std::string path, std::optional<std::string> manufacturer, std::optional<std::string> serial,
                 std::optional<std::string> product = "FT232R") {
  return PlatformPort{std::move(path), PortKind::Usb, std::move(manufacturer), std::move(product), std::move(serial)};
}

PlatformPort other(std::string path, PortKind kind = PortKind::Unknown) {
  return PlatformPort{std::move(path), kind, std::nullopt, std::nullopt, std::nullopt};
}

}  // namespace

TEST(PortList, OrderAndDetails) {
  // Ports with details come first, then those without, and each group is ordered by path.
  // /dev/ttyUSB0 is a USB port but lands last, because it has neither manufacturer nor serial
  // number.
  const auto list = build_port_list(
      {usb("/dev/ttyUSB1", "FTDI", std::nullopt), usb("/dev/ttyUSB0", std::nullopt, std::nullopt),
       usb("/dev/ttyACM0", std::nullopt, "A12345"), other("/dev/rfcomm0", PortKind::Bluetooth),
       usb("/dev/ttyUSB10", "Prolific", "P1"), other("/dev/ttyAMA0", PortKind::Pci)},
      files({}));
  const std::vector<PortInfo> expected{
      {"/dev/ttyACM0", {"A12345"}},   {"/dev/ttyUSB1", {"FTDI"}}, {"/dev/ttyUSB10", {"Prolific", "P1"}},
      {"/dev/rfcomm0", {}},           {"/dev/ttyAMA0", {}},       {"/dev/ttyUSB0", {}},
  };
  EXPECT_EQ(list, expected);
}

TEST(PortList, LegacySerialLinesOfTypeZeroAreLeftOut) {
  // "0\n" and " 0 " both count as type 0, so white space around the number must not matter. ttyS1
  // stays because its type is 4.
  const auto list = build_port_list({other("/dev/ttyS0"), other("/dev/ttyS1"), other("/dev/ttyS2"),
                                     other("/dev/ttyS3"), other("/dev/ttyUSB0")},
                                    files({{"/sys/class/tty/ttyS0/type", "0\n"},
                                           {"/sys/class/tty/ttyS1/type", "4\n"},
                                           {"/sys/class/tty/ttyS3/type", " 0 "},
                                           {"/sys/class/tty/ttyUSB0/type", "0\n"}}));
  // ttyS2's type file cannot be read: it stays. Only ttyS lines are looked at.
  const std::vector<PortInfo> expected{{"/dev/ttyS1", {}}, {"/dev/ttyS2", {}}, {"/dev/ttyUSB0", {}}};
  EXPECT_EQ(list, expected);
}

TEST(PortList, EachPathOnceKeepingTheDescribedEntry) {
  // A path reported twice is listed once, with its details, wherever the duplicate stood.
  const auto list = build_port_list({usb("/dev/ttyUSB0", std::nullopt, std::nullopt), other("/dev/ttyACM0"),
                                     usb("/dev/ttyUSB0", "FTDI", "F1"), other("/dev/ttyACM0")},
                                    files({}));
  // Had the first, bare ttyUSB0 entry been kept, the port would have no details and would sort
  // after ttyACM0.
  const std::vector<PortInfo> expected{{"/dev/ttyUSB0", {"FTDI", "F1"}}, {"/dev/ttyACM0", {}}};
  EXPECT_EQ(list, expected);
  // Compared as text, so key order counts too, and a port without details gives an empty array,
  // not null.
  EXPECT_EQ(port_list_json(list), R"([{"path":"/dev/ttyUSB0","details":["FTDI","F1"]},{"path":"/dev/ttyACM0","details":[]}])");
  EXPECT_EQ(build_port_list({}, files({})), std::vector<PortInfo>{});
}

TEST(PortList, PrefixPathsComeFirst) {
  // Paths compare as text: the shorter prefix leads, then '0' sorts before 'a'.
  const auto list = build_port_list({other("/dev/ttyUSB10"), other("/dev/ttyUSB1"), other("/dev/ttyUSB1a")}, files({}));
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].path, "/dev/ttyUSB1");
  EXPECT_EQ(list[1].path, "/dev/ttyUSB10");
  EXPECT_EQ(list[2].path, "/dev/ttyUSB1a");
}
