/*
 * Pins down the text frame "{payload}crc\r\n" in both directions, then its way out through an open
 * link. The first test builds frames from payloads, the next two feed received lines to
 * parse_frame and check the fields or the error that come back, and the last sends through a
 * ScriptedPort and looks at what was written there. The tests share no state, and each table row
 * holds an input beside the exact result expected.
 */
#include "core/link/frame.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/link/link.hpp"
#include "core/support/link_fakes.hpp"

namespace pelmar {
namespace {

using testing::ScriptedPort;

TEST(FrameTest, CrcAndFrameVectors) {
  // The CRC covers the payload without its braces and goes out as four lowercase hex digits. The
  // payload isn't escaped: "{AK 1" is framed as "{{AK 1}3458".
  struct Case {
    std::string payload;
    uint16_t crc;
    std::string frame;
  } cases[] = {
      {"TK 1 1", 0xC12B, "{TK 1 1}c12b\r\n"},
      {"AK 1", 0x3EBC, "{AK 1}3ebc\r\n"},
      {"123456789", 0xBB3D, "{123456789}bb3d\r\n"},
      {"TK 1 3", 0x00AA, "{TK 1 3}00aa\r\n"},  // zero padded
      {"{AK 1", 0x3458, "{{AK 1}3458\r\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(crc16_arc(c.payload), c.crc) << c.payload;
    EXPECT_EQ(format_frame(c.payload), c.frame) << c.payload;
  }
}

TEST(FrameTest, ParseFrameCases) {
  // Neighbouring and trailing tabs produce empty fields, so this payload splits into "a", "", "b"
  // and "".
  const std::string tabbed = "a\t\tb\t";
  // EF BF BD is U+FFFD in UTF-8, the replacement for an invalid byte such as FF. The frame must
  // carry the CRC of these three bytes, not of the FF in the line.
  const std::string invalid_payload_crc = fmt::format("{:04x}", crc16_arc("\xEF\xBF\xBD"));
  struct Case {
    std::string line;
    std::vector<std::string> fields;  // empty: an error is expected
    std::string error;
  } cases[] = {
      {"{TK 1 1}c12b\r\n", {"TK 1 1"}, ""},
      {"{TK 1 1}c12b", {"TK 1 1"}, ""},
      {"{TK 1 1}C12B\r\n", {"TK 1 1"}, ""},
      {"{TK 1 1}zzzz\r\n", {}, "CRC mismatch (received zzzz, calculated c12b)"},
      {"{TK 1 1}c1_b\r\n", {}, "CRC mismatch (received c1_b, calculated c12b)"},
      {"{TK 1 1}c12\r\n", {}, "no CRC frame in {TK 1 1}c12"},
      // The four characters after the first "}" include "{", so the search moves on.
      {"{a}x{TK 1 1}c12b\r\n", {"TK 1 1"}, ""},
      {"{}abcd\r\n", {}, "no CRC frame in {}abcd"},
      {"no frame here\r\n", {}, "no CRC frame in no frame here"},
      {"{TK 1 1 c12b\r\n", {}, "no CRC frame in {TK 1 1 c12b"},
      {"{{AK 1}3458\r\n", {"{AK 1"}, ""},
      {"{" + tabbed + "}" + fmt::format("{:04x}", crc16_arc(tabbed)) + "\r\n", {"a", "", "b", ""}, ""},
      // Noise around the frame, and a second frame, are ignored.
      {"~~{AK 1}3ebc{AK 2}0000 tail\r\n", {"AK 1"}, ""},
      // Invalid UTF-8 is replaced before anything else, the CRC included.
      {"\xFF{AK 1}3ebc\r\n", {"AK 1"}, ""},
      {"{\xFF}" + invalid_payload_crc + "\r\n", {"\xEF\xBF\xBD"}, ""},
      {"\xFF\xFE\r\n", {}, "no CRC frame in \xEF\xBF\xBD\xEF\xBF\xBD"},
      // Trailing white space in the Unicode sense is cut from the quoted line.
      {"abc\xC2\xA0 \r\n", {}, "no CRC frame in abc"},
      {"", {}, "no CRC frame in "},
  };
  for (const auto& c : cases) {
    auto got = parse_frame(c.line);
    // An empty field list marks an error case, so this table can't express a line that parses to
    // no fields.
    if (c.fields.empty()) {
      ASSERT_FALSE(got.ok()) << c.line;
      EXPECT_EQ(got.error().text(), c.error) << c.line;
    } else {
      ASSERT_TRUE(got.ok()) << c.line << ": " << got.error().text();
      EXPECT_EQ(*got, c.fields) << c.line;
    }
  }
}

TEST(FrameTest, MismatchKeepsReceivedCharactersAsTheyArrived) {
  auto got = parse_frame("{AK 1}3EBD\r\n");
  ASSERT_FALSE(got.ok());
  const auto* bad = std::get_if<CrcMismatch>(&got.error().detail);
  // get_if gives null when the error holds another alternative, so the test must stop here before
  // bad is read.
  ASSERT_NE(bad, nullptr);
  EXPECT_EQ(bad->received, "3EBD");
  EXPECT_EQ(bad->calculated, "3ebc");
}

TEST(FrameTest, SendFramedWritesOneFrameAndPassesTheWriteError) {
  auto port = ScriptedPort::make();
  auto link = open_link(port->opener(), "/dev/fake", nullptr);
  ASSERT_TRUE(link.ok());
  ASSERT_TRUE(send_framed(**link, "TK 1 3").ok());
  EXPECT_EQ(port->writes(), std::vector<std::string>{"{TK 1 3}00aa\r\n"});
  EXPECT_EQ(port->flushes(), 1);

  port->fail_writes(io_error(IoKind::Other, "Input/output error"));
  auto failed = send_framed(**link, "TK 1 4");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text, "Input/output error");

  // After the close the error is the link's own text, no longer the port's.
  close_link(**link);
  auto closed = send_framed(**link, "TK 1 4");
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().text, "the port is closed");
}

}  // namespace
}  // namespace pelmar
