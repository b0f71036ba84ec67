#include "core/base/text.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace pelmar {
namespace {

TEST(TextTest, ParseNumberCases) {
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
  EXPECT_EQ(split_fields("a\t\tb\t", '\t'), (std::vector<std::string>{"a", "", "b", ""}));
  EXPECT_EQ(split_fields("", '\t'), std::vector<std::string>{""});
  EXPECT_EQ(split_ws("  TK\xC2\xA0 1\t\t2 "), (std::vector<std::string_view>{"TK", "1", "2"}));
  EXPECT_EQ(latin1_to_utf8("O\x85\xFF"), "O\xC2\x85\xC3\xBF");
}

}  // namespace
}  // namespace pelmar
