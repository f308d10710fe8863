#include "dictionary/json_tokens.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "dictionary/json_text.h"

namespace korva {
namespace {

// What a ValueShape says of `text`, a value as the reader finds its extent,
// shown to it as the reader shows it: a run of blanks as one token, each
// string whole, every other byte on its own, then the end. The reason and
// the offset of the fault; an empty reason when there is none.
struct Said {
  std::string reason;
  int64_t at = -1;
  bool operator==(const Said&) const = default;
};
Said Shape(std::string_view text) {
  ValueShape shape;
  size_t i = 0;
  bool ok = true;
  while (ok && i < text.size()) {
    const int64_t at = static_cast<int64_t>(i);
    if (IsSpace(text[i])) {
      ok = shape.Step(ValueShape::kBlank, at);
      while (i < text.size() && IsSpace(text[i])) ++i;
    } else if (text[i] == '"') {
      ok = shape.Step(ValueShape::kString, at);
      for (++i; text[i] != '"'; i += text[i] == '\\' ? 2 : 1) {
      }
      ++i;
    } else {
      ok = shape.Step(static_cast<unsigned char>(text[i]), at);
      ++i;
    }
  }
  if (ok) ok = shape.Step(ValueShape::kEnd, static_cast<int64_t>(text.size()));
  return ok ? Said{} : Said{shape.reason(), shape.at()};
}

// What the check of a value held whole says of it.
Said Whole(std::string_view text) {
  const char* p = text.data();
  std::string why;
  if (SkipJsonValue(p, text.data() + text.size(), why)) return {};
  return {why, p - text.data()};
}

TEST(ValueShapeTest, SaysWhatTheCheckOfAValueHeldWholeSays) {
  const std::string_view values[] = {
      "0",
      "-0.5e+3",
      "1E5",
      "true",
      "false",
      "null",
      R"("s")",
      "[]",
      "{}",
      "[ ]",
      "{ }",
      "[[[]]]",
      R"([1e5, -0.5, true, false, null, "s", {"k": [], "l": {}}])",
      R"({ "a" : [ 1 , "]" ] })",
      // Numbers cut short or run on.
      "01",
      "1.",
      "1e",
      "1E+",
      "-",
      "-x",
      "1.e5",
      "[0 ]",
      "[0.]",
      "[-]",
      "[1e+ ]",
      "12abc",
      "[12abc]",
      R"([1"a"])",
      // Literals.
      "tru",
      "nullx",
      "x",
      ":",
      R"([t"x"])",
      "[nul]",
      "[nulll]",
      "[falsy]",
      // Separators, names and brackets out of place.
      "[1 2]",
      "[1,]",
      "[,1]",
      R"({"a" 1})",
      R"({"a":})",
      R"({"a":1,})",
      "{,}",
      "{1: 2}",
      R"({"a":[1}])",
      R"(["a"1])",
      "[}",
      "{]",
      R"({"a": 1 "b": 2})",
  };
  for (const std::string_view value : values) EXPECT_EQ(Shape(value), Whole(value)) << value;
}

TEST(ValueShapeTest, SaysWhereALiteralCutShortStarts) {
  // The fault is found at the byte that breaks the literal, and said at its
  // start: the reader keeps that place while a literal is open.
  ValueShape shape;
  EXPECT_EQ(shape.Pending(), -1);
  ASSERT_TRUE(shape.Step('[', 10));
  ASSERT_TRUE(shape.Step('t', 11));
  EXPECT_EQ(shape.Pending(), 11);
  ASSERT_TRUE(shape.Step('r', 12));
  EXPECT_FALSE(shape.Step(']', 13));
  EXPECT_EQ(shape.reason(), "expected a JSON value");
  EXPECT_EQ(shape.at(), 11);
  // Nothing after the first fault counts.
  EXPECT_FALSE(shape.Step(ValueShape::kEnd, 14));
  EXPECT_EQ(shape.at(), 11);
}

}  // namespace
}  // namespace korva
