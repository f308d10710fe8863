/*
 * Checks the visiting order and the value filter of edits/walk.h on small dictionaries built in
 * memory. The walk tests collect names as the visitor is called and compare the whole list, so a
 * missed, repeated or misplaced visit fails alike. The filter tests look at what the predicate was
 * shown and at what stays, then hold the result to a loop that removes one value at a time.
 */
#include "edits/walk.h"

#include <gtest/gtest.h>

#include "tests/test_support.h"

namespace korva {
namespace {

using testing::Item;
using testing::Value;

TEST(WalkTest, VisitsHeadRecordFirstOnEveryLevel) {
  CDataDict dict;
  for (const char* levelName : {"L1", "L2"}) {
    CDictLevel& level = dict.levels.emplace_back();
    level.head.items.push_back(Item(std::string(levelName) + "-head", 1, {}));
    // L2 gets no numbered records, so its one entry in the expected order comes from a level whose
    // recordCount() is 0.
    if (std::string(levelName) == "L1") {
      for (const char* r : {"r0", "r1"}) {
        level.records.emplace_back().items = {Item(std::string(levelName) + "-" + r + "a", 1, {}),
                                              Item(std::string(levelName) + "-" + r + "b", 1, {})};
      }
    }
  }
  std::vector<std::string> order;
  ForEachItem(dict, [&](CDictItem& item) { order.push_back(item.name); });
  EXPECT_EQ(order, (std::vector<std::string>{"L1-head", "L1-r0a", "L1-r0b", "L1-r1a", "L1-r1b", "L2-head"}));
}

TEST(WalkTest, VisitsValueSetsInOrder) {
  CDataDict dict = testing::DictWithItems({Item("A", 1, {testing::VSet("A1", {}), testing::VSet("A2", {})}),
                                           Item("B", 1, {testing::VSet("B1", {})})});
  std::vector<std::string> order;
  ForEachValueSet(dict,
                  [&](CDictItem& item, CDictVSet& vset) { order.push_back(item.name + "/" + vset.name); });
  EXPECT_EQ(order, (std::vector<std::string>{"A/A1", "A/A2", "B/B1"}));
}

TEST(FilterValuesTest, SeesEveryValueOnceInOrderAndKeepsTheRestInOrder) {
  CDictVSet vset;
  for (const char* label : {"a", "x1", "x2", "b", "x3", "c", "x4"}) vset.values.push_back(Value(label, ""));
  std::vector<std::string> seen;
  FilterValues(vset, [&](CDictValue& value) {
    seen.push_back(value.label);
    // Edited after the label is noted and before the answer, so "b!" at index 1 shows the edit
    // moving down with its value.
    value.label += "!";
    return value.label[0] != 'x';
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "x1", "x2", "b", "x3", "c", "x4"}));
  ASSERT_EQ(vset.valueCount(), 3);
  EXPECT_EQ(vset.values[0].label, "a!");
  EXPECT_EQ(vset.values[1].label, "b!");
  EXPECT_EQ(vset.values[2].label, "c!");
}

TEST(FilterValuesTest, MatchesRemovingInPlaceWithStepBack) {
  // The same decisions taken with RemoveValueAt and a step back give the same
  // value set.
  CDictVSet original;
  // The codes run 0, 2, 4, 1, 3 and repeat, so drop takes values 0, 4, 5, 9, 10 and so on to 49:
  // the first, the last and neighbouring pairs.
  for (int i = 0; i < 50; ++i) original.values.push_back(Value(std::to_string(i), std::to_string(i * 7 % 5)));
  const auto drop = [](const CDictValue& v) { return v.pairs[0].from == "0" || v.pairs[0].from == "3"; };

  CDictVSet filtered = original;
  FilterValues(filtered, [&](const CDictValue& v) { return !drop(v); });
  CDictVSet stepped = original;
  for (int i = 0; i < stepped.valueCount(); ++i) {
    if (drop(stepped.values[i])) {
      stepped.RemoveValueAt(i);
      // The next value has slid into place i; without the step back, 5 would be skipped after 4
      // goes.
      --i;
    }
  }
  EXPECT_EQ(filtered, stepped);
}

}  // namespace
}  // namespace korva
