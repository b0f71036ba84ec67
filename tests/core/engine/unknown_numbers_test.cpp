/*
 * Checks that UnknownNumbers walks an inclusive range upwards, leaves out the known numbers and
 * returns nullopt at the end.
 */
#include "core/engine/unknown_numbers.hpp"

#include <gtest/gtest.h>

namespace pelmar {
namespace {

TEST(UnknownNumbersTest, SkipsKnownNumbersAndEnds) {
  UnknownNumbers some(1, 5, {4, 2});
  std::vector<uint32_t> got;
  while (auto n = some.next_unknown_number()) got.push_back(*n);
  EXPECT_EQ(got, (std::vector<uint32_t>{1, 3, 5}));
  EXPECT_EQ(some.next_unknown_number(), std::nullopt);

  UnknownNumbers empty(5, 4, {});
  EXPECT_EQ(empty.next_unknown_number(), std::nullopt);

  // The range ends at the largest uint32_t, where counting one further would wrap to 0.
  UnknownNumbers top(4294967294u, 4294967295u, {});
  EXPECT_EQ(top.next_unknown_number(), 4294967294u);
  EXPECT_EQ(top.next_unknown_number(), 4294967295u);
  EXPECT_EQ(top.next_unknown_number(), std::nullopt);
}

}  // namespace
}  // namespace pelmar
