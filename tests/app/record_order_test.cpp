/*
 * Sorts lists of pointers into a record store and checks the order that results, the tie-breaks,
 * and the copying of the first few entries. The records themselves never move, so a store must
 * outlive the pointers and must not grow while they are in use. Bibs serve as labels for reading
 * an order back.
 */
#include "app/record_order.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelmar {
namespace {

// The last two arguments share a type and are easy to swap: acquired decides sort_recent, micros
// decides sort_by_device_time.
Record rec(std::string bib, uint32_t device, uint32_t number, int64_t acquired, int64_t micros) {
  Record r;
  r.deviceNum = device;
  r.recordNum = number;
  r.enteredBib = std::move(bib);
  r.acquired = acquired;
  r.microseconds = micros;
  return r;
}

std::vector<std::string> bibs(const RecordRefs& refs) {
  std::vector<std::string> out;
  for (const Record* r : refs) out.push_back(r->enteredBib);
  return out;
}

struct OrderCase {
  const char* name;
  std::vector<Record> store;  // store order
  void (*sort)(RecordRefs&);
  std::vector<std::string> expected;
};

TEST(RecordViews, OrderingsAreStableWithTheirTieBreaks) {
  // Read as signed 32-bit, 4'000'000'000 would be negative and fall behind 2. In the last row
  // neither the record numbers 9, 2, 5 nor the acquired values 900, 100, 500 give x, y, z in
  // either direction, so a tie-break on them would show.
  const std::vector<OrderCase> cases = {
      {"recent: newest acquired first",
       {rec("a", 1, 1, 100, 0), rec("b", 1, 2, 300, 0), rec("c", 1, 3, 200, 0)},
       sort_recent,
       {"b", "c", "a"}},
      {"recent: same microsecond, higher record number first",
       {rec("low", 1, 4, 500, 0), rec("high", 1, 5, 500, 0)},
       sort_recent,
       {"high", "low"}},
      {"recent: same acquired and number on two timers keep store order",
       {rec("first", 1, 7, 500, 0), rec("second", 2, 7, 500, 0), rec("third", 3, 7, 500, 0)},
       sort_recent,
       {"first", "second", "third"}},
      {"recent: signed acquired, record numbers compared unsigned",
       {rec("neg", 1, 1, -5, 0), rec("big", 1, 4'000'000'000u, 0, 0), rec("small", 1, 2, 0, 0)},
       sort_recent,
       {"big", "small", "neg"}},
      {"device time: latest time of day first",
       {rec("a", 1, 1, 0, 10), rec("b", 1, 2, 0, 30), rec("c", 1, 3, 0, -20)},
       sort_by_device_time,
       {"b", "a", "c"}},
      {"device time: equal times keep store order",
       {rec("x", 1, 9, 900, 50), rec("y", 1, 2, 100, 50), rec("z", 1, 5, 500, 50)},
       sort_by_device_time,
       {"x", "y", "z"}},
  };
  for (const OrderCase& c : cases) {
    RecordRefs refs;
    // r must be a reference into the store; the address of a copy would dangle after each turn.
    for (const Record& r : c.store) refs.push_back(&r);
    c.sort(refs);
    EXPECT_EQ(bibs(refs), c.expected) << c.name;
  }
}

TEST(RecordViews, DeviceViewsSortNumericallyAndStably) {
  struct View {
    uint32_t deviceNum;
    std::string tag;
  };
  // As text 10 would come before 2, and the two entries for device 2 must keep their order.
  std::vector<View> views = {{10, "ten"}, {2, "two-a"}, {1, "one"}, {2, "two-b"}, {4'000'000'000u, "big"}};
  sort_device_views(views);
  std::vector<std::string> tags;
  for (const View& v : views) tags.push_back(v.tag);
  EXPECT_EQ(tags, (std::vector<std::string>{"one", "two-a", "two-b", "ten", "big"}));
}

TEST(RecordViews, TakeRecordsCopiesTheFirstN) {
  std::vector<Record> store = {rec("a", 1, 1, 0, 0), rec("b", 1, 2, 0, 0), rec("c", 1, 3, 0, 0)};
  // The pointers run c, a, b, unlike the store, so "first" means first in refs.
  RecordRefs refs = {&store[2], &store[0], &store[1]};

  std::vector<Record> two = take_records(refs, 2);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0], store[2]);
  EXPECT_EQ(two[1], store[0]);
  store[2].enteredBib = "changed";  // the taken list owns its copies
  EXPECT_EQ(two[0].enteredBib, "c");

  // A count beyond the list's size is capped, here 500 to 3.
  EXPECT_EQ(take_records(refs, 500).size(), 3u);
  EXPECT_TRUE(take_records(refs, 0).empty());
  EXPECT_TRUE(take_records({}, 100).empty());
}

}  // namespace
}  // namespace pelmar
