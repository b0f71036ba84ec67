/*
 * Checks text helpers at compile time and at run time. The static assertions settle which argument
 * types the view-returning helpers accept, so a dangling call fails the build instead of a test.
 * The tests then feed byte strings through number parsing, lossy UTF-8 decoding, trimming,
 * splitting and Latin-1 conversion, and compare exact results.
 */
#include "core/base/text.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <utility>

namespace pelmar {
namespace {

// A view of a string that the call's own expression destroys would dangle: those calls do not
// build, while views, literals and strings that outlive the call do.
template <class S> concept TrimsWs = requires(S s) { trim_ws(std::forward<S>(s)); };
template <class S> concept TrimsStartWs = requires(S s) { trim_start_ws(std::forward<S>(s)); };
template <class S> concept TrimsEndWs = requires(S s) { trim_end_ws(std::forward<S>(s)); };
template <class S> concept SplitsWs = requires(S s) { split_ws(std::forward<S>(s)); };
template <class S> concept TakesUtf8Prefix = requires(S s) { utf8_prefix(std::forward<S>(s), 1); };
// Rejection is tested with "any", so a single helper that took a temporary would break the build;
// acceptance needs "all".
template <class S> concept ViewsAny = TrimsWs<S> || TrimsStartWs<S> || TrimsEndWs<S> || SplitsWs<S> || TakesUtf8Prefix<S>;
template <class S> concept ViewsAll = TrimsWs<S> && TrimsStartWs<S> && TrimsEndWs<S> && SplitsWs<S> && TakesUtf8Prefix<S>;
// With S as plain std::string, std::forward passes an rvalue, which stands for the temporary; the
// reference types below pass lvalues.
static_assert(!ViewsAny<std::string>);
static_assert(ViewsAll<std::string_view> && ViewsAll<const std::string&> && ViewsAll<std::string&> &&
              ViewsAll<const char*>);

// White space, one optional sign, then digits up to the first other character. No digits, or too
// large a number, gives nullopt, not 0 or a clamped value.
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

// A truncated but so far valid sequence counts as one error. In ED A0 80 the second byte cannot
// follow ED, so each of the three bytes is replaced separately.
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
  // Empty fields are kept, so columns hold their positions: n separators give n + 1 fields, and
  // empty text gives one.
  EXPECT_EQ(split_fields("a\t\tb\t", '\t'), (std::vector<std::string>{"a", "", "b", ""}));
  EXPECT_EQ(split_fields("", '\t'), std::vector<std::string>{""});
  // Here runs of white space, the no-break space included, act as one separator and yield no empty
  // pieces.
  EXPECT_EQ(split_ws("  TK\xC2\xA0 1\t\t2 "), (std::vector<std::string_view>{"TK", "1", "2"}));
  EXPECT_EQ(latin1_to_utf8("O\x85\xFF"), "O\xC2\x85\xC3\xBF");
}

}  // namespace
}  // namespace pelmar
