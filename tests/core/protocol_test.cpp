/*
 * Covers the text layer between timers and program: CRC and framing, numbers, device times on a
 * local date, lossy UTF-8, splitting, and the walk over record numbers not yet known. Most tests
 * are tables of input and expected result for functions that keep no state. The exceptions are the
 * time tests, which depend on the process time zone and set it through ZoneGuard, and the sending
 * test, which opens a link on a scripted port and follows it through success, write failure and
 * closing.
 */
#include "core/protocol.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>

#include "core/link.hpp"
#include "core/text.hpp"
#include "link_fakes.hpp"

namespace pelmar {
namespace {

using testing::ScriptedPort;

// Runs a test in a fixed time zone and restores the old one afterwards.
class ZoneGuard {
 public:
  // The old value is copied before setenv, since the pointer from getenv may no longer be valid
  // afterwards. The zone belongs to the whole process, so two guards must not overlap on different
  // threads.
  explicit ZoneGuard(const char* zone) {
    const char* old = std::getenv("TZ");
    if (old) saved_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ZoneGuard() {
    // A variable that was not set before is removed again, because an empty TZ is not the same as
    // a missing one.
    if (saved_) setenv("TZ", saved_->c_str(), 1);
    else unsetenv("TZ");
    // Makes the C library take up the restored zone; changing the variable alone need not reach
    // the local time functions.
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

// Builds expected instants independently of the zone under test, because timegm reads the fields
// as UTC whatever TZ says. The years 1 to 9999 used here fit easily into 64 bits of microseconds.
int64_t utc_us(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return static_cast<int64_t>(timegm(&tm)) * 1'000'000;
}

// Fixed vectors that pin the checksum to its published variant: 0xBB3D is the check value of
// CRC-16/ARC for the digits 1 to 9. The CRC covers the payload without the braces and is sent in
// lower case.
TEST(FrameTest, CrcAndFrameVectors) {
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
  const std::string tabbed = "a\t\tb\t";
  // The CRC of the replacement character and not of the raw byte 0xFF, since decoding comes before
  // the checksum.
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
  // The mismatch is its own alternative of the error, so get_if returns null if the line failed
  // for another reason.
  const auto* bad = std::get_if<CrcMismatch>(&got.error().detail);
  ASSERT_NE(bad, nullptr);
  // Upper case is accepted when comparing but not folded in the error, so a log shows what really
  // came in.
  EXPECT_EQ(bad->received, "3EBD");
  EXPECT_EQ(bad->calculated, "3ebc");
}

// White space and one sign may come first, then digits are read until something else follows. The
// digits are converted before the sign is applied, which is why even the smallest 64-bit number is
// refused.
TEST(FrameTest, ParseNumberCases) {
  struct Case {
    std::string text;
    std::optional<int64_t> value;
  } cases[] = {
      {"  42abc", 42},
      {"+7", 7},
      {"-3", -3},
      {"0007", 7},
      {"\xC2\xA0\t5", 5},  // Unicode white space before the number
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"--3", std::nullopt},
      {"", std::nullopt},
      {"x1", std::nullopt},
      {"+", std::nullopt},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775808", std::nullopt},  // the digits alone must fit
      {"99999999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_number(c.text), c.value) << c.text;
}

TEST(FrameTest, DeviceTimeOnALocalDate) {
  ZoneGuard zone("Europe/Tallinn");  // UTC+3 in summer, +2 in winter
  const LocalDate june{2025, 6, 10};
  struct Case {
    std::string text;
    LocalDate date;
    int64_t expected;
  } cases[] = {
      {"9:05:12.3456", june, utc_us(2025, 6, 10, 6, 5, 12) + 345'600},
      {"09:05:12.5", june, utc_us(2025, 6, 10, 6, 5, 12) + 500'000},
      {"12:00:00", june, utc_us(2025, 6, 10, 9, 0, 0)},
      {"25:00:00.0", june, utc_us(2025, 6, 10, 22, 0, 0)},  // 01:00 of the next date
      {"-1:00:00", june, utc_us(2025, 6, 9, 20, 0, 0)},     // 23:00 of the date before
      {"0:00:00.1234567", june, utc_us(2025, 6, 9, 21, 0, 0) + 1'234'567},
      {"", june, utc_us(2025, 6, 9, 21, 0, 0)},
      {"a:b:c.d", june, utc_us(2025, 6, 9, 21, 0, 0)},
      // One piece is both the hours and the seconds text; the last piece gives the seconds.
      {"7", june, utc_us(2025, 6, 10, 4, 0, 7)},
      {"5:30", june, utc_us(2025, 6, 10, 2, 30, 30)},
      // Spring forward: 03:30 does not exist and is read as UTC.
      {"3:30:00", {2025, 3, 30}, utc_us(2025, 3, 30, 3, 30, 0)},
      // Fall back: 03:30 happens twice; the earlier (summer time) instant wins.
      {"3:30:00", {2025, 10, 26}, utc_us(2025, 10, 26, 0, 30, 0)},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_device_time(c.text, c.date), c.expected) << c.text;
}

TEST(FrameTest, AbsurdDeviceTimesSaturate) {
  ZoneGuard zone("UTC");
  const LocalDate date{2025, 6, 10};
  // Times beyond the years 1 to 9999 are held at these ends instead of overflowing.
  const int64_t last_second = utc_us(9999, 12, 31, 23, 59, 59);
  const int64_t first_second = utc_us(1, 1, 1, 0, 0, 0);
  EXPECT_EQ(parse_device_time("1000000000000:00:00", date), last_second);
  EXPECT_EQ(parse_device_time("9223372036854775807:9223372036854775807:9223372036854775807", date), last_second);
  EXPECT_EQ(parse_device_time("-9223372036854775807:00:00", date), first_second);
  // The fraction is added after the date has been limited, and that sum can overflow as well, so
  // it stops at the limits of the 64-bit range.
  EXPECT_EQ(parse_device_time("1000000000000:00:00.9223372036854775807", date), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(parse_device_time("-1000000000000:00:00.-9223372036854775807", date), std::numeric_limits<int64_t>::min());
}

TEST(FrameTest, LocalDateOfAnInstant) {
  ZoneGuard zone("Europe/Tallinn");
  const LocalDate d = local_date_of(utc_us(2025, 6, 9, 21, 30, 0));  // 00:30 local on the 10th
  EXPECT_EQ(d.year, 2025);
  EXPECT_EQ(d.month, 6);
  EXPECT_EQ(d.day, 10);
}

// A caller can tell a failing port from a closed one by the error text; the first is passed on
// exactly as the port gave it.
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

  close_link(**link);
  auto closed = send_framed(**link, "TK 1 4");
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().text, "the port is closed");
}

// A sequence that is merely cut short gives one replacement. Where the second byte can never
// follow the first, as in surrogates, overlong forms and values past the top, each byte gets its
// own, so ED A0 80 gives three.
TEST(TextTest, LossyUtf8ReplacesEachInvalidSequence) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "plain"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},                                   // cut short: one replacement
      {"\xE2\x82\xAC", "\xE2\x82\xAC"},                               // the euro sign
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},       // a surrogate
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                       // overlong
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // past U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(decode_utf8_lossy(c.in), c.out) << c.in;
}

TEST(TextTest, UnicodeTrimAndSplits) {
  EXPECT_EQ(trim_ws("\xE3\x80\x80 x y\t\xE2\x80\xA8\r\n"), "x y");
  EXPECT_EQ(trim_ws("\xC2\x85"), "");
  // Splitting at a character keeps empty fields, also after a trailing tab, so field positions
  // stay fixed. Splitting at white space below drops them.
  EXPECT_EQ(split_fields("a\t\tb\t", '\t'), (std::vector<std::string>{"a", "", "b", ""}));
  EXPECT_EQ(split_fields("", '\t'), std::vector<std::string>{""});
  EXPECT_EQ(split_ws("  TK\xC2\xA0 1\t\t2 "), (std::vector<std::string_view>{"TK", "1", "2"}));
  // Each Latin-1 byte is the code point of the same number, so bytes from 0x80 up become two bytes
  // in UTF-8.
  EXPECT_EQ(latin1_to_utf8("O\x85\xFF"), "O\xC2\x85\xC3\xBF");
}

TEST(UnknownNumbersTest, SkipsKnownNumbersAndEnds) {
  // Both ends belong to the range, and the known numbers need not be sorted.
  UnknownNumbers some(1, 5, {4, 2});
  std::vector<uint32_t> got;
  while (auto n = some.next_unknown_number()) got.push_back(*n);
  EXPECT_EQ(got, (std::vector<uint32_t>{1, 3, 5}));
  EXPECT_EQ(some.next_unknown_number(), std::nullopt);

  // A start beyond the end is an empty range, not an error.
  UnknownNumbers empty(5, 4, {});
  EXPECT_EQ(empty.next_unknown_number(), std::nullopt);

  // The range ends at the largest 32-bit number. A plain counter would wrap to 0 after it and go
  // on, so the end has to be noticed without stepping past it.
  UnknownNumbers top(4294967294u, 4294967295u, {});
  EXPECT_EQ(top.next_unknown_number(), 4294967294u);
  EXPECT_EQ(top.next_unknown_number(), 4294967295u);
  EXPECT_EQ(top.next_unknown_number(), std::nullopt);
}

}  // namespace
}  // namespace pelmar
