// Unknown members' values compared as JSON values: layout is no difference,
// and a difference is shown where it is.
#include "edits/json_compare.h"

#include <gtest/gtest.h>

namespace korva {
namespace {

TEST(JsonCompareTest, LayoutAndEscapesAreNoDifference) {
  const std::pair<const char*, const char*> equal[] = {
      {"{\n \"a\": 1\n}", "{\n     \"a\": 1\n}"},      {"{\r\n  \"a\": [1, 2]\r\n}", "{\n  \"a\": [1,2]\n}"},
      {"\"\\u00e9\\/x\\n\"", "\"\xC3\xA9/x\\u000a\""}, {"{\"\\u0061\": true}", "{ \"a\" : true }"},
      {"\"\\ud83d\\ude00\"", "\"\xF0\x9F\x98\x80\""},  {"[]", "[ ]"},
  };
  for (const auto& [a, b] : equal) {
    EXPECT_TRUE(CompareJson(a, b).equal) << a << " | " << b;
    EXPECT_EQ(CompactJson(a), CompactJson(b)) << a;
  }
  EXPECT_EQ(CompactJson("{ \"a\" : [ 1 , \"x y\" ],\n \"b\": null }"), "{\"a\":[1,\"x y\"],\"b\":null}");
}

TEST(JsonCompareTest, ADifferenceIsShownWhereItIs) {
  struct Case {
    const char* before;
    const char* after;
    const char* at;
    const char* shownBefore;
    const char* shownAfter;
  };
  const Case cases[] = {
      {"1", "2", "", "1", "2"},
      // Numbers are compared as written.
      {"1.50", "1.5", "", "1.50", "1.5"},
      {"{\"a\": {\"b\": [1, 2, 3]}}", "{\"a\": {\"b\": [1, 2, 4]}}", ".a.b[2]", "3", "4"},
      {"{\"a\": 1, \"b c\": [true]}", "{\"a\": 1, \"b c\": [false]}", ".[\"b c\"][0]", "true", "false"},
      // One list longer, or a name changed: the list or object is shown.
      {"{\"a\": [1, 2]}", "{\"a\": [1, 2, 3]}", ".a", "[1,2]", "[1,2,3]"},
      {"{\"a\": []}", "{\"a\": [0]}", ".a", "[]", "[0]"},
      {"[{\"a\": 1}]", "[{\"b\": 1}]", "[0]", "{\"a\":1}", "{\"b\":1}"},
      {"{\"a\": 1}", "{\"a\": 1, \"b\": 2}", "", "{\"a\":1}", "{\"a\":1,\"b\":2}"},
      // A change of type.
      {"{\"a\": [1]}", "{\"a\": {\"x\": 1}}", ".a", "[1]", "{\"x\":1}"},
      {"[\"x\",\n  \"y\"]", "[\"x\", \"z\"]", "[1]", "\"y\"", "\"z\""},
  };
  for (const Case& c : cases) {
    const JsonDifference difference = CompareJson(c.before, c.after);
    EXPECT_FALSE(difference.equal) << c.before;
    EXPECT_EQ(difference.at, c.at) << c.before;
    EXPECT_EQ(difference.before, c.shownBefore) << c.before;
    EXPECT_EQ(difference.after, c.shownAfter) << c.before;
    EXPECT_NE(difference.before, difference.after) << c.before;
  }
}

TEST(JsonCompareTest, DeepNestingNeedsNoRecursion) {
  const size_t depth = 200000;
  const std::string a = std::string(depth, '[') + "1" + std::string(depth, ']');
  const std::string b = std::string(depth, '[') + "2" + std::string(depth, ']');
  const JsonDifference difference = CompareJson(a, b);
  EXPECT_FALSE(difference.equal);
  EXPECT_EQ(difference.before, "1");
  EXPECT_TRUE(CompareJson(a, a).equal);
}

}  // namespace
}  // namespace korva
