#include "dictionary/json_scanner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "dictionary/format.h"

namespace korva {
namespace {

// A text handed out `chunk` bytes at a time, with no way back, and a
// scanner over it that notes the member names it does not know.
struct Scan {
  struct Unknown {
    std::string name;
    int64_t line;
    int64_t column;
    bool operator==(const Unknown&) const = default;
  };

  Scan(std::string_view text, size_t chunk) : text(text), chunk(chunk) {}

  std::string text;
  size_t chunk;
  size_t at = 0;
  std::vector<Unknown> unknown;
  ChunkReader read = [this](char* data, size_t size) {
    const size_t n = std::min({size, chunk, text.size() - at});
    std::memcpy(data, text.data() + at, n);
    at += n;
    return static_cast<ssize_t>(n);
  };
  ChunkSeeker seek;
  JsonInput::Tap tap;
  JsonScanner::UnknownMember unknownMember = [this](std::span<const Member>, std::string_view name,
                                                    int64_t line, int64_t column) {
    unknown.push_back({std::string(name), line, column});
  };

  class Scanner : public JsonScanner {
   public:
    using JsonScanner::JsonScanner;
    void Step() { ++pos_; }
  };
  Scanner scanner{read, seek, tap, unknownMember};
};

const size_t kChunks[] = {1, 2, 5, 17, 4096};

TEST(JsonScannerTest, MemberNamesMatchedWrittenPlainlyOrEscaped) {
  const std::span<const Member> rows = kPairMembers;
  const struct {
    std::string_view object;
    size_t index;            // rows.size() for an unknown name
    std::string_view raw;    // the unknown name as written
    std::string_view fault;  // the refusal, when the name is refused
  } cases[] = {
      {R"({"from": "1", "to": "2", "and some more to read"})", 0, "", ""},
      {R"({"to"  :  "2"})", 1, "", ""},
      {R"({"fr\u006fm": "1"})", 0, "", ""},
      {R"({"From": "1"})", rows.size(), R"("From")", ""},
      {R"({"t\u00f6": "1"})", rows.size(), R"("t\u00f6")", ""},
      {R"({"from" "1"})", 0, "",
       "not valid JSON: a comma, colon, bracket or brace is missing or out of place"},
  };
  for (const auto& c : cases) {
    for (const size_t chunk : kChunks) {
      SCOPED_TRACE(std::string(c.object) + " in chunks of " + std::to_string(chunk));
      Scan scan(c.object, chunk);
      ASSERT_EQ(scan.scanner.SkipSpace(), '{');
      scan.scanner.Step();
      size_t index = 99;
      std::string raw;
      const bool ok = scan.scanner.ReadKey(rows, kNamePatterns<kPairMembers>, Seen(), index, &raw);
      if (!c.fault.empty()) {
        EXPECT_FALSE(ok);
        EXPECT_EQ(scan.scanner.error().reason, c.fault);
        continue;
      }
      ASSERT_TRUE(ok) << scan.scanner.error().ToString();
      EXPECT_EQ(index, c.index);
      if (c.index == rows.size()) {
        EXPECT_EQ(raw, c.raw);
        ASSERT_EQ(scan.unknown.size(), 1u);
        EXPECT_EQ(scan.unknown[0].line, 1);
        EXPECT_EQ(scan.unknown[0].column, 2);
      } else {
        EXPECT_TRUE(scan.unknown.empty());
      }
      // Past the colon.
      EXPECT_EQ(scan.scanner.SkipSpace(), '"');
    }
  }
  // A known name met again in one object is refused at its quote.
  Scan twice("{\n  \"to\": \"1\"}", 3);
  twice.scanner.SkipSpace();
  twice.scanner.Step();
  Seen seen;
  seen.Add(1);
  size_t index = 0;
  std::string raw;
  EXPECT_FALSE(twice.scanner.ReadKey(kPairMembers, kNamePatterns<kPairMembers>, seen, index, &raw));
  EXPECT_EQ(twice.scanner.error(),
            (Error{ErrorKind::kRefused, "member 'to' appears twice in one object", 2, 3}));
}

TEST(JsonScannerTest, UnknownValuesCopiedAsWrittenAndCheckedWhereTheyStream) {
  const std::string_view values[] = {
      R"([1, {"a": [true, null]}, "x\"y\u00e9", -0.5e3])",
      "{\n  \"deep\": [[[[[]]]]],\n  \"text\": \"\\\\\"\n}",
      "12345",
      "[1, 2 3]",
      "{\"a\" 1}",
      "[1,\n  tru]",
      "[\"never closed]",
      "[\"bad \\x escape\"]",
      "{\"a\": 01}",
  };
  for (const std::string_view value : values) {
    // The value held whole and checked: what the streamed check must say.
    Scan whole(value, 1 << 20);
    std::string captured;
    const bool wholeOk = whole.scanner.CaptureValue(captured);
    if (wholeOk) {
      EXPECT_EQ(captured, value);
    }
    for (const size_t chunk : kChunks) {
      SCOPED_TRACE(std::string(value) + " in chunks of " + std::to_string(chunk));
      Scan checked(value, chunk);
      EXPECT_EQ(checked.scanner.CheckValue(), wholeOk);
      EXPECT_EQ(checked.scanner.error(), whole.scanner.error());
      // Copied into the output, which is told each time it grows.
      Scan copied(value, chunk);
      std::string output;
      static int grew;
      grew = 0;
      copied.scanner.FlushAsItGrows(output, [](JsonScanner&) { ++grew; });
      if (copied.scanner.CopyValue(output)) {
        EXPECT_EQ(output, value);
      }
      EXPECT_GT(grew, 0);
    }
  }
  // One fault said where it stands, past a line break.
  Scan bad("[1,\n  tru]", 2);
  EXPECT_FALSE(bad.scanner.CheckValue());
  EXPECT_EQ(bad.scanner.error().line, 2);
  EXPECT_EQ(bad.scanner.error().column, 3);
}

}  // namespace
}  // namespace korva
