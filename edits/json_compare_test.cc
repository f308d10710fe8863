// Unknown members' values compared as JSON values: layout is no difference,
// and every difference is shown where it is.
#include "edits/json_compare.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

namespace korva {
namespace {

// Each change as one line: WHAT[ at PATH] and the values or positions.
std::vector<std::string> Changes(std::string_view before, std::string_view after) {
  std::vector<std::string> lines;
  // The reports arrive through the callback while DiffJson runs, and its return value is kept so
  // that the two can be checked against each other.
  const bool equal = DiffJson(before, after, [&lines](JsonChange&& change) {
    std::string line = change.what;
    // The path is empty when the whole value changed, so comparing 1 with 2 gives "changed: 1 ->
    // 2" with nothing before the colon.
    if (!change.at.empty()) line += " " + change.at;
    // A move is shown by its positions alone. They count from 1 while the path's index counts from
    // 0, so [1, 2] becoming [2, 1] reads "moved .[1] from 1 of 2 to 2 of 2".
    if (change.what == "moved") {
      line += " from " + std::to_string(change.oldPosition) + " of " + std::to_string(change.oldCount) +
              " to " + std::to_string(change.newPosition) + " of " + std::to_string(change.newCount);
    } else if (change.what == "added") {
      line += ": " + change.after;
    } else if (change.what == "removed") {
      line += ": " + change.before;
    } else {
      line += ": " + change.before + " -> " + change.after;
    }
    lines.push_back(line);
  });
  // Every test that goes through this helper thereby also checks that DiffJson returns true
  // exactly when it reported nothing.
  EXPECT_EQ(equal, lines.empty()) << before << " | " << after;
  return lines;
}

TEST(JsonCompareTest, LayoutAndEscapesAreNoDifference) {
  // The pairs cover indentation, line ends, optional and required escapes, an escaped member name,
  // and a surrogate pair against the four UTF-8 bytes of the same character.
  const std::pair<const char*, const char*> equal[] = {
      {"{\n \"a\": 1\n}", "{\n     \"a\": 1\n}"},      {"{\r\n  \"a\": [1, 2]\r\n}", "{\n  \"a\": [1,2]\n}"},
      {"\"\\u00e9\\/x\\n\"", "\"\xC3\xA9/x\\u000a\""}, {"{\"\\u0061\": true}", "{ \"a\" : true }"},
      {"\"\\ud83d\\ude00\"", "\"\xF0\x9F\x98\x80\""},  {"[]", "[ ]"},
  };
  for (const auto& [a, b] : equal) {
    EXPECT_EQ(Changes(a, b), std::vector<std::string>{}) << a << " | " << b;
    EXPECT_EQ(CompactJson(a), CompactJson(b)) << a;
  }
  // Blanks between tokens go, but the one inside "x y" belongs to the string and must stay.
  EXPECT_EQ(CompactJson("{ \"a\" : [ 1 , \"x y\" ],\n \"b\": null }"), "{\"a\":[1,\"x y\"],\"b\":null}");
}

TEST(JsonCompareTest, EveryDifferenceIsShownWhereItIs) {
  struct Case {
    const char* before;
    const char* after;
    std::vector<std::string> expected;
  };
  // The expected lines are compared as a list, so their order counts too. In the A, B, C, D case
  // the removed B is found at its old index 1, while the moved C is found at its new index 2.
  const Case cases[] = {
      {"1", "2", {"changed: 1 -> 2"}},
      // Numbers are compared as written.
      {"1.50", "1.5", {"changed: 1.50 -> 1.5"}},
      // Two members of one object changed; one changed and one added.
      {R"({"min": 1, "max": 30, "weight": 1.50})",
       R"({"min": 1, "max": 40, "weight": 2.50})",
       {"changed .max: 30 -> 40", "changed .weight: 1.50 -> 2.50"}},
      {R"({"min": 1, "max": 30})",
       R"({"min": 1, "max": 40, "weight": 2.50})",
       {"changed .max: 30 -> 40", "added .weight: 2.50"}},
      {R"({"a": 1, "b": [2], "c": 3})", R"({"a": 1, "c": 4})", {"removed .b: [2]", "changed .c: 3 -> 4"}},
      {R"({"a": {"b": [1, 2, 3]}})", R"({"a": {"b": [1, 2, 4]}})", {"changed .a.b[2]: 3 -> 4"}},
      {R"({"a": [1, 2]})", R"({"a": [1, 2, 3]})", {"added .a[2]: 3"}},
      {R"({"a": []})", R"({"a": [0]})", {"added .a[0]: 0"}},
      {R"([{"a": 1}])", R"([{"b": 1}])", {"removed .[0].a: 1", "added .[0].b: 1"}},
      {R"({"a": [1]})", R"({"a": {"x": 1}})", {"changed .a: [1] -> {\"x\":1}"}},
      {"[\"x\",\n  \"y\"]", R"(["x", "z"])", {"changed .[1]: \"y\" -> \"z\""}},
      // An element that changed inside, between two that stayed, is looked into.
      {R"([{"id": 1, "v": 2}, {"id": 2}])", R"([{"id": 1, "v": 3}, {"id": 2}])", {"changed .[0].v: 2 -> 3"}},
      {R"([1, 2, 3, 4])", R"([1, 9, 3])", {"changed .[1]: 2 -> 9", "removed .[3]: 4"}},
      // A change of order: every element out of the run that kept its order.
      {R"(["A", "B", "C", "D"])",
       R"(["A", "D", "C"])",
       {"removed .[1]: \"B\"", "moved .[2] from 3 of 4 to 3 of 3"}},
      {R"([1, 2])", R"([2, 1])", {"moved .[1] from 1 of 2 to 2 of 2"}},
      {R"([1, 2, 3])",
       R"([3, 2, 1])",
       {"moved .[1] from 2 of 3 to 2 of 3", "moved .[2] from 1 of 3 to 3 of 3"}},
      {R"([0, 0, 1])", R"([0, 1, 0])", {"moved .[2] from 2 of 3 to 3 of 3"}},
      {R"({"a": 1, "b": 2})", R"({"b": 2, "a": 1})", {"moved .a from 1 of 2 to 2 of 2"}},
      {R"({"a": [1, 2], "b": 0})",
       R"({"b": 0, "a": [2, 1]})",
       {"moved .a from 1 of 2 to 2 of 2", "moved .a[1] from 1 of 2 to 2 of 2"}},
      // Names that are not identifiers are quoted as jq writes them.
      {R"({"b c": [true]})", R"({"b c": [false]})", {"changed .[\"b c\"][0]: true -> false"}},
      {R"({"a": {"b c": 1}})", R"({"a": {"b c": 2}})", {"changed .a[\"b c\"]: 1 -> 2"}},
      {R"({"q\"\\\/\n\t\b\f\r\u0001\u007f": 1})",
       R"({"q\"\\\/\n\t\b\f\r\u0001\u007f": 2})",
       {R"(changed .["q\"\\/\n\t\b\f\r\u0001\u007f"]: 1 -> 2)"}},
      {R"({"if": 1, "1a": 1, "_x1": 1, "é": 1, "": 1})",
       R"({"if": 2, "1a": 2, "_x1": 2, "\u00e9": 2, "": 2})",
       {"changed .[\"if\"]: 1 -> 2", "changed .[\"1a\"]: 1 -> 2", "changed ._x1: 1 -> 2",
        "changed .[\"\xC3\xA9\"]: 1 -> 2", "changed .[\"\"]: 1 -> 2"}},
      // A name whose escape stands for no character keeps its spelling.
      {R"({"\ud800": 1})", R"({"\ud800": 2})", {R"(changed .["\ud800"]: 1 -> 2)"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Changes(c.before, c.after), c.expected) << c.before << " | " << c.after;
  }
}

// From an array and the changes alone, the new array can be made again:
// every element added, moved or changed stands where its change says, the
// others keep their order.
TEST(JsonCompareTest, TheNewOrderCanBeReadFromTheChanges) {
  // A fixed seed makes a failing round come back on the next run of the same build.
  std::mt19937 random(7);
  // The result lies between 0 and count - 1; count must not be 0, since it is the divisor.
  const auto pick = [&random](size_t count) { return static_cast<size_t>(random() % count); };
  const auto text = [](const std::vector<int>& list) {
    std::string json = "[";
    for (size_t k = 0; k < list.size(); ++k) {
      if (k > 0) json += ',';
      json += std::to_string(list[k]);
    }
    return json + "]";
  };
  for (int round = 0; round < 2000; ++round) {
    // Up to seven elements drawn from only six values make duplicates frequent, which tests how
    // equal elements are paired.
    std::vector<int> before(pick(8));
    for (int& element : before) element = static_cast<int>(pick(6));
    std::vector<int> after = before;
    // Zero to three edits; with none, the array must be rebuilt from no changes at all.
    for (size_t edits = pick(4); edits > 0; --edits) {
      // An empty array can only be inserted into: the other cases pick among its elements and
      // would divide by zero.
      switch (after.empty() ? 0 : pick(4)) {
        case 0:
          after.insert(after.begin() + static_cast<long>(pick(after.size() + 1)), static_cast<int>(pick(6)));
          break;
        case 1: after.erase(after.begin() + static_cast<long>(pick(after.size()))); break;
        case 2: std::swap(after[pick(after.size())], after[pick(after.size())]); break;
        default: after[pick(after.size())] = static_cast<int>(pick(6));
      }
    }
    std::map<size_t, int> placed;   // added or moved, by new position
    std::map<size_t, int> changed;  // changed where it stands, by new position
    // Indexed by old position: the elements that were removed, or that moved away from there.
    std::vector<bool> gone(before.size(), false);
    // Skips the leading ".[" and stops at the bracket, so ".[12]" gives 12.
    const auto position = [](const std::string& at) { return std::stoul(at.substr(2)); };
    DiffJson(text(before), text(after), [&](JsonChange&& change) {
      if (change.what == "removed") {
        gone.at(position(change.at)) = true;
      } else if (change.what == "added") {
        placed[position(change.at)] = std::stoi(change.after);
      } else if (change.what == "moved") {
        // A move counts as a removal at the old place and an insertion at the new one; both
        // positions are 1-based, hence the - 1.
        gone.at(static_cast<size_t>(change.oldPosition - 1)) = true;
        placed[static_cast<size_t>(change.newPosition - 1)] =
            before.at(static_cast<size_t>(change.oldPosition - 1));
      } else {
        // An empty path would make substr(2) throw. The assertion leaves only this callback, not
        // the test.
        ASSERT_FALSE(change.at.empty());
        changed[position(change.at)] = std::stoi(change.after);
      }
    });
    std::vector<int> rebuilt;
    size_t next = 0;  // the next old element that stayed
    // Each pass appends one element, so k is the new position being filled. For [0, 0, 1] to [0,
    // 1, 0], the second 0 is gone and placed at 2: position 0 takes the first 0, position 1 skips
    // to the 1, and position 2 takes the placed 0.
    for (size_t k = 0; k < after.size() + placed.size() && rebuilt.size() < after.size(); ++k) {
      if (const auto found = placed.find(k); found != placed.end()) {
        rebuilt.push_back(found->second);
        continue;
      }
      while (next < before.size() && gone[next]) ++next;
      // Running out of old elements here means the changes do not account for the new array's
      // length.
      ASSERT_LT(next, before.size()) << text(before) << " -> " << text(after);
      ++next;
      // A changed element still uses up the old element it replaces, so next has moved on either
      // way.
      const auto found = changed.find(k);
      rebuilt.push_back(found != changed.end() ? found->second : before[next - 1]);
    }
    EXPECT_EQ(rebuilt, after) << text(before) << " -> " << text(after);
  }
}

TEST(JsonCompareTest, DeepNestingNeedsNoRecursion) {
  // Deep enough that one call per level would be likely to exhaust the stack.
  const size_t depth = 200000;
  const std::string a = std::string(depth, '[') + "1" + std::string(depth, ']');
  const std::string b = std::string(depth, '[') + "2" + std::string(depth, ']');
  std::vector<JsonChange> changes;
  EXPECT_FALSE(DiffJson(a, b, [&changes](JsonChange&& change) { changes.push_back(std::move(change)); }));
  // The lines below read changes[0], so the test must stop here if there is none.
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].before, "1");
  // One leading dot, then the three characters "[0]" for each level.
  EXPECT_EQ(changes[0].at.size(), 1 + 3 * depth);
  EXPECT_TRUE(DiffJson(a, a, [](JsonChange&&) { ADD_FAILURE(); }));
}

}  // namespace
}  // namespace korva
