#include "dictionary/json_member_names.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "dictionary/json_stream.h"

namespace korva {
namespace {

TEST(MemberNameDistanceTest, NearIsOneOrTwoEditsAndOneForAShortName) {
  const struct {
    const char* key;
    const char* known;
    int distance;
  } cases[] = {
      {"lenght", "length", 1},  // two neighbours exchanged
      {"lengh", "length", 1},
      {"lenghth", "length", 1},
      {"lentgth", "length", 1},
      {"lnegth", "length", 1},
      {"legnht", "length", 2},
      {"Length", "length", 0},  // case alone
      {"LENGTH", "length", 0},
      {"valueSet", "valueSets", 1},
      {"valuesets", "valueSets", 0},
      {"contentTyp", "contentType", 1},
      {"content_type", "contentType", 2},
      {"lable", "label", 1},
      {"nme", "name", 1},
      {"note", "name", -1},  // two edits from a name of four letters
      {"id", "to", -1},
      {"To", "to", 0},
      {"length", "length", -1},  // the name itself is no slip
      {"x-length", "length", 2},
      {"x-lenght", "length", -1},
      {"max", "name", -1},
      {"weight", "length", -1},
      {"a-very-long-unknown-member-name", "label", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(MemberNameDistance(c.key, c.known), c.distance) << c.key;
}

// The whole table of the optimal string alignment distance, nothing cut
// short: what the stops on length and on rows past the bound must agree with.
int FullDistance(const std::string& a, const std::string& b) {
  std::vector<std::vector<int>> d(a.size() + 1, std::vector<int>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = static_cast<int>(i);
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = static_cast<int>(j);
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      d[i][j] =
          std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

TEST(MemberNameDistanceTest, AgreesWithTheWholeTableForEveryKnownName) {
  // Keys made of the known names' letters, mixed up a little or a lot, of
  // every length near theirs: slips, exchanges at either end, strangers.
  const std::string known[] = {"to", "name", "label", "length", "decimals", "valueSets", "contentType"};
  uint32_t seed = 12345;
  const auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 16;
  };
  for (const std::string& name : known) {
    for (int round = 0; round < 3000; ++round) {
      std::string key = name;
      const unsigned edits = next() % 5;
      for (unsigned e = 0; e < edits; ++e) {
        const size_t at = key.empty() ? 0 : next() % (key.size() + 1);
        const char letter = "aelnt"[next() % 5];
        switch (next() % 4) {
          case 0: key.insert(key.begin() + static_cast<std::ptrdiff_t>(at), letter); break;
          case 1:
            if (at < key.size()) key.erase(at, 1);
            break;
          case 2:
            if (at < key.size()) key[at] = letter;
            break;
          default:
            if (at + 1 < key.size()) std::swap(key[at], key[at + 1]);
            break;
        }
      }
      const int most = name.size() <= 5 ? 1 : 2;
      int want = FullDistance(key, name);
      if (want > most) want = -1;
      const auto lower = [](std::string text) {
        std::transform(text.begin(), text.end(), text.begin(),
                       [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
        return text;
      };
      if (lower(key) == lower(name)) want = key == name ? -1 : 0;
      EXPECT_EQ(MemberNameDistance(key, name), want) << key << " against " << name;
    }
  }
}

// What the stream hands over and NearKnownMember makes of it.
struct Warning {
  std::string key;
  std::string_view known;
  std::string_view object;
  int64_t line;
  int64_t column;
  bool operator==(const Warning&) const = default;
  friend void PrintTo(const Warning& w, std::ostream* out) {
    *out << w.key << " " << w.known << " " << w.object << " " << w.line << ":" << w.column;
  }
};

std::vector<Warning> Check(std::string_view text, size_t piece, Error& error) {
  std::vector<Warning> found;
  StreamTarget target;
  target.unknownMember = [&found](std::span<const Member> known, std::string_view name, int64_t line,
                                  int64_t column) {
    if (const auto near = NearKnownMember(known, name)) {
      found.push_back({std::string(name), near->known, near->object, line, column});
    }
  };
  size_t at = 0;
  const ChunkReader read = [&](char* data, size_t size) {
    const size_t n = std::min({size, piece, text.size() - at});
    std::memcpy(data, text.data() + at, n);
    at += n;
    return static_cast<ssize_t>(n);
  };
  error = StreamDictionary(read, StreamVisitor(), target);
  return found;
}

TEST(NearKnownMemberTest, EachUnknownNameTheReaderMeetsNamesTheKnownMemberOfItsObject) {
  const std::string text =
      "{\"Version\": 1, \"levels\": [{\"nmae\": \"P\", \"head\": {\"itmes\": [], \"lable\": \"h\"},\n"
      "  \"records\": [{\"items\": [\n"
      "    {\"name\": \"AGE\", \"lenght\": 3, \"length\": 3, \"contentTyp\": \"numeric\",\n"
      "     \"x-note\": {\"lenght\": [\"{\\\"lable\\\": 1}\"], \"name\": 2}, \"valueSet\": [],\n"
      "     \"valueSets\": [{\"value\": [], \"values\": [{\"label\": \"a\", \"Special\": \"MISSING\",\n"
      "       \"pairs\": [{\"form\": \"9\", \"t\\u006f\": \"\", \"To\": \"x\"}, {\"fro\\u006D\": "
      "\"1\"}]}]}]}]}]}],\n"
      "  \"lenght\": 1, \"label\\\"\": 2, \"name\": \"D\"}\n";
  // Not "lenght" inside the unknown member "x-note", nor in the dictionary
  // (far from its members), nor "t\u006f" and "fro\u006D": they are "to"
  // and "from" once read. In the order the reader meets them: the levels
  // wait for the dictionary's name, after them.
  const std::vector<Warning> expected = {
      {"Version", "version", "the dictionary", 1, 2},
      {"label\"", "label", "the dictionary", 7, 16},
      {"nmae", "name", "a level", 1, 28},
      {"itmes", "items", "a record", 1, 50},
      {"lable", "label", "a record", 1, 63},
      {"lenght", "length", "an item", 3, 21},
      {"contentTyp", "contentType", "an item", 3, 47},
      {"valueSet", "valueSets", "an item", 4, 59},
      {"value", "values", "a value set", 5, 21},
      {"Special", "special", "a value", 5, 60},
      {"form", "from", "a pair", 6, 19},
      {"To", "to", "a pair", 6, 47},
  };
  // Every way the text falls into pieces gives the same.
  for (const size_t piece : {text.size(), size_t{1}, size_t{2}, size_t{7}}) {
    Error error;
    EXPECT_EQ(Check(text, piece, error), expected) << piece;
    EXPECT_TRUE(error.ok()) << error.ToString();
  }
}

TEST(NearKnownMemberTest, ARefusedFileIsWarnedOfUpToItsFault) {
  Error error;
  const std::vector<Warning> found =
      Check("{\"levels\": [{\"records\": [{\"items\": [{\"name\": \"A\", \"lenght\": 1}]}]}]}", 5, error);
  EXPECT_EQ(found, (std::vector<Warning>{{"lenght", "length", "an item", 1, 51}}));
  EXPECT_EQ(error.kind, ErrorKind::kRefused);
}

}  // namespace
}  // namespace korva
