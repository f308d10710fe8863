#include "dictionary/json_member_names.h"

#include <gtest/gtest.h>

#include <algorithm>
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
