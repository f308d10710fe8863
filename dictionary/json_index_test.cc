#include "dictionary/json_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace korva {
namespace {

// Where the list or object at `start` ends, found as the reader's step over
// finds it: from `start` alone, by quotes, backslashes inside strings and
// brackets; nothing where a bracket does not match or the text ends first.
std::optional<ValueEnd> EndByHand(std::string_view text, size_t start) {
  if (start >= text.size() || (text[start] != '{' && text[start] != '[')) return std::nullopt;
  std::string open;
  bool inString = false;
  for (size_t i = start; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      open.push_back(c);
    } else if (c == '}' || c == ']') {
      if (open.back() != (c == '}' ? '{' : '[')) return std::nullopt;
      open.pop_back();
      if (open.empty()) {
        ValueEnd end{static_cast<int64_t>(i + 1), 0, -1};
        for (size_t k = start; k <= i; ++k) {
          if (text[k] == '\n') {
            ++end.newlines;
            end.lastNewline = static_cast<int64_t>(k);
          }
        }
        return end;
      }
    }
  }
  return std::nullopt;
}

// A JSON text of nested objects and lists, with texts holding brackets,
// quotes, backslashes and line breaks, members written with and without
// blanks around their colons, and the places of the lists and objects that
// are a member's value right after its colon (those the scan must find).
struct Generated {
  std::string text;
  std::vector<size_t> members;
};

class Generator {
 public:
  explicit Generator(unsigned seed) : random_(seed) {}

  Generated Make(int size) {
    Generated out;
    budget_ = size;
    Value(out, 0);
    return out;
  }

 private:
  int Pick(int n) { return static_cast<int>(random_() % static_cast<unsigned>(n)); }

  void Blank(std::string& text) {
    static const char* const kBlanks[] = {"", "", " ", "\n", "\n    ", "\t", " \r\n"};
    text += kBlanks[Pick(7)];
  }

  void Text(std::string& text) {
    static const char* const kPieces[] = {"a",   "{", "}", "[", "]",  "\\\"", "\\\\",
                                          "\\n", ":", ",", "é", "\n", " "};
    text += '"';
    for (int n = Pick(6); n > 0; --n) text += kPieces[Pick(13)];
    text += '"';
  }

  void Value(Generated& out, int depth) {
    --budget_;
    const int kind = depth == 0 ? 0 : depth > 8 || budget_ <= 0 ? 2 + Pick(2) : Pick(4);
    std::string& text = out.text;
    if (kind == 2) {
      Text(text);
      return;
    }
    if (kind == 3) {
      text += std::to_string(Pick(1000));
      return;
    }
    const bool object = kind == 0;
    text += object ? '{' : '[';
    for (int n = Pick(5); n > 0; --n) {
      Blank(text);
      if (object) {
        Text(text);
        // Those written otherwise are not told apart from elements of lists.
        static const char* const kColons[] = {":", ": ", " : ", ":\n  "};
        const int colon = Pick(4);
        text += kColons[colon];
        const size_t at = text.size();
        Value(out, depth + 1);
        if (colon < 3 && (text[at] == '{' || text[at] == '[')) out.members.push_back(at);
      } else {
        Value(out, depth + 1);
      }
      Blank(text);
      if (n > 1) text += ',';
    }
    text += object ? '}' : ']';
  }

  std::mt19937 random_;
  int budget_ = 0;
};

std::vector<BracketScan::Found> ScanInPieces(std::string_view text, size_t start, size_t piece,
                                             bool* failed = nullptr, size_t maxDepth = 1 << 16) {
  BracketScan scan(maxDepth);
  scan.Restart(static_cast<int64_t>(start));
  std::vector<BracketScan::Found> found;
  bool ok = true;
  for (size_t at = start; at < text.size() && ok; at += piece) {
    ok = scan.Feed(text.data() + at, std::min(piece, text.size() - at), found);
  }
  if (failed != nullptr) *failed = !ok;
  return found;
}

constexpr size_t kPieces[] = {1, 2, 3, 5, 63, 64, 65, 127, 129, 1000, 1 << 20};

TEST(BracketScanTest, FindsTheEndOfEveryMembersValueExactlyHoweverTheTextIsCut) {
  for (unsigned seed = 0; seed < 60; ++seed) {
    const Generated g = Generator(seed).Make(40 + static_cast<int>(seed) * 6);
    for (const size_t piece : kPieces) {
      bool failed = true;
      const std::vector<BracketScan::Found> found = ScanInPieces(g.text, 0, piece, &failed);
      EXPECT_FALSE(failed) << "seed " << seed << ", pieces of " << piece;
      for (const BracketScan::Found& f : found) {
        EXPECT_EQ(std::optional<ValueEnd>(f.end), EndByHand(g.text, static_cast<size_t>(f.start)))
            << "seed " << seed << ", pieces of " << piece << ", at " << f.start;
      }
      for (const size_t member : g.members) {
        const bool any = std::any_of(found.begin(), found.end(),
                                     [&](const BracketScan::Found& f) { return f.start == int64_t(member); });
        EXPECT_TRUE(any) << "seed " << seed << ", pieces of " << piece << ", the member at " << member;
      }
    }
  }
}

TEST(BracketScanTest, StartedAgainAtAValueFindsTheEndsFromThere) {
  for (unsigned seed = 0; seed < 60; ++seed) {
    const Generated g = Generator(seed + 1000).Make(60);
    for (const size_t start : g.members) {
      for (const size_t piece : {1, 7, 64, 100}) {
        const std::vector<BracketScan::Found> found = ScanInPieces(g.text, start, piece);
        for (const BracketScan::Found& f : found) {
          EXPECT_EQ(std::optional<ValueEnd>(f.end), EndByHand(g.text, static_cast<size_t>(f.start)))
              << "seed " << seed << ", from " << start << ", at " << f.start;
        }
        for (const size_t member : g.members) {
          if (member < start) continue;
          EXPECT_TRUE(std::any_of(found.begin(), found.end(),
                                  [&](const BracketScan::Found& f) { return f.start == int64_t(member); }))
              << "seed " << seed << ", from " << start << ", the member at " << member;
        }
      }
    }
  }
}

// A spoiled text: whatever the scan finds is what the step over finds from
// the same place, and where that finds nothing, the scan gives nothing.
TEST(BracketScanTest, GivesNoWrongEndInASpoiledText) {
  std::mt19937 random(7);
  static const char kBytes[] = "{}[]\"\\ :\n";
  for (unsigned seed = 0; seed < 300; ++seed) {
    std::string text = Generator(seed).Make(50).text;
    for (int n = 1 + static_cast<int>(random() % 3); n > 0 && !text.empty(); --n) {
      const size_t at = random() % text.size();
      switch (random() % 3) {
        case 0: text.erase(at, 1); break;
        case 1: text.insert(at, 1, kBytes[random() % 9]); break;
        default: text[at] = kBytes[random() % 9];
      }
    }
    for (const size_t piece : {1, 64, 1000}) {
      for (const BracketScan::Found& f : ScanInPieces(text, 0, piece)) {
        EXPECT_EQ(std::optional<ValueEnd>(f.end), EndByHand(text, static_cast<size_t>(f.start)))
            << "seed " << seed << ", at " << f.start << ": " << text;
      }
    }
  }
}

TEST(BracketScanTest, StopsWithoutAnswersWhereTheStepOverCouldStopElsewhere) {
  const struct {
    const char* name;
    std::string text;
    size_t maxDepth;
  } cases[] = {
      {"a bracket that does not match", R"({"a": [1, 2}, "b": [3]})", 64},
      {"a run of blanks the reading refuses", "{\"a\": [" + std::string(1 << 20, ' ') + "], \"b\": []}", 64},
      {"deeper than the scan keeps", R"({"a": [[[[[[1]]]]]], "b": []})", 4},
  };
  for (const auto& c : cases) {
    for (const size_t piece : {1, 64, 4096}) {
      bool failed = false;
      const std::vector<BracketScan::Found> found = ScanInPieces(c.text, 0, piece, &failed, c.maxDepth);
      EXPECT_TRUE(failed) << c.name;
      EXPECT_TRUE(found.empty()) << c.name << ": an end at " << found.front().start;
    }
  }
}

// The text, read at offsets as a regular file is, `piece` bytes at most.
ChunkReaderAt ReaderOf(const std::string& text, size_t piece) {
  return [&text, piece](char* data, size_t size, int64_t offset) -> ssize_t {
    if (offset < 0 || static_cast<size_t>(offset) > text.size()) return -1;
    const size_t n = std::min({size, piece, text.size() - static_cast<size_t>(offset)});
    std::memcpy(data, text.data() + offset, n);
    return static_cast<ssize_t>(n);
  };
}

// Asks until the index answers, as a reading that comes back would.
std::optional<ValueEnd> Asked(BracketIndex& index, int64_t start, int64_t keepFrom) {
  for (int tries = 0; tries < 2000; ++tries) {
    if (const std::optional<ValueEnd> end = index.EndOf(start, keepFrom)) return end;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return std::nullopt;
}

// From few ends held, read in small pieces close ahead, to the reading's own
// bounds; the last two hold every end, short ones too.
constexpr IndexBounds kBoundsOf[] = {
    {.window = 64, .maxEnds = 2, .read = 7, .maxDepth = 64, .shortest = 0, .longLength = 32, .maxLong = 1},
    {.window = 256,
     .maxEnds = 8,
     .read = 64,
     .maxDepth = 64,
     .shortest = 16,
     .longLength = 200,
     .maxLong = 4},
    {.window = 256, .maxEnds = 1 << 10, .read = 64, .maxDepth = 64, .shortest = 40, .longLength = 1 << 20},
    {.window = 4096,
     .maxEnds = 1 << 10,
     .read = 1000,
     .maxDepth = 1 << 10,
     .shortest = 0,
     .longLength = 1 << 20},
    {.window = 2 << 20, .maxEnds = 1 << 16, .read = 256 << 10, .shortest = 0},
};

// A reading that goes forward, back to members it passed (the scan starts
// again behind) and far ahead: every answer exact, every end found in time.
TEST(BracketIndexTest, AnswersEveryMemberExactlyWhereverTheReadingGoes) {
  for (unsigned seed = 0; seed < 12; ++seed) {
    const Generated g = Generator(seed + 500).Make(3000);
    for (const IndexBounds& bounds : kBoundsOf) {
      const ChunkReaderAt readAt = ReaderOf(g.text, bounds.read);
      BracketIndex index(readAt, bounds);
      std::mt19937 random(seed);
      size_t k = 0;
      for (int step = 0; step < 200 && !g.members.empty(); ++step) {
        const auto start = static_cast<int64_t>(g.members[k]);
        const int64_t keepFrom = random() % 4 == 0 ? 0 : start;
        // With room for a few ends only, the scan may start again at each
        // question: an answer may not come, but a wrong one never.
        const bool every = bounds.maxEnds >= 1024 && bounds.shortest == 0;
        const std::optional<ValueEnd> end =
            every ? Asked(index, start, keepFrom) : index.EndOf(start, keepFrom);
        if (every) {
          ASSERT_TRUE(end.has_value()) << "seed " << seed << ", window " << bounds.window << ", at " << start;
        }
        if (end) {
          EXPECT_EQ(end, EndByHand(g.text, g.members[k])) << "seed " << seed << ", at " << start;
        }
        switch (random() % 8) {
          case 0: k = random() % g.members.size(); break;             // anywhere
          case 1: k = k > 5 ? k - 5 : 0; break;                       // a little behind
          default: k = std::min(k + 1, g.members.size() - 1); break;  // the next one
        }
      }
    }
  }
}

TEST(BracketIndexTest, GivesNoAnswerWhenTheTextCannotBeRead) {
  const Generated g = Generator(3).Make(200);
  const ChunkReaderAt failing = [](char*, size_t, int64_t) -> ssize_t {
    errno = EIO;
    return -1;
  };
  BracketIndex index(failing);
  for (const size_t member : g.members) {
    EXPECT_EQ(index.EndOf(static_cast<int64_t>(member), 0), std::nullopt);
  }
}

TEST(BracketIndexTest, GivesNoAnswerPastABracketThatDoesNotMatch) {
  const std::string text = R"({"a": [1, {"b": [2]}, 3}, "c": [4]})";
  const ChunkReaderAt readAt = ReaderOf(text, 4);
  BracketIndex index(readAt, kBoundsOf[0]);
  for (const size_t at : {text.find('['), text.find("[2"), text.rfind('[')}) {
    for (int i = 0; i < 50; ++i) {
      const std::optional<ValueEnd> end = index.EndOf(static_cast<int64_t>(at), 0);
      if (end) {
        EXPECT_EQ(end, EndByHand(text, at)) << at;
      }
    }
  }
}

}  // namespace
}  // namespace korva
