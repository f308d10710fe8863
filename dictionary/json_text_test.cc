/*
 * Pins down the JSON text helpers with tables of literal inputs: where a value ends, where a fault
 * is reported, which bytes are escaped, and how an offset becomes a line and column. Each
 * table-driven test walks its rows and streams the row's input into the failure message, so a
 * broken case names itself. The expected offsets count bytes from the start of the input, so
 * editing an input means recounting its offset.
 */
#include "dictionary/json_text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace korva {
namespace {

TEST(SkipJsonValueTest, StopsRightAfterTheValue) {
  const struct {
    const char* in;
    size_t consumed;
  } cases[] = {
      {"1.50", 4},
      {"-0.0e+5 ,", 7},
      {"[1] ", 3},
      {" \"a b\\n\\u00e9\"}", 14},
      {"{ \"a\" : [ 1 , true , null , false ] , \"b\" : { } }", 49},
      {"[ ]", 3},
      {"[[[]],[]]", 9},
  };
  for (const auto& c : cases) {
    std::string in = c.in, what;
    const char* p = in.data();
    // Stops at the first refusal, since `p` then marks the fault and comparing it with `consumed`
    // would mean nothing.
    ASSERT_TRUE(SkipJsonValue(p, in.data() + in.size(), what)) << c.in << ": " << what;
    EXPECT_EQ(static_cast<size_t>(p - in.data()), c.consumed) << c.in;
  }
}

TEST(SkipJsonValueTest, RefusesWhatIsNotJson) {
  const struct {
    const char* in;
    // Equals the input's length when the text ends too soon ("1." gives 2); a misspelled literal
    // is reported at its first letter ("tru" gives 0).
    size_t at;  // where the fault is reported
  } cases[] = {
      {"[1 2]", 3}, {"[1,]", 3},      {"{\"a\" 1}", 5}, {"{\"a\":1,}", 7}, {"{1:2}", 1},     {"tru", 0},
      {"nul", 0},   {"01", 1},        {"1.", 2},        {"1e", 2},         {"-", 1},         {"+1", 0},
      {".5", 0},    {"12abc", 2},     {"\"\\x\"", 1},   {"\"\\u12\"", 1},  {"\"a\x01\"", 2}, {"\"abc", 4},
      {"[", 1},     {"{\"a\":[}", 6}, {"", 0},
  };
  for (const auto& c : cases) {
    std::string in = c.in, what;
    const char* p = in.data();
    EXPECT_FALSE(SkipJsonValue(p, in.data() + in.size(), what)) << c.in;
    EXPECT_EQ(static_cast<size_t>(p - in.data()), c.at) << c.in;
    // Only the presence of a reason is checked, so its wording can change without touching this
    // table.
    EXPECT_FALSE(what.empty()) << c.in;
  }
}

TEST(FindEscapeFaultTest, FindsTheFirstEscapeThatIsNoCharacter) {
  const struct {
    const char* body;
    EscapeFault::Kind kind;
    size_t offset;
  } cases[] = {
      {"", EscapeFault::kNone, 0},
      {"plain \\\" \\/ \\n \\u00e9", EscapeFault::kNone, 0},
      {"\\ud83d\\ude00 \\uDBFF\\uDFFF", EscapeFault::kNone, 0},
      {"\\ud800", EscapeFault::kLoneSurrogate, 0},
      {"ab\\uDC00", EscapeFault::kLoneSurrogate, 2},
      {"\\ud83d\\u0041", EscapeFault::kLoneSurrogate, 0},
      {"\\ud83d\\ud83d\\ude00", EscapeFault::kLoneSurrogate, 0},
      {"\\ud83d\\ude00\\ude00", EscapeFault::kLoneSurrogate, 12},
      {"\\ud83dx", EscapeFault::kLoneSurrogate, 0},
      {"x\\q", EscapeFault::kBadEscape, 1},
      {"\\u12", EscapeFault::kBadEscape, 0},
      {"\\u12g4", EscapeFault::kBadEscape, 0},
      {"ab\\", EscapeFault::kBadEscape, 2},
      // A bad escape anywhere counts before a lone surrogate: the text is no JSON.
      {"\\ud800\\q", EscapeFault::kBadEscape, 6},
      {"\\ud83d\\ud", EscapeFault::kBadEscape, 6},
      {"\\udc00 \\u12", EscapeFault::kBadEscape, 7},
  };
  for (const auto& c : cases) {
    const EscapeFault fault = FindEscapeFault(c.body);
    EXPECT_EQ(fault.kind, c.kind) << c.body;
    EXPECT_EQ(fault.offset, c.offset) << c.body;
  }
}

TEST(AppendJsonStringTest, EscapesEachByteThatNeedsItWhereverItStands) {
  // Each byte that needs an escape, and some that do not (0x20, 0x7F, a
  // UTF-8 lead byte, the neighbours of the quote and the backslash), at
  // every place of texts shorter and longer than the bytes looked at
  // together.
  const struct {
    char byte;
    std::string_view written;
  } cases[] = {
      {'"', "\\\""},       {'\\', "\\\\"}, {'\n', "\\n"},    {'\t', "\\t"},
      {'\r', "\\r"},       {'\b', "\\b"},  {'\f', "\\f"},    {'\0', "\\u0000"},
      {'\x1f', "\\u001f"}, {' ', " "},     {'\x7f', "\x7f"}, {'\xc3', "\xc3"},
      {'!', "!"},          {'#', "#"},     {'[', "["},       {']', "]"},
  };
  for (const auto& c : cases) {
    for (const size_t length : {size_t{1}, size_t{7}, size_t{8}, size_t{9}, size_t{17}}) {
      for (size_t at = 0; at < length; ++at) {
        std::string text(length, 'a');
        // Overwriting in place keeps the length, so a NUL byte is tested inside the text instead
        // of ending it.
        text[at] = c.byte;
        // Existing content shows that the call appends and does not overwrite.
        std::string out = "x";
        AppendJsonString(out, text);
        // For a quote at 2 of 7: x, the opening quote, aa, \", aaaa, the closing quote.
        const std::string want =
            "x\"" + std::string(at, 'a') + std::string(c.written) + std::string(length - at - 1, 'a') + "\"";
        EXPECT_EQ(out, want) << static_cast<int>(c.byte) << " at " << at << " of " << length;
      }
    }
  }
}

TEST(PositionOfTest, CountsLinesAndByteColumns) {
  const std::string_view text = "ab\ncd\n\xC3\xA9x";
  EXPECT_EQ(PositionOf(text, 0).line, 1);
  EXPECT_EQ(PositionOf(text, 0).column, 1);
  EXPECT_EQ(PositionOf(text, 4).line, 2);
  EXPECT_EQ(PositionOf(text, 4).column, 2);
  EXPECT_EQ(PositionOf(text, 8).line, 3);
  EXPECT_EQ(PositionOf(text, 8).column, 3);
}

}  // namespace
}  // namespace korva
