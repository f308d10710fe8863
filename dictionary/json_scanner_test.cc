#include "dictionary/json_scanner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <span>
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

// What the quick check and copy of an unknown value (CheckValue,
// CopyValue) find must be what the step-by-step ones find: the same
// verdict, the same fault at the same place, the same bytes, and the
// reading left at the same place, in any chunks.
struct Outcome {
  bool ok;
  Error error;
  int64_t at;  // where the reading stands after a value taken
  std::string copied;
  bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  return os << (o.ok ? "taken" : "refused") << " " << o.error.ToString() << " at " << o.at << " copied "
            << o.copied.size() << " bytes";
}

enum class Way { kCheck, kCheckStepByStep, kCopy, kCopyTokenByToken };

Outcome Take(std::string_view text, size_t chunk, Way way) {
  Scan scan(text, chunk);
  Outcome o{};
  switch (way) {
    case Way::kCheck: o.ok = scan.scanner.CheckValue(); break;
    case Way::kCheckStepByStep: o.ok = scan.scanner.CheckValueStepByStep(); break;
    case Way::kCopy: o.ok = scan.scanner.CopyValue(o.copied); break;
    case Way::kCopyTokenByToken: o.ok = scan.scanner.CopyValueTokenByToken(o.copied); break;
  }
  o.error = scan.scanner.error();
  o.at = o.ok ? scan.scanner.Here() : -1;
  if (!o.ok) o.copied.clear();  // what a copy that failed appended is not used
  return o;
}

// Checks and copies `text` (a value and what follows it) both ways in each
// of `chunks`; false, having said why, at the first difference.
bool AgreeInChunks(std::string_view text, std::span<const size_t> chunks) {
  for (const size_t chunk : chunks) {
    const Outcome quick = Take(text, chunk, Way::kCheck);
    const Outcome exact = Take(text, chunk, Way::kCheckStepByStep);
    if (quick != exact) {
      ADD_FAILURE() << "checked in chunks of " << chunk << ": " << quick << " but step by step " << exact
                    << "\n  " << std::string(text.substr(0, 300));
      return false;
    }
    const Outcome copy = Take(text, chunk, Way::kCopy);
    const Outcome tokens = Take(text, chunk, Way::kCopyTokenByToken);
    if (copy != tokens) {
      ADD_FAILURE() << "copied in chunks of " << chunk << ": " << copy << " but token by token " << tokens
                    << "\n  " << std::string(text.substr(0, 300));
      return false;
    }
  }
  return true;
}

// The seeds and what is done to them: a value in each shape the quick
// paths take or hand over, each byte replaced by one that matters to JSON,
// dropped, or doubled.
class QuickCheckAndCopyTest : public ::testing::TestWithParam<std::string_view> {};

// One seed a test, so that they run side by side.
INSTANTIATE_TEST_SUITE_P(
    JsonScannerTest, QuickCheckAndCopyTest,
    ::testing::Values(R"([0, "cell", [0.0, null, {"k": true}]])",
                      R"({"a": [1, -2.5e+3, 0, false], "b": {}, "c": [], "d": {"e": "f\"g"}})",
                      "{\n  \"t\" : \"\\u00e9\xc3\xa9\",\n  \"n\":-0.25E-2 ,\"l\":[ null,true ]\n}",
                      "[[[[[]]]], {\"\": [{}]}]", "-12.5e7", "true", "\"a\\nb\"", "[1,2,3]"),
    [](const ::testing::TestParamInfo<std::string_view>& info) { return std::to_string(info.index); });

TEST_P(QuickCheckAndCopyTest, AgreeWithTheStepByStepOnesOnEveryValue) {
  const std::string_view seed = GetParam();
  const char replacements[] = {'"', '\\', '{', '}', '[', ']', ',', ':', ' ',    '\n',   '0',
                               '1', '-',  '+', '.', 'e', 't', 'n', 'x', '\x01', '\xc3', '\xff'};
  const std::string_view afters[] = {"", ", \"next\": 1}", " ]", "\t}x"};
  const size_t chunks[] = {1, 2, 3, 5, 7, 13, 64, 65, 4096};
  std::vector<std::string> values{std::string(seed)};
  for (size_t k = 0; k < seed.size(); ++k) {
    for (const char r : replacements) {
      std::string v(seed);
      v[k] = r;
      values.push_back(v);
    }
    values.push_back(std::string(seed).erase(k, 1));
    values.push_back(std::string(seed).insert(k, 1, seed[k]));
  }
  for (const std::string& value : values) {
    for (const std::string_view after : afters) {
      const std::string text = value + std::string(after);
      // Chunks as long as the text or longer all read it in one go: the
      // first of them stands for the rest.
      std::vector<size_t> distinct;
      for (const size_t chunk : chunks) {
        distinct.push_back(chunk);
        if (chunk >= text.size()) break;
      }
      if (!AgreeInChunks(text, distinct)) return;
    }
  }
}

// Values longer than the buffer's read size, with a fault put at each of
// many places near a refill of the buffer and at its end, long numbers,
// long strings, long runs of white space, brackets nested deep.
TEST(JsonScannerTest, QuickCheckAndCopyAgreeWithTheStepByStepOnesAcrossRefills) {
  std::string many = "[";
  while (many.size() < (280 << 10)) {
    const std::string n = std::to_string(many.size());
    many += "[" + n + ", \"cell\", [" + n + ".5, null, {\"k\": true}]], ";
  }
  many += "0]";
  const size_t chunks[] = {(64 << 10) + 3, 1 << 20};
  ASSERT_TRUE(AgreeInChunks(many, chunks));
  ASSERT_TRUE(Take(many, 4096, Way::kCheck).ok);
  const char faults[] = {'}', '"', '\\', 'x', '\x01', ' '};
  // Around a read of 256 KiB (the reader's chunk), of four of the chunks
  // above, and at the end.
  std::vector<size_t> places;
  for (const size_t edge : {size_t{256 << 10}, size_t{(64 << 10) + 3} * 4, many.size() - 1}) {
    for (size_t d = 0; d < 70; d += 5) {
      places.push_back(edge - d);
      if (edge + d < many.size()) places.push_back(edge + d);
    }
  }
  for (const size_t at : places) {
    for (const char fault : faults) {
      std::string bad = many;
      bad[at] = fault;
      if (!AgreeInChunks(bad, chunks)) return;
    }
  }
  // A number longer than the quick check reads on for, a string of a
  // megabyte with escapes, blank runs just under and over 1 MiB, in lists
  // and objects nested deeper than 64 levels.
  const std::string digits(5000, '7');
  const std::string deep(100, '[');
  const std::string undeep(100, ']');
  const std::string longValues[] = {
      "[1, " + digits + ", 2]",
      "[1, " + digits + "x]",
      "[\"" + std::string(1 << 20, 'a') + "\\n\", 1]",
      "[1," + std::string((1 << 20) - 2, ' ') + "2]",
      "[1," + std::string((1 << 20) + 2, '\n') + "2]",
      "{\"a\":" + std::string((64 << 10) + 100, ' ') + "1}",
      deep + "{\"a\": 1}" + undeep,
      deep + "{\"a\" 1}" + undeep,
      deep + "1" + std::string(99, ']') + "}",
      deep + "1" + std::string(99, ']'),
  };
  for (const std::string& value : longValues) {
    if (!AgreeInChunks(value + ", 1]", chunks)) return;
  }
}

}  // namespace
}  // namespace korva
