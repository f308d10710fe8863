#include "dictionary/json_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dictionary/json_stream.h"
#include "dictionary/json_writer.h"
#include "tests/test_support.h"

namespace korva {
namespace {

using testing::ReadFile;
using testing::SourcePath;

// Gives `text` in pieces of at most `piece` bytes, so that tokens fall across
// the reads, and takes the reads back to any place they handed out; with
// `refuseSeeks`, every seek fails as on an input that cannot go back.
struct Pieces {
  ChunkReader read;
  ChunkSeeker seek;
};
Pieces PiecesOf(const std::string& text, size_t piece, bool refuseSeeks = false) {
  struct Place {
    size_t offset = 0;
    size_t reached = 0;
  };
  const auto place = std::make_shared<Place>();
  return {[&text, piece, place](char* data, size_t size) -> ssize_t {
            const size_t n = std::min({size, piece, text.size() - place->offset});
            std::memcpy(data, text.data() + place->offset, n);
            place->offset += n;
            place->reached = std::max(place->reached, place->offset);
            return static_cast<ssize_t>(n);
          },
          [place, refuseSeeks](int64_t offset) {
            if (offset < 0 || static_cast<uint64_t>(offset) > place->reached) {
              ADD_FAILURE() << "a seek to " << offset << ", past what was read";
              errno = EINVAL;
              return false;
            }
            if (refuseSeeks) {
              errno = EIO;
              return false;
            }
            place->offset = static_cast<size_t>(offset);
            return true;
          }};
}

Error StreamInPieces(const std::string& text, size_t piece, const StreamVisitor& visit, StreamTarget& target,
                     bool refuseSeeks = false) {
  const Pieces pieces = PiecesOf(text, piece, refuseSeeks);
  return StreamDictionary(pieces.read, pieces.seek, visit, target);
}

bool KeepAsItIs(const CDictItem&, CDictVSet&, std::string&) { return false; }

// The text the stream writes, or "refused: REASON".
std::string Stream(const std::string& text, size_t piece = 1 << 20,
                   const ValueSetVisitor& visit = KeepAsItIs) {
  std::string out;
  StreamTarget target;
  target.sink = [&out](std::string_view s) {
    out.append(s);
    return true;
  };
  const Error error = StreamInPieces(text, piece, visit, target);
  if (!error.ok()) return "refused: " + error.reason;
  return out;
}

// What the stream writes and the error it gives, read in pieces of `piece`.
struct Streamed {
  std::string out;
  Error error;
  bool operator==(const Streamed&) const = default;
};
Streamed StreamWithError(const std::string& text, size_t piece, const StreamVisitor& visit = KeepAsItIs,
                         bool refuseSeeks = false) {
  Streamed got;
  StreamTarget target;
  target.sink = [&got](std::string_view s) {
    got.out.append(s);
    return true;
  };
  got.error = StreamInPieces(text, piece, visit, target, refuseSeeks);
  if (!got.error.ok()) got.out.clear();
  return got;
}

// Shows every value to the stream as `fate` says, and adds none.
ValueEdit EveryValue(ValueFate fate) {
  ValueEdit edit;
  edit.value = [fate](const CDictItem&, const CDictVSet&, CDictValue&, uint32_t&, std::string&) {
    return fate;
  };
  return edit;
}

// What the model the stream loads writes for the same text, or "refused".
std::string Model(const std::string& text) {
  CDataDict dict;
  if (!ParseDictionary(text, dict).ok()) return "refused";
  return SerializeDictionary(dict);
}

constexpr std::string_view kItem = R"({"name": "AGE", "label": "Age", "length": 3, "contentType": "numeric",
  "valueSets": [{"name": "AGE_VS1", "label": "Age", "values": [
    {"label": "Years", "pairs": [{"from": "0", "to": "120"}]},
    {"label": "Don't know", "special": "MISSING", "pairs": [{"from": "999"}]}]}]})";

// Stream, load into the model, write the model: the same bytes.
TEST(StreamDictionaryTest, WritesWhatItsModelWritesForEveryShapeOfInput) {
  const std::string census = ReadFile(SourcePath("examples/census.json"));
  const std::string item(kItem);
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"the bundled example", census},
      {"the example as the writer writes it", Model(census)},
      {"the example with a byte-order mark", "\xEF\xBB\xBF" + census},
      {"levels before the name", R"({"levels": [], "label": "L", "name": "N", "version": 1})"},
      {"no name, label or version", R"({"levels": [{"records": [{"items": [)" + item + "]}]}]}"},
      {"records before the head, label last",
       R"({"levels": [{"records": [{"name": "R", "items": [)" + item + R"(]}], "head": {"items": [)" + item +
           R"(], "name": "H"}, "name": "L", "label": "LL", "x": 1}]})"},
      {"no head", R"({"levels": [{"name": "L", "records": []}]})"},
      {"brackets, quotes and backslashes inside texts of a member skipped",
       R"({"levels": [{"x": ["]}\"[{\\", {"y\"}": "\\"}], "records": [], "name": "L"}], "name": "N"})"},
      {"value sets before the length and type",
       R"({"levels": [{"head": {"items": [{"valueSets": [{"values": [{"special": 2, "label": "x"}]}],
         "name": "A", "u": [1, {"v": "w"}], "length": 4, "contentType": "alpha", "label": "Z"}]}}]})"},
      {"an item without contentType",
       R"({"levels": [{"head": {"items": [{"name": "A", "length": 2, "valueSets": [{"values": []}]}]}}]})"},
      {"items before the record's name",
       R"({"levels": [{"head": {"items": [)" + item + R"(], "name": "H"}}]})"},
      {"white space everywhere",
       " \r\n\t{ \"levels\" :\n[ { \"head\" : { \"items\" : [ " + item + " ] } } ] , \"name\" : \"n\" } \n"},
      {"escapes in texts and keys",
       R"({"n\u0061me": "a\"b\\c\/d\u00e9\ud83d\ude00\t", "levels": [], "k\u0000": "\ud800"})"},
      {"a lone surrogate in a member name or an unknown value",
       R"({"levels": [], "\ud800": "\udc00", "x\udfff": ["\ud800"]})"},
      {"values in any order with unknown members",
       R"({"levels": [{"head": {"items": [{"name": "A", "length": 1, "valueSets": [{"values": [
         {"pairs": [{"to": "", "from": "1", "q": 1.50}], "special": 7, "keyword": "", "label": "L", "z": null},
         {"special": -0, "label": "M", "pairs": []}, {"label": "D", "special": "DEFAULT"}],
         "label": "S", "name": "VS", "extra": [ 1 , 2 ]}]}]}}]})"},
      {"fixed-width columns in any order, at their defaults and not",
       R"({"levels": [{"records": [{"items": [{"decimals": 2, "name": "A", "length": 4, "start": 7},
         {"name": "B", "length": 1, "decimals": 0, "contentType": "alpha"}], "typeStart": 3, "name": "R",
         "typeCode": "P"}, {"typeCode": "", "name": "S", "typeStart": 1}]}]})"},
      {"numbers as the model takes them", R"({"version": 1, "levels": [{"head": {"items": [{"name": "A",
         "length": -0, "valueSets": [{"values": [{"special": -2147483648}]}]}]}}], "big": 1e400})"},
  };
  for (const auto& c : cases) {
    const std::string expected = Model(c.text);
    ASSERT_NE(expected, "refused") << c.name;
    EXPECT_EQ(Stream(c.text), expected) << c.name;
    // Every token across a read: the same bytes.
    EXPECT_EQ(Stream(c.text, 1), expected) << c.name;
    EXPECT_EQ(Stream(c.text, 7), expected) << c.name;
    // Value by value, each value copied or written again from what was read.
    for (const ValueFate fate : {ValueFate::kKeep, ValueFate::kRewrite}) {
      EXPECT_EQ(StreamWithError(c.text, 5, EveryValue(fate)).out, expected) << c.name;
    }
  }
}

TEST(StreamDictionaryTest, EditsValueByValueWhateverTheValueSetsShape) {
  const std::string item(kItem);
  const std::string head = R"({"levels": [{"head": {"items": [{"name": "A", "length": 2, "valueSets": [)";
  const std::string tail = "]}]}}]}";
  const std::string values =
      R"([{"label": "a", "special": "MISSING"}, {"label": "b", "pairs": [{"from": "1"}]},
                                 {"special": "DEFAULT", "label": "c"}, {"label": "d", "special": 2}])";
  const std::string shapes[] = {
      R"({"name": "V", "label": "L", "values": )" + values + "}",
      R"({"values": )" + values + R"(, "label": "L", "name": "V", "u": 1})",
      R"({"name": "V", "values": )" + values + "}",
      R"({"name": "V", "values": [ ]})",
      R"({"name": "V"})",
      R"({"label": "L", "values": [{"special": "NOTAPPL"}]})",
  };
  // Drops each special value and adds one value at the end, as sort does.
  ValueEdit edit;
  edit.value = [](const CDictItem&, const CDictVSet&, CDictValue& value, uint32_t& state,
                  std::string& notes) {
    ++state;
    notes += value.label;
    return value.isSpecial ? ValueFate::kDrop : ValueFate::kKeep;
  };
  edit.end = [](const CDictItem& item, const CDictVSet& vset, uint32_t state, std::vector<CDictValue>& more,
                std::string& notes) {
    more.emplace_back();
    more.back().label = vset.name + std::to_string(state) + std::to_string(item.length);
    notes += "|";
  };
  for (const std::string& shape : shapes) {
    for (const std::string& text : {head + shape + tail, Model(head + shape + tail)}) {
      CDataDict dict;
      ASSERT_TRUE(ParseDictionary(text, dict).ok()) << text;
      std::string notes;
      CDictItem& a = dict.levels[0].head.items[0];
      for (CDictVSet& vset : a.valueSets) {
        uint32_t state = 0;
        std::vector<CDictValue> kept;
        for (CDictValue& value : vset.values) {
          if (edit.value(a, vset, value, state, notes) != ValueFate::kDrop) kept.push_back(value);
        }
        vset.values = std::move(kept);
        std::vector<CDictValue> more;
        edit.end(a, vset, state, more, notes);
        for (CDictValue& value : more) vset.values.push_back(std::move(value));
      }
      for (const size_t piece : {size_t{1}, size_t{9}, size_t{1} << 20}) {
        StreamTarget target;
        std::string out;
        target.sink = [&out](std::string_view s) {
          out.append(s);
          return true;
        };
        const Pieces pieces = PiecesOf(text, piece);
        ASSERT_TRUE(StreamDictionary(pieces.read, pieces.seek, edit, target).ok()) << text;
        EXPECT_EQ(out, SerializeDictionary(dict)) << text;
        EXPECT_EQ(target.notes, notes) << text;
      }
    }
  }
}

// A dictionary whose level gives its records, `size` bytes of them or more,
// before its name, and the dictionary its levels before its own name.
std::string RecordsFirst(size_t size) {
  const std::string item(kItem);
  std::string items;
  while (items.size() < size) items += (items.empty() ? "" : ",\n") + item;
  return R"({"levels": [{"records": [{"items": [)" + items + R"(]}], "name": "L"}], "name": "D"})";
}

// Streams `text` in pieces of `piece` from an input that can go back,
// counting the bytes read and the seeks; `tapped` is what the tap saw.
struct Counted {
  bool ok = false;
  std::string out;
  std::string tapped;
  size_t read = 0;
  int seeks = 0;
};
Counted StreamCounted(const std::string& text, size_t piece) {
  Counted got;
  size_t offset = 0;
  const ChunkReader read = [&](char* data, size_t size) -> ssize_t {
    const size_t n = std::min({size, piece, text.size() - offset});
    std::memcpy(data, text.data() + offset, n);
    offset += n;
    got.read += n;
    return static_cast<ssize_t>(n);
  };
  const ChunkSeeker seek = [&](int64_t to) {
    ++got.seeks;
    offset = static_cast<size_t>(to);
    return true;
  };
  StreamTarget target;
  target.sink = [&got](std::string_view s) {
    got.out.append(s);
    return true;
  };
  target.tap = [&got](std::string_view s) { got.tapped.append(s); };
  got.ok = StreamDictionary(read, seek, KeepAsItIs, target).ok();
  return got;
}

// Members last in the layout first at every level: the records of a level
// and the items of each record wait for the names that follow them. One
// record's items are longer than what is kept behind the read, one's shorter,
// and both are longer than a value whose end is remembered.
std::string LastMembersFirst(std::string_view fault = "\"R2\"") {
  const auto items = [](size_t size) {
    std::string text;
    while (text.size() < size) text += (text.empty() ? "" : ",\n") + std::string(kItem);
    return text;
  };
  return R"({"levels": [{"records": [{"items": [)" + items(3 << 20) +
         "],\n\"name\": \"R1\"},\n{\"items\": [" + items(300 << 10) + "],\n\"name\": " + std::string(fault) +
         "}],\n\"name\": \"L\"}],\n\"name\": \"D\"}";
}

TEST(StreamDictionaryTest, GoesBackToMembersSkippedFarBehindLookingThroughEachOnce) {
  // RecordsFirst: 8 MiB of items before the names; LastMembersFirst: long
  // values waiting at three depths.
  for (const std::string& text : {RecordsFirst(8 << 20), LastMembersFirst()}) {
    const std::string expected = Model(text);
    ASSERT_NE(expected, "refused");
    for (const size_t piece : {size_t{4096}, size_t{1} << 20}) {
      const Counted got = StreamCounted(text, piece);
      ASSERT_TRUE(got.ok);
      EXPECT_EQ(got.out, expected);
      // Back to the long members, and on to the end of each.
      EXPECT_GE(got.seeks, 2);
      // The tap sees each byte once.
      EXPECT_EQ(got.tapped, text);
      // Once to find where the levels end, once to read them: the long
      // values inside are not looked through again to find their ends.
      EXPECT_LT(got.read, text.size() * 5 / 2) << "in pieces of " << piece;
    }
  }
}

TEST(StreamDictionaryTest, SaysWhereAFaultPastAValueSteppedOverAtOnceIs) {
  const std::string text = LastMembersFirst("5");
  const size_t at = text.find("\"name\": 5") + std::strlen("\"name\": ");
  const int64_t line = 1 + std::count(text.begin(), text.begin() + static_cast<ptrdiff_t>(at), '\n');
  const int64_t column = static_cast<int64_t>(at - text.rfind('\n', at));
  for (const size_t piece : {size_t{4096}, size_t{1} << 20}) {
    const Streamed got = StreamWithError(text, piece);
    EXPECT_EQ(got.error.kind, ErrorKind::kRefused);
    EXPECT_EQ(got.error.line, line) << got.error.ToString();
    EXPECT_EQ(got.error.column, column) << got.error.ToString();
  }
}

TEST(StreamDictionaryTest, SaysWhereAFaultNearValuesSteppedOverAgainIs) {
  // Every object's members in reverse order: an item's value sets wait for
  // its name, each value set's values for its name, each value's pairs for
  // its label; the inner ones are passed at once the second time. A fault
  // inside such a value, and one just past it, is told where it stands.
  const auto item = [](std::string_view pairs, std::string_view label) {
    return "{\"valueSets\": [\n  {\"values\": [\n    {\"pairs\": [\n      {\"from\": \"1\"}],\n"
           "     \"label\": \"A\"},\n    {\"pairs\": [\n      " +
           std::string(pairs) + "],\n     \"label\": " + std::string(label) +
           "}],\n   \"name\": \"VS\"}],\n \"length\": 1, \"name\": \"I\"}";
  };
  const auto file = [&](std::string_view pairs, std::string_view label) {
    return "{\"levels\": [{\"records\": [{\"items\": [" + item(R"({"from": "2"})", "\"B\"") + ",\n" +
           item(pairs, label) + "]}]}],\n\"name\": \"D\"}";
  };
  ASSERT_EQ(Stream(file(R"({"from": "2"})", "\"B\"")), Model(file(R"({"from": "2"})", "\"B\"")));
  const struct {
    std::string text;
    std::string fault;  // where the fault stands: the first of these
  } cases[] = {
      {file(R"({"from": 2})", "\"B\""),
       "2}],\n     \"label\": \"B\"}],\n   \"name\": \"VS\"}],\n \"length\": 1, "
       "\"name\": \"I\"}]"},
      {file(R"({"from": "2"})", "5"), "5}],\n   \"name\": \"VS\"}],\n \"length\": 1, \"name\": \"I\"}]"},
  };
  for (const auto& [text, fault] : cases) {
    const size_t at = text.find(fault);
    ASSERT_NE(at, std::string::npos);
    const int64_t line = 1 + std::count(text.begin(), text.begin() + static_cast<ptrdiff_t>(at), '\n');
    const int64_t column = static_cast<int64_t>(at - text.rfind('\n', at));
    for (const size_t piece : {size_t{3}, size_t{4096}}) {
      const Streamed got = StreamWithError(text, piece);
      EXPECT_EQ(got.error.kind, ErrorKind::kRefused);
      EXPECT_EQ(got.error.line, line) << got.error.ToString();
      EXPECT_EQ(got.error.column, column) << got.error.ToString();
    }
  }
}

TEST(StreamDictionaryTest, StepsOverBracketsNestedDeeperThanItPlacesAsAnyOthers) {
  // An unknown member nested 3,000 deep in levels that wait for the name:
  // read the same as in order, and a bracket that does not match, 2,000 deep,
  // found at the same place.
  const auto nested = [](size_t depth, std::string_view inner, char closer) {
    std::string text;
    for (size_t i = 0; i < depth; ++i) text += i % 2 == 0 ? "[" : "{\"x\": ";
    text += inner;
    for (size_t i = depth; i-- > 0;) text += i % 2 == 0 ? (i == 2000 ? closer : ']') : '}';
    return text;
  };
  for (const char closer : {']', '}'}) {
    const std::string levels = "[{\"x\":\n" + nested(3000, "1", closer) + "}]";
    const Streamed inOrder = StreamWithError(R"({"name": "D", "levels": )" + levels + "}", 4096);
    const Streamed skipped = StreamWithError(R"({"levels": )" + levels + R"(, "name": "D"})", 4096);
    EXPECT_EQ(inOrder.error.ok(), closer == ']');
    EXPECT_EQ(skipped.error, inOrder.error) << skipped.error.ToString();
    EXPECT_EQ(skipped.out, inOrder.out);
  }
}

TEST(StreamDictionaryTest, AnInputThatCannotGoBackIsUnreadable) {
  const std::string text = RecordsFirst(8 << 20);
  size_t offset = 0;
  const ChunkReader read = [&](char* data, size_t size) -> ssize_t {
    const size_t n = std::min(size, text.size() - offset);
    std::memcpy(data, text.data() + offset, n);
    offset += n;
    return static_cast<ssize_t>(n);
  };
  const ChunkSeeker refuse = [](int64_t) {
    errno = ESPIPE;
    return false;
  };
  StreamTarget target;
  const Error error = StreamDictionary(read, refuse, KeepAsItIs, target);
  EXPECT_EQ(error.kind, ErrorKind::kUnreadable);
  EXPECT_NE(error.reason.find(std::strerror(ESPIPE)), std::string::npos) << error.reason;
}

TEST(StreamDictionaryTest, AFaultInASkippedMemberIsToldAsInTheLayoutsOrder) {
  // The same fault at the same line and column, the member read first or
  // skipped and read again.
  const std::string faults[] = {
      "[{\"records\": [{\"items\": [{\"name\": \"A\",\n\"length\": \"2\"}]}]}]",
      "[{\"x\": [1,\n,2]}]",
      "[{\"records\": [{\"items\": [\n{\"name\": \"A\"}]}]}]",
      "[{\"head\": {\"items\": [{\"name\": \"A\", \"length\": 1, \"valueSets\": [\n{\"values\": "
      "[{\"special\": \"X\"}]}]}]}}]",
      "[{\"x\":\n \"\n\"}]",
      "[{\"x\":\n tru\ne}]",
  };
  const std::string blanks((1 << 20) + 10, ' ');  // past the longest run of blanks read
  const std::string more[] = {"[{\"x\":\n [" + blanks + "]}]", "[{\"x\":\n [1}]", "[{\"x\":\n [1 2]}]"};
  for (const std::string& levels : faults) {
    const Streamed inOrder = StreamWithError(R"({"name": "D", "levels": )" + levels + "}", 3);
    const Streamed skipped = StreamWithError(R"({"levels": )" + levels + R"(, "name": "D"})", 3);
    ASSERT_EQ(inOrder.error.kind, ErrorKind::kRefused) << levels;
    EXPECT_EQ(skipped.error, inOrder.error) << levels << "\n" << skipped.error.ToString();
  }
  for (const std::string& levels : more) {
    const Streamed inOrder = StreamWithError(R"({"name": "D", "levels": )" + levels + "}", 4096);
    const Streamed skipped = StreamWithError(R"({"levels": )" + levels + R"(, "name": "D"})", 4096);
    ASSERT_EQ(inOrder.error.kind, ErrorKind::kRefused) << levels.substr(0, 20);
    EXPECT_EQ(skipped.error, inOrder.error) << skipped.error.ToString();
  }
}

TEST(StreamDictionaryTest, TakesEmptyListsWrittenWithWhiteSpaceInsideTheLayout) {
  // A file in the layout but for one empty list written "[ ]": the copy of
  // value sets as read must step aside, not refuse (found by fuzzing).
  const std::string laidOut = SerializeDictionary(testing::DictWithItems(
      {testing::Item("A", 1, {testing::VSet("EMPTY", {}), testing::VSet("V", {testing::Value("x", "1")})})}));
  for (const std::string inside : {" ", "\n  ", "\n        \n"}) {
    std::string text = laidOut;
    const size_t at = text.find("\"values\": []");
    ASSERT_NE(at, std::string::npos);
    text.insert(at + std::strlen("\"values\": ["), inside);
    const std::string expected = Model(text);
    ASSERT_NE(expected, "refused");
    EXPECT_EQ(expected, laidOut);
    EXPECT_EQ(Stream(text), expected) << text;
    EXPECT_EQ(Stream(text, 1), expected) << text;
  }
}

TEST(StreamDictionaryTest, RefusesWhatItsModelRefuses) {
  const std::string item(kItem);
  const auto withItem = [](std::string_view member) {
    return R"({"levels": [{"head": {"items": [{"name": "A", )" + std::string(member) + "}]}}]}";
  };
  const struct {
    std::string text;
    const char* reason;  // how the stream's reason starts
  } cases[] = {
      {"", "the file holds no JSON value"},
      {"  \n", "the file holds no JSON value"},
      {"[]", "the dictionary must be a JSON object"},
      {R"({"name": "x"})", "the dictionary has no 'levels'"},
      {R"({"levels": []} {})", "more than one JSON value in the file"},
      {R"({"levels": []}x)", "more than one JSON value in the file"},
      {R"({"levels": [], "levels": []})", "member 'levels' appears twice"},
      {R"({"levels": [], "n\u0061me": "a", "name": "b"})", "member 'name' appears twice"},
      {R"({"levels": [], "version": 2})", "unsupported version 2"},
      {R"({"levels": [], "version": 1.0})", "'version' must be an integer"},
      {R"({"levels": [], "name": 5})", "'name' must be a string"},
      {R"({"levels": {}})", "'levels' must be an array"},
      {R"({"levels": [1]})", "a level must be a JSON object"},
      {R"({"levels": [], "name": "a\u0000b"})", "'name' holds the character U+0000"},
      {R"({"levels": [], "name": "\udc00"})", "'name' holds a lone surrogate escape (\\udc00)"},
      {R"({"levels": [], "name": "\ud800x"})", "'name' holds a lone surrogate escape (\\ud800)"},
      {R"({"levels": [], "name": "\x"})", "not valid JSON: bad escape"},
      {"{\"levels\": [], \"name\": \"\xC0\xAF\"}", "not valid UTF-8"},
      {"{\"levels\": [], \"name\": \"\xED\xA0\x80\"}", "not valid UTF-8"},
      {"{\"levels\": [], \"x\": \"\xF4\x90\x80\x80\"}", "not valid UTF-8"},
      {"{\"levels\": [], \"name\": \"a\tb\"}", "not valid JSON: control character"},
      {R"({"levels": [], "x": [1 2]})", "not valid JSON"},
      {R"({"levels": [], "x": tru})", "not valid JSON"},
      {R"({"levels": [], "x": 01})", "not valid JSON"},
      {R"({"levels": [], "x": 1,})", "not valid JSON"},
      {R"({"levels": [],})", "not valid JSON"},
      {R"({"levels": [)", "not valid JSON"},
      {R"({"levels": [], "name": "abc)", "not valid JSON: a string is never closed"},
      {withItem(R"("length": 3.0)"), "'length' must be an integer from 0 to 99999"},
      {withItem(R"("length": 1e2)"), "'length' must be an integer from 0 to 99999"},
      {withItem(R"("length": -1)"), "'length' must be an integer from 0 to 99999"},
      {withItem(R"("length": 100000)"), "'length' must be an integer from 0 to 99999"},
      {withItem(R"("length": 99999999999999999999)"), "'length' must be an integer from 0 to 99999"},
      {withItem(R"("length": "3")"), "'length' must be an integer from 0 to 99999"},
      {withItem(R"("length": 00)"), "not valid JSON"},
      {withItem(R"("length": 3, "contentType": "Alpha")"), "'contentType' must be"},
      {withItem(R"("label": "x")"), "item 'A' has no 'length'"},
      {withItem(R"("length": 1, "start": 0)"), "'start' must be an integer from 1 to 9999999"},
      {withItem(R"("length": 1, "start": 10000000)"), "'start' must be an integer from 1 to 9999999"},
      {withItem(R"("length": 9, "decimals": 16)"), "'decimals' must be an integer from 0 to 15"},
      {withItem(R"("length": 9, "decimals": -1)"), "'decimals' must be an integer from 0 to 15"},
      {withItem(R"("decimals": 3, "length": 2)"), "item 'A' has more 'decimals' than its 'length'"},
      {withItem(R"("length": 2, "decimals": 1, "contentType": "alpha")"),
       "item 'A' is alpha and has 'decimals'"},
      {R"({"levels": [{"head": {"typeStart": 0}}]})", "'typeStart' must be an integer from 1 to 9999999"},
      {R"({"levels": [{"head": {"typeCode": 1}}]})", "'typeCode' must be a string"},
      {R"({"levels": [{"head": {"items": [{"length": 3}]}}]})", "an item has no 'name'"},
      {withItem(R"("length": 1, "valueSets": [{"values": [{"special": "missing"}]}])"), "'special' must be"},
      {withItem(R"("length": 1, "valueSets": [{"values": [{"special": true}]}])"), "'special' must be"},
      {withItem(R"("length": 1, "valueSets": [{"values": [{"special": 2147483648}]}])"),
       "'special' must be an integer"},
      {withItem(R"("length": 1, "valueSets": [{"values": [{"pairs": [{"from": 1}]}]}])"), "'from' must be"},
      {withItem(R"("length": 1, "valueSets": [{"values": [], "values": []}])"),
       "member 'values' appears twice"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Model(c.text), "refused") << c.text;
    for (size_t piece : {size_t{1} << 20, size_t{1}}) {
      const std::string got = Stream(c.text, piece);
      EXPECT_EQ(got.substr(0, 9 + std::strlen(c.reason)), "refused: " + std::string(c.reason))
          << c.text << " in pieces of " << piece;
    }
  }
}

// A text that is no JSON number is refused as not valid JSON where it
// starts, in whichever integer member it stands; a well-formed number that
// is no integer in range gets the member's rule.
TEST(StreamDictionaryTest, RefusesATextThatIsNoNumberAsNotValidJson) {
  const std::string bad = "not valid JSON: bad number";
  const struct {
    const char* number;
    std::string reason;  // in 'length'; the others say their own rule
  } cases[] = {
      {"1.", bad},
      {"1e", bad},
      {"1e+", bad},
      {"1E-", bad},
      {"1.e5", bad},
      {"-", bad},
      {"-.5", bad},
      {"01", bad},
      {"00000000000000000001", bad},
      {"-00", bad},
      {"1.5", "'length' must be an integer from 0 to 99999"},
      {"1e2", "'length' must be an integer from 0 to 99999"},
      {"1E+0", "'length' must be an integer from 0 to 99999"},
      {"100000000000000000000", "'length' must be an integer from 0 to 99999"},
      {"12x", "'length' must be an integer from 0 to 99999"},
  };
  for (const auto& c : cases) {
    const std::string number = c.number;
    const std::string places[] = {
        "{\"levels\": [],\n  \"version\": " + number + "}",
        "{\"levels\": [{\"head\": {\"items\": [{\"name\": \"A\",\n  \"length\": " + number + "}]}}]}",
        "{\"levels\": [{\"head\": {\"items\": [{\"name\": \"A\", \"length\": 1, \"valueSets\": [{\"values\": "
        "[{\"label\": \"x\",\n  \"special\": " +
            number + "}]}]}]}}]}",
    };
    for (size_t k = 0; k < std::size(places); ++k) {
      CDataDict dict;
      const Error model = ParseDictionary(places[k], dict);
      if (c.reason == bad || k == 1) {
        EXPECT_EQ(model.reason, c.reason) << number << " in place " << k;
      } else {
        EXPECT_NE(model.reason, bad) << number << " in place " << k;
      }
      EXPECT_EQ(model.line, 2) << number << " in place " << k;
      EXPECT_EQ(model.column, static_cast<int64_t>(places[k].rfind(number) - places[k].rfind('\n')))
          << number << " in place " << k;
      for (const size_t piece : {size_t{1} << 20, size_t{1}}) {
        EXPECT_EQ(StreamWithError(places[k], piece).error, model) << number << ", pieces of " << piece;
        EXPECT_EQ(StreamWithError(places[k], piece, EveryValue(ValueFate::kKeep)).error, model)
            << number << ", value by value, pieces of " << piece;
      }
    }
  }
  // A number run on far past any integer's length is still said where it
  // starts, whatever the reads.
  const std::string longNumber = "{\"levels\": [],\n  \"version\": 1" + std::string(1 << 20, '0') + ".}";
  for (const size_t piece : {size_t{1} << 20, size_t{4093}}) {
    const Error error = StreamWithError(longNumber, piece).error;
    EXPECT_EQ(error.ToString(), "line 2, column 14: not valid JSON: bad number") << "pieces of " << piece;
  }
}

TEST(StreamDictionaryTest, ReadsTheSameWhetherOrNotTheTextIsWritten) {
  // A report or a check writes nothing: its notes and its fault are those
  // of the same reading with an output, in any member order.
  const std::string census = ReadFile(SourcePath("examples/census.json"));
  ValueEdit edit;
  edit.value = [](const CDictItem& item, const CDictVSet& vset, CDictValue& value, uint32_t&,
                  std::string& notes) {
    notes += item.name + "/" + item.label + "/" + std::to_string(item.length) + "/" + vset.name + "/" +
             vset.label + "/" + value.label + "\n";
    return ValueFate::kKeep;
  };
  const std::string item(kItem);
  const std::string texts[] = {
      census,
      Model(census),
      R"({"levels": [{"records": [{"items": [)" + item + R"(], "name": "R"}], "name": "L"}], "name": "N"})",
      R"({"levels": [{"head": {"items": [{"valueSets": [{"values": [{"pairs": [], "label": "x"}],
        "label": "S", "name": "VS"}], "length": 4, "label": "Z", "name": "A"}]}}]})",
      R"({"levels": [{"head": {"items": [)" + item + R"(, {"name": "B", "length": "x"}]}}]})",
      R"({"levels": [{"head": {"items": [{"valueSets": [{"values": [{"label": 5}]}], "name": "A",
        "length": 1}]}}], "name": 5})",
  };
  for (const std::string& text : texts) {
    StreamTarget written;
    std::string out;
    written.sink = [&out](std::string_view s) {
      out.append(s);
      return true;
    };
    StreamTarget notWritten;
    const Error withOutput = StreamInPieces(text, 7, edit, written);
    const Error without = StreamInPieces(text, 7, edit, notWritten);
    EXPECT_EQ(without, withOutput) << text.substr(0, 80);
    EXPECT_EQ(notWritten.notes, written.notes) << text.substr(0, 80);
    EXPECT_EQ(withOutput.ok(), !out.empty());
  }
}

TEST(StreamDictionaryTest, SaysWhereTheFaultIs) {
  StreamTarget target;
  const std::string text = "{\n  \"levels\": [],\n  \"name\": 5\n}";
  const Error error = StreamInPieces(text, 3, KeepAsItIs, target);
  EXPECT_EQ(error.kind, ErrorKind::kRefused);
  EXPECT_EQ(error.line, 3);
  EXPECT_EQ(error.column, 11);
}

TEST(StreamDictionaryTest, VisitsValueSetsInWalkOrderWhateverTheMemberOrder) {
  // The level's numbered records come before its head, and an item's value
  // sets before its name: the notes still follow the walk.
  const std::string text = R"({"levels": [
    {"records": [{"items": [{"valueSets": [{"name": "R1"}, {"name": "R2"}], "length": 1, "name": "B"}]}],
     "head": {"items": [{"name": "A", "length": 1, "valueSets": [{"name": "H1"}]}]}},
    {"head": {"items": [{"name": "C", "length": 1, "valueSets": [{"name": "L2"}]}]}}]})";
  const ValueSetVisitor note = [](const CDictItem& item, CDictVSet& vset, std::string& notes) {
    notes += item.name + "/" + vset.name + " ";
    return false;
  };
  for (size_t piece : {size_t{1} << 20, size_t{5}}) {
    StreamTarget target;
    ASSERT_TRUE(StreamInPieces(text, piece, note, target).ok());
    EXPECT_EQ(target.notes, "A/H1 B/R1 B/R2 C/L2 ");
  }
}

TEST(StreamDictionaryTest, EditsReachTheOutputWhetherOrNotTheInputIsInTheLayout) {
  const std::string census = ReadFile(SourcePath("examples/census.json"));
  const std::string canonical = Model(census);
  // Drops the first value of every value set and says so.
  const ValueSetVisitor dropFirst = [](const CDictItem&, CDictVSet& vset, std::string&) {
    if (vset.values.empty()) return false;
    vset.RemoveValueAt(0);
    return true;
  };
  CDataDict dict;
  ASSERT_TRUE(ParseDictionary(census, dict).ok());
  for (CDictLevel& level : dict.levels) {
    for (int r = HEAD_RECORD_INDEX; r < level.recordCount(); r = r == HEAD_RECORD_INDEX ? 0 : r + 1) {
      for (CDictItem& item : level.GetRecord(r).items) {
        for (CDictVSet& vset : item.valueSets) {
          if (!vset.values.empty()) vset.RemoveValueAt(0);
        }
      }
    }
  }
  const std::string expected = SerializeDictionary(dict);
  EXPECT_EQ(Stream(census, 1 << 20, dropFirst), expected);
  EXPECT_EQ(Stream(canonical, 1 << 20, dropFirst), expected);
  EXPECT_EQ(Stream(canonical, 3, dropFirst), expected);
}

TEST(StreamDictionaryTest, WritesTheLayoutWhateverTheStepOfIndentationRead) {
  // The layout but for the blanks of a step of indentation (4, as many
  // tools write): the same output for every edit, whatever the reads. So
  // for a file whose first line's step is not the rest's, and one whose
  // steps change part way.
  const std::string canonical = Model(ReadFile(SourcePath("examples/census.json")));
  const auto reindent = [](std::string_view text, size_t unit, size_t fromLine) {
    std::string out;
    size_t line = 0;
    for (size_t at = 0; at < text.size(); ++line) {
      const size_t end = std::min(text.find('\n', at), text.size());
      const size_t blanks = text.find_first_not_of(' ', at) - at;
      out.append(line >= fromLine ? blanks / 2 * unit : blanks, ' ');
      out.append(text.substr(at + blanks, end - at - blanks));
      if (end < text.size()) out.push_back('\n');
      at = end + 1;
    }
    return out;
  };
  const size_t lines = static_cast<size_t>(std::count(canonical.begin(), canonical.end(), '\n'));
  const std::string texts[] = {
      reindent(canonical, 4, 0),
      reindent(canonical, 1, 0),
      reindent(canonical, 3, 0),
      reindent(canonical, 8, 0),
      std::string(canonical).insert(2, "  "),
      reindent(canonical, 4, lines / 2),
  };
  ValueEdit dropSpecial;
  dropSpecial.value = [](const CDictItem&, const CDictVSet&, CDictValue& value, uint32_t&, std::string&) {
    return value.isSpecial ? ValueFate::kDrop : ValueFate::kKeep;
  };
  ValueEdit renamed = EveryValue(ValueFate::kKeep);
  renamed.head = [](const CDictItem&, CDictVSet& vset) { vset.name += "_X"; };
  for (const ValueEdit& edit :
       {EveryValue(ValueFate::kKeep), EveryValue(ValueFate::kRewrite), dropSpecial, renamed}) {
    const std::string expected = StreamWithError(canonical, 1 << 20, edit).out;
    ASSERT_FALSE(expected.empty());
    for (const std::string& text : texts) {
      ASSERT_NE(text, canonical);
      for (const size_t piece : {size_t{1} << 20, size_t{7}}) {
        const Streamed got = StreamWithError(text, piece, edit);
        EXPECT_TRUE(got.error.ok()) << got.error.ToString();
        EXPECT_EQ(got.out, expected) << text.substr(0, 40) << " in pieces of " << piece;
      }
    }
  }
  // Held whole and visited, or left as it is.
  const ValueSetVisitor leave = [](const CDictItem&, CDictVSet&, std::string&) { return false; };
  for (const std::string& text : texts) EXPECT_EQ(Stream(text, 1 << 20, leave), canonical);
}

TEST(StreamDictionaryTest, ReadsAValueSetOfAMillionValues) {
  // In the layout but for its last value, so the stream gives up copying it
  // only at the very end, long after the start has left its buffer.
  std::string text =
      "{\n  \"version\": 1,\n  \"name\": \"\",\n  \"label\": \"\",\n  \"levels\": [\n    {\n"
      "      \"name\": \"\",\n      \"label\": \"\",\n      \"head\": {\n        \"name\": \"\",\n"
      "        \"label\": \"\",\n        \"items\": [\n          {\n            \"name\": \"A\",\n"
      "            \"label\": \"\",\n            \"length\": 7,\n"
      "            \"contentType\": \"numeric\",\n            \"valueSets\": [\n              {\n"
      "                \"name\": \"V\",\n                \"label\": \"\",\n"
      "                \"values\": [";
  const std::string indent(18, ' ');
  constexpr int kValues = 1000000;
  for (int i = 0; i < kValues - 1; ++i) {
    text += (i ? ",\n" : "\n") + indent + "{\n" + indent + "  \"label\": \"v\",\n" + indent +
            "  \"pairs\": [\n" + indent + "    {\n" + indent + "      \"from\": \"" + std::to_string(i) +
            "\"\n" + indent + "    }\n" + indent + "  ]\n" + indent + "}";
  }
  text += ",\n" + indent +
          "{\"label\": \"last\", \"special\": \"MISSING\"}\n                ]\n              }\n"
          "            ]\n          }\n        ]\n      },\n      \"records\": []\n    }\n  ]\n}\n";
  int seen = 0;
  const ValueSetVisitor count = [&seen](const CDictItem& item, CDictVSet& vset, std::string&) {
    seen = vset.valueCount();
    EXPECT_EQ(item.length, 7);
    return false;
  };
  const std::string out = Stream(text, 1 << 20, count);
  EXPECT_EQ(seen, kValues);
  EXPECT_EQ(out, Model(text));
}

TEST(StreamDictionaryTest, KeepsReadingAfterTheSinkRefuses) {
  const std::string census = ReadFile(SourcePath("examples/census.json"));
  StreamTarget target;
  int calls = 0;
  target.sink = [&calls](std::string_view) {
    ++calls;
    return false;
  };
  EXPECT_TRUE(StreamInPieces(census, 64, KeepAsItIs, target).ok());
  EXPECT_TRUE(target.sinkFailed);
  EXPECT_EQ(calls, 1);
  // A refusal after the sink refused is still found.
  StreamTarget again;
  again.sink = target.sink;
  EXPECT_FALSE(StreamInPieces(census + "x", 64, KeepAsItIs, again).ok());
}

TEST(StreamDictionaryTest, ATextInTheLayoutNeedsNoSeek) {
  // Only members out of the layout's order send the reader back.
  const std::string laidOut = Model(ReadFile(SourcePath("examples/census.json")));
  for (size_t piece : {size_t{1} << 20, size_t{7}}) {
    EXPECT_EQ(StreamWithError(laidOut, piece, KeepAsItIs, true), StreamWithError(laidOut, piece)) << piece;
  }
}

// A dictionary in the layout, with every member a value may have, that the
// tests below spoil one way at a time.
std::string LaidOut() {
  CDictValue missing = testing::Special(MISSING, "DK", "999");
  missing.keyword = "DONTKNOW";
  missing.pairs[0].to = "998";
  return SerializeDictionary(testing::DictWithItems(
      {testing::Item("AGE", 3, {testing::VSet("AGE_VS1", {testing::Value("Years", "0"), missing})}),
       testing::Item("SEX", 1, {testing::VSet("SEX_VS1", {testing::Value("Male", "1")})})}));
}

// Replaces the first `from` in `text`, which must hold it.
std::string Spoil(std::string text, std::string_view from, std::string_view to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The value sets of a file in the layout are matched and copied as read: the
// rules hold there as anywhere, and what the writer would not write is not
// copied.
TEST(StreamDictionaryTest, HoldsTheRulesInTextAlreadyInTheLayout) {
  const std::string text = LaidOut();
  ASSERT_EQ(Model(text), text);
  const std::string afterValues = "\n                  ]\n                }";
  const struct {
    const char* name;
    std::string text;
    const char* reason;  // empty: accepted, and written as its model writes it
  } cases[] = {
      {"a value set's name again after its values",
       Spoil(text, afterValues,
             "\n                  ],\n                  \"name\": \"X\"\n                }"),
       "member 'name' appears twice in one object"},
      {"a value set's values again after its values",
       Spoil(text, afterValues,
             "\n                  ],\n                  \"values\": []\n                }"),
       "member 'values' appears twice in one object"},
      {"a value's label twice",
       Spoil(text, "\"label\": \"Years\",", "\"label\": \"Years\", \"label\": \"Y\","),
       "member 'label' appears twice in one object"},
      {"an empty keyword", Spoil(text, "\"keyword\": \"DONTKNOW\"", "\"keyword\": \"\""), ""},
      {"an empty 'to'", Spoil(text, "\"to\": \"998\"", "\"to\": \"\""), ""},
      {"a keyword with an escape",
       Spoil(text, "\"keyword\": \"DONTKNOW\"", "\"keyword\": \"DONT\\u004bNOW\""), ""},
      {"a special in lower case", Spoil(text, "\"special\": \"MISSING\"", "\"special\": \"missing\""),
       "'special' must be"},
      {"a special past 32 bits", Spoil(text, "\"special\": \"MISSING\"", "\"special\": 2147483648"),
       "'special' must be an integer from -2147483648 to 2147483647"},
      {"a special that is no JSON", Spoil(text, "\"special\": \"MISSING\"", "\"special\": tru"),
       "not valid JSON"},
      {"a number for a text", Spoil(text, "\"from\": \"0\"", "\"from\": 0"), "'from' must be a string"},
      {"a raw tab in a label", Spoil(text, "\"Years\"", "\"Ye\tars\""), "not valid JSON: control character"},
      {"bad UTF-8 in a label",
       Spoil(text, "\"Years\"",
             "\"Ye\xC3\x28"
             "ars\""),
       "not valid UTF-8"},
      {"U+0000 in a label", Spoil(text, "\"Years\"", "\"Ye\\u0000ars\""),
       "'label' holds the character U+0000"},
      {"a lone surrogate in a from", Spoil(text, "\"from\": \"0\"", "\"from\": \"\\ud800\""),
       "'from' holds a lone surrogate escape (\\ud800)"},
      {"a comma before a list's end", Spoil(text, "\"998\"\n", "\"998\",\n"), "not valid JSON"},
      {"a list cut by a brace", Spoil(text, "\"pairs\": [", "\"pairs\": [}"), "not valid JSON"},
      {"a pair that is no object", Spoil(text, "\"pairs\": [", "\"pairs\": [1, "),
       "a pair must be a JSON object"},
      {"a value that is no object", Spoil(text, "\"values\": [", "\"values\": [\"x\", "),
       "a value must be a JSON object"},
  };
  for (const auto& c : cases) {
    const Streamed whole = StreamWithError(c.text, 1 << 20);
    if (*c.reason == '\0') {
      EXPECT_TRUE(whole.error.ok()) << c.name << ": " << whole.error.ToString();
      EXPECT_EQ(whole.out, Model(c.text)) << c.name;
      EXPECT_NE(whole.out, c.text) << c.name << ": copied as read";
    } else {
      EXPECT_EQ(whole.error.reason.substr(0, std::strlen(c.reason)), c.reason)
          << c.name << ": " << whole.error.ToString();
    }
    for (const size_t piece : {1, 3, 64})
      EXPECT_EQ(StreamWithError(c.text, piece), whole) << c.name << ", " << piece;
  }
}

// A value set's values in the layout, the members of each in the order
// given: each value a list of members ("name": value, a line break standing
// for a line's start one step deeper than the value's brace). With
// `plain`, the first blank of each line is a tab: the same places, the same
// tokens, but no longer the layout, so the general reader reads them.
std::string ValuesLaidOut(const std::vector<std::vector<std::string>>& values, size_t at, bool plain) {
  const std::string lineStart = "\n" + (plain ? "\t" + std::string(at - 1, ' ') : std::string(at, ' '));
  std::string out = "[";
  for (size_t v = 0; v < values.size(); ++v) {
    std::string value = "{";
    for (size_t m = 0; m < values[v].size(); ++m) value += (m ? ",\n  " : "\n  ") + values[v][m];
    value += "\n}";
    for (size_t at = 0; (at = value.find('\n', at)) != std::string::npos; at += lineStart.size()) {
      value.replace(at, 1, lineStart);
    }
    out += (v ? "," : "") + lineStart + value;
  }
  return out + "\n" + std::string(at - 2, ' ') + "]";
}

// Values whose members are each written as the writer writes them, but in
// another order, are matched without the general reader: what is read, and
// each refusal with its place, is what the general reader finds, and only
// text in the writer's own order is copied as read.
TEST(StreamDictionaryTest, ReadsValuesLaidOutInAnyOrderAsTheGeneralReaderDoes) {
  const std::string text = LaidOut();
  // The first value set's list of values, and the indentation of its values.
  const size_t open = text.find("\"values\": [\n");
  ASSERT_NE(open, std::string::npos);
  const size_t first = open + std::strlen("\"values\": [");
  const size_t at = text.find_first_not_of(' ', first + 1) - first - 1;
  const size_t close = text.find("\n" + std::string(at - 2, ' ') + "]", first);
  ASSERT_NE(close, std::string::npos);
  const auto with = [&](const std::vector<std::vector<std::string>>& values, bool plain) {
    return text.substr(0, first) + ValuesLaidOut(values, at, plain).substr(1, std::string::npos) +
           text.substr(close + at);
  };
  // The helper writes the text the writer wrote.
  ASSERT_EQ(with({{R"("label": "Years")", "\"pairs\": [\n    {\n      \"from\": \"0\"\n    }\n  ]"},
                  {R"("label": "DK")", R"("keyword": "DONTKNOW")", R"("special": "MISSING")",
                   "\"pairs\": [\n    {\n      \"from\": \"999\",\n      \"to\": \"998\"\n    }\n  ]"}},
                 false),
            text);
  const std::string label = R"("label": "L")";
  const std::string keyword = R"("keyword": "K")";
  const std::string special = R"("special": "NOTAPPL")";
  const std::string pairs = "\"pairs\": [\n    {\n      \"from\": \"1\",\n      \"to\": \"2\"\n    }\n  ]";
  const std::string pairsBack =
      "\"pairs\": [\n    {\n      \"to\": \"2\",\n      \"from\": \"1\"\n    }\n  ]";
  const std::string twoPairs =
      "\"pairs\": [\n    {\n      \"to\": \"4\",\n      \"from\": \"3\"\n    },\n    {\n      \"from\": "
      "\"5\"\n    }\n  ]";
  const std::string noPairs = "\"pairs\": []";
  const std::vector<std::string> inOrder = {label, keyword, special, pairs};
  const struct {
    const char* name;
    std::vector<std::vector<std::string>> values;
  } cases[] = {
      {"the writer's order, then others, then the writer's again",
       {inOrder,
        {pairs, special, keyword, label},
        {keyword, label, pairs, special},
        {label, pairs},
        {pairsBack, label},
        inOrder,
        {label, twoPairs},
        {special, label, noPairs},
        {label},
        {pairs},
        {keyword, special}}},
      {"every value in another order", {{pairsBack, label}, {noPairs, special, label}, {twoPairs, keyword}}},
      {"a label twice, the second one no JSON", {inOrder, {pairs, label, "\"label\": \"a\tb\""}}},
      {"a 'from' twice, the second one no JSON",
       {{label, "\"pairs\": [\n    {\n      \"from\": \"1\",\n      \"from\": \"\x01\"\n    }\n  ]"}}},
      {"a 'to' twice",
       {{label, "\"pairs\": [\n    {\n      \"to\": \"1\",\n      \"to\": \"2\"\n    }\n  ]"}}},
      {"an empty keyword and 'to' out of order",
       {{pairs, R"("keyword": "")", label},
        {"\"pairs\": [\n    {\n      \"to\": \"\",\n      \"from\": \"1\"\n    }\n  ]", label}}},
      {"a label with an escape out of order", {{pairs, R"("label": "a\u0062c\n")"}}},
      {"a raw tab in a label out of order", {{pairs, "\"label\": \"a\tb\""}}},
      {"bad UTF-8 in a 'from' out of order",
       {{label, "\"pairs\": [\n    {\n      \"to\": \"2\",\n      \"from\": \"\xC3\x28\"\n    }\n  ]"}}},
      {"a special in lower case out of order", {{pairs, R"("special": "missing")", label}}},
      {"a special as a number out of order", {{pairs, R"("special": 7)", label}}},
      {"an unknown member among them", {{pairs, R"("x": [1, {"y": null}])", label}}},
      {"a member that is no known one's key", {{pairs, R"("labels": "L")"}}},
      {"a value set cut short", {{pairs, "\"label\": \"never closed"}}},
  };
  for (const auto& c : cases) {
    const std::string laidOut = with(c.values, false);
    const std::string plain = with(c.values, true);
    ASSERT_EQ(laidOut.size(), plain.size()) << c.name;
    EXPECT_EQ(Model(laidOut), Model(plain)) << c.name;
    for (const size_t piece : {size_t{1}, size_t{3}, size_t{64}, size_t{1} << 20}) {
      EXPECT_EQ(StreamWithError(laidOut, piece), StreamWithError(plain, piece)) << c.name << ", " << piece;
      for (const ValueFate fate : {ValueFate::kKeep, ValueFate::kRewrite, ValueFate::kDrop}) {
        EXPECT_EQ(StreamWithError(laidOut, piece, EveryValue(fate)),
                  StreamWithError(plain, piece, EveryValue(fate)))
            << c.name << ", " << piece << ", fate " << static_cast<int>(fate);
      }
    }
  }
  // The writer's own text is still copied as read; a value in another order
  // is written as the writer writes it.
  EXPECT_EQ(StreamWithError(text, 1 << 20, EveryValue(ValueFate::kKeep)).out, text);
  const std::string turned = with({{pairsBack, label}}, false);
  EXPECT_EQ(StreamWithError(turned, 1 << 20, EveryValue(ValueFate::kKeep)).out, Model(turned));
  EXPECT_NE(Model(turned), turned);
}

// Values written without a blank, as in a file with its white space taken
// out, are matched without the general reader when they are edited value by
// value: what is read, and each refusal with its place, is what the general
// reader finds (a value set handed whole to a visitor is read by it).
TEST(StreamDictionaryTest, ReadsValuesWithoutBlanksAsTheGeneralReaderDoes) {
  const std::string head =
      R"({"levels":[{"head":{"items":[{"name":"A","length":1,"valueSets":[{"name":"V","label":"L","values":[)";
  const std::string tail = "]}]}]}}]}";
  const struct {
    const char* name;
    std::string values;
  } cases[] = {
      {"every order, with and without members",
       R"({"label":"a","pairs":[{"from":"1","to":"2"}]},)"
       R"({"pairs":[{"to":"2","from":"1"},{"from":"3"}],"special":"MISSING","keyword":"K","label":"b"},)"
       R"({"label":"c"},{"pairs":[]},{},{"special":"DEFAULT","label":"d","pairs":[]},)"
       R"({"keyword":"K","label":"e","special":"NOTAPPL","pairs":[{"from":"","to":"9"}]})"},
      {"no values", ""},
      {"a label twice, the second one no JSON", "{\"label\":\"a\",\"label\":\"a\tb\"}"},
      {"a 'from' twice, the second one no JSON", "{\"pairs\":[{\"from\":\"1\",\"from\":\"\x01\"}]}"},
      {"an empty keyword and 'to'", R"({"keyword":"","label":"x"},{"pairs":[{"to":"","from":"1"}]})"},
      {"a label with an escape", R"({"pairs":[],"label":"a\u0062\n"})"},
      {"a raw tab in a label", "{\"pairs\":[],\"label\":\"a\tb\"}"},
      {"bad UTF-8 in a 'from'", "{\"pairs\":[{\"to\":\"2\",\"from\":\"\xC3\x28\"}]}"},
      {"a special in lower case", R"({"pairs":[],"special":"missing","label":"x"})"},
      {"a special as a number", R"({"special":7,"label":"x"})"},
      {"an unknown member among them", R"({"pairs":[],"x":[1,{"y":null}],"label":"x"})"},
      {"a member that is no known one's key", R"({"labels":"L"})"},
      {"blanks here and there", R"({"label": "x"},{"label":"y" },{ "label":"z"}, {"pairs" :[]})"},
      {"a value cut short", R"({"label":"never closed)"},
      {"a value that is no object", R"({"label":"a"},"b")"},
  };
  for (const auto& c : cases) {
    const std::string text = head + c.values + tail;
    for (const size_t piece : {size_t{1}, size_t{3}, size_t{64}, size_t{1} << 20}) {
      // A visitor of whole value sets: the general reader.
      const Streamed general = StreamWithError(text, piece);
      for (const ValueFate fate : {ValueFate::kKeep, ValueFate::kRewrite}) {
        EXPECT_EQ(StreamWithError(text, piece, EveryValue(fate)), general)
            << c.name << ", " << piece << ", fate " << static_cast<int>(fate) << ": "
            << general.error.ToString();
      }
    }
  }
}

// However the text falls into reads, the stream gives the same bytes, or the
// same error at the same line and column.
TEST(StreamDictionaryTest, SameBytesAndErrorForEveryPieceSize) {
  const std::string census = ReadFile(SourcePath("examples/census.json"));
  const std::string laidOut = Model(census);
  // An item whose fault is known only at its end, far from its start.
  std::string longItem = R"({"levels": [{"head": {"items": [{"name": "A", "valueSets": [)";
  for (int i = 0; i < 3000; ++i)
    longItem += std::string(i ? "," : "") + "\n  {\"name\": \"V\", \"values\": []}";
  const std::string texts[] = {
      census,
      laidOut,
      "\xEF\xBB\xBF" + census,
      laidOut.substr(0, laidOut.size() - 40),
      census.substr(0, census.size() / 2) + "\x01" + census.substr(census.size() / 2),
      laidOut.substr(0, laidOut.size() / 3) + "\n\"" + laidOut.substr(laidOut.size() / 3),
      longItem + "]}]}}]}",
      "{\"levels\": [], \"x\": [1,\n 2,\n [3 4]]}",
      "{\"levels\": [], \"label\": \"abc" + std::string(5000, ' ') + "\x7F\x80\"}",
      "{" + std::string((1 << 20) + 5, ' ') + "}",
      "{\n" + std::string((1 << 20) - 1, ' ') + "\"levels\": []}",
  };
  for (const std::string& text : texts) {
    const Streamed whole = StreamWithError(text, 1 << 20);
    for (const size_t piece : {1, 2, 3, 7, 16, 100, 4096, 65536}) {
      EXPECT_EQ(StreamWithError(text, piece), whole)
          << text.substr(0, 60) << "… in pieces of " << piece << ": " << whole.error.ToString();
    }
  }
  const Streamed item = StreamWithError(longItem + "]}]}}]}", 1);
  EXPECT_EQ(item.error.ToString(), "line 1, column 33: item 'A' has no 'length'");
}

TEST(StreamDictionaryTest, RefusesALongRunOfBlanksWhereItPassesTheBound) {
  const std::string accepted = "{\n" + std::string((1 << 20) - 1, ' ') + "\"levels\": []}";
  EXPECT_TRUE(StreamWithError(accepted, 4096).error.ok());
  const std::string refused = "{\"levels\": [],\n" + std::string(1 << 20, ' ') + "\"name\": \"x\"}";
  const Error error = StreamWithError(refused, 4096).error;
  // The run starts with the line break: its 1 MiB + 1st byte is the last blank.
  EXPECT_EQ(error.ToString(), "line 2, column 1048576: more than 1 MiB of white space in a row");
}

// A long text of `size` bytes or more: plain ASCII, UTF-8 of two, three and
// four bytes and, when `escapes`, every escape, surrogate pairs among them.
// Each round is one byte longer than the one before, so that every part of it
// falls across the reads whatever their size.
std::string LongText(size_t size, bool escapes) {
  const std::string part = escapes ? R"(a\u00e9\ud83d\ude00\"\\\/\b\f\n\r\t\u001f\uDBFF\uDFFF\u20ac)"
                                     "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"
                                   : "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  std::string text;
  for (size_t round = 0; text.size() < size; ++round) text += part + std::string(round % 17, 'x');
  return text;
}

// The dictionary's, a level's, a record's and an item's label, and an
// unknown member kept as written: the same text.
std::string WithLabels(const std::string& label) {
  return "{\n  \"version\": 1,\n  \"name\": \"D\",\n  \"note\": [\"" + label + "\"],\n  \"label\": \"" +
         label + "\",\n  \"levels\": [{\"name\": \"L\", \"label\": \"" + label +
         "\", \"records\": [{\"name\": \"R\", \"label\": \"" + label +
         "\", \"items\": [{\"name\": \"I\", \"label\": \"" + label + "\", \"length\": 1}]}]}]}";
}

TEST(StreamDictionaryTest, WritesALongTextAsItsModelDoesWhateverTheReads) {
  for (const bool escapes : {false, true}) {
    const std::string text = WithLabels(LongText(3 << 19, escapes));
    const std::string expected = Model(text);
    ASSERT_NE(expected, "refused");
    for (const size_t piece : {size_t{1} << 20, size_t{1}, size_t{2}, size_t{3}, size_t{4093}, size_t{65537}})
      EXPECT_EQ(Stream(text, piece), expected) << "escapes " << escapes << ", pieces of " << piece;
  }
}

// A label before the name that the layout writes first (as keys in
// alphabetical order put it) waits for it: a short one is held, a long one
// is stepped over and read again in its turn, from the input when it has
// left the buffer, rather than held. The same bytes as the model's either
// way, whatever the reads.
TEST(StreamDictionaryTest, ReadsALongTextThatWaitsAgainRatherThanHoldingIt) {
  for (const size_t size : {size_t{40}, size_t{3} << 20}) {
    const std::string label = LongText(size, true);
    const std::string text = "{\"label\": \"" + label +
                             "\", \"name\": \"D\", \"version\": 1, \"levels\": [{\"label\": \"" + label +
                             "\", \"name\": \"L\", \"records\": [{\"label\": \"" + label +
                             "\", \"name\": \"R\", \"items\": [{\"label\": \"" + label +
                             "\", \"length\": 1, \"name\": \"I\", \"valueSets\": [{\"label\": \"" + label +
                             "\", \"name\": \"V\", \"values\": []}]}]}]}]}";
    const std::string expected = Model(text);
    ASSERT_NE(expected, "refused");
    for (const size_t piece : {size_t{1} << 20, size_t{4093}, size_t{65537}}) {
      size_t offset = 0;
      size_t read = 0;
      const ChunkReader reader = [&](char* data, size_t n) {
        n = std::min({n, piece, text.size() - offset});
        std::memcpy(data, text.data() + offset, n);
        offset += n;
        read += n;
        return static_cast<ssize_t>(n);
      };
      const ChunkSeeker seeker = [&](int64_t to) {
        offset = static_cast<size_t>(to);
        return true;
      };
      std::string out;
      StreamTarget target;
      target.sink = [&out](std::string_view s) {
        out.append(s);
        return true;
      };
      ASSERT_TRUE(StreamDictionary(reader, seeker, KeepAsItIs, target).ok())
          << size << ", pieces of " << piece;
      // Compared whole: a difference between texts this long is not printed.
      EXPECT_TRUE(out == expected) << size << ", pieces of " << piece;
      if (size > 40) {
        // Each of the five labels read twice: stepped over, then again.
        EXPECT_GE(read, text.size() + 4 * size) << "pieces of " << piece;
      } else {
        EXPECT_EQ(read, text.size()) << "pieces of " << piece;
      }
    }
  }
}

// The stream writes a long text out while it reads it, rather than once it
// has all of it.
TEST(StreamDictionaryTest, PassesALongTextOnBeforeItEnds) {
  const std::string label = LongText(8 << 20, true);
  const std::string text =
      "{\n  \"version\": 1,\n  \"name\": \"D\",\n  \"label\": \"" + label + "\",\n  \"levels\": []\n}";
  const size_t labelEnd = text.find(label) + label.size();
  size_t written = 0;
  size_t writtenAtLabelEnd = 0;
  size_t offset = 0;
  const ChunkReader read = [&](char* data, size_t size) {
    if (offset < labelEnd && offset + size >= labelEnd) writtenAtLabelEnd = written;
    const size_t n = std::min(size, text.size() - offset);
    std::memcpy(data, text.data() + offset, n);
    offset += n;
    return static_cast<ssize_t>(n);
  };
  StreamTarget target;
  target.sink = [&written](std::string_view s) {
    written += s.size();
    return true;
  };
  ASSERT_TRUE(StreamDictionary(read, KeepAsItIs, target).ok());
  EXPECT_EQ(written, Model(text).size());
  // Its escapes decoded, the label is most of what is written.
  EXPECT_GT(writtenAtLabelEnd, written / 2);
}

// A fault deep inside a long text is found where the model finds it, in the
// same order of precedence, whatever the reads.
TEST(StreamDictionaryTest, SaysWhereAFaultInALongTextIs) {
  const std::string before = LongText(3 << 19, true);
  const std::string after = LongText(1000, true);
  const struct {
    const char* name;
    std::string fault;
    const char* reason;  // how the reason starts
  } cases[] = {
      {"a bad escape", R"(\x)", "not valid JSON: bad escape"},
      {"a bad \\u escape", R"(\u12G4)", "not valid JSON: bad \\u escape"},
      {"a \\u escape cut short", R"(\u12")", "not valid JSON: bad \\u escape"},
      {"a control character", "\x01", "not valid JSON: control character"},
      {"bad UTF-8", "\xC3\x28", "not valid UTF-8"},
      {"a surrogate in UTF-8", "\xED\xA0\x80", "not valid UTF-8"},
      {"a high surrogate alone", R"(\ud83dx)", "'label' holds a lone surrogate escape (\\ud83d)"},
      {"a high surrogate before a plain 'u'", R"(\ud83dXude00)", "'label' holds a lone surrogate escape"},
      {"a high surrogate before another escape", R"(\uD83D\n)",
       "'label' holds a lone surrogate escape (\\uD83D)"},
      {"two high surrogates, then a low one", R"(\ud83d\ud83d\ude00)",
       "'label' holds a lone surrogate escape"},
      {"a low surrogate alone", R"(\ude00)", "'label' holds a lone surrogate escape (\\ude00)"},
      {"U+0000", R"(\u0000)", "'label' holds the character U+0000"},
      {"U+0000, then a lone surrogate", R"(\u0000\udc00)", "'label' holds a lone surrogate escape (\\udc00)"},
      {"a lone surrogate, then a control character", "\\udc00\x1F", "not valid JSON: control character"},
  };
  for (const auto& c : cases) {
    // The same text as an unknown member's value: only the faults of the JSON.
    for (const std::string member : {"label", "note"}) {
      const std::string text =
          "{\n  \"levels\": [],\n  \"" + member + "\": \"" + before + c.fault + after + "\"\n}";
      CDataDict dict;
      const Error expected = ParseDictionary(text, dict);
      if (member == "label" || std::string_view(c.reason).starts_with("not valid")) {
        EXPECT_EQ(expected.reason.substr(0, std::strlen(c.reason)), c.reason) << c.name << " in " << member;
      } else {
        EXPECT_TRUE(expected.ok()) << c.name << " in " << member;
      }
      for (const size_t piece : {size_t{1} << 20, size_t{1}, size_t{5}, size_t{65536}}) {
        EXPECT_EQ(StreamWithError(text, piece).error, expected)
            << c.name << " in " << member << ", pieces of " << piece;
      }
    }
  }
  // A lone surrogate is said where it stands, U+0000 at the text's quote.
  const std::string prefix = "{\n  \"levels\": [],\n  \"label\": \"";
  const Error lone = StreamWithError(prefix + before + R"(\u0000\udc00")" + "}", 7).error;
  EXPECT_EQ(lone.line, 3);
  EXPECT_EQ(lone.column, static_cast<int64_t>(std::strlen("  \"label\": \"") + before.size() + 7));
  const Error nul = StreamWithError(prefix + before + R"(\u0000")" + "}", 7).error;
  EXPECT_EQ(nul.ToString(), "line 3, column 12: 'label' holds the character U+0000");
  // The text ends inside the label, far from its quote.
  const std::string cut = prefix + before;
  CDataDict dict;
  const Error open = ParseDictionary(cut, dict);
  EXPECT_EQ(open.reason, "not valid JSON: a string is never closed");
  for (const size_t piece : {size_t{1} << 20, size_t{3}}) EXPECT_EQ(StreamWithError(cut, piece).error, open);
}

// An unknown member goes to the output a piece at a time, whatever its
// length and wherever it stands: the pieces stay about the size of the
// stream's flushes, where a member held whole would come as one piece.
TEST(StreamDictionaryTest, PassesALongUnknownMemberOnInPieces) {
  std::string text8(8 << 20, 'x');
  for (size_t i = 0; i < text8.size(); i += 100) text8[i] = ' ';
  std::string arrays = "[";
  while (arrays.size() < (8u << 20)) arrays += "[1, \"a\\\"]\", [{\"k\": null}], -2.5e3],\n";
  arrays += "[]]";
  const std::string item(kItem);
  for (const std::string& value : {"\"" + text8 + "\"", arrays}) {
    const std::string member = "\"huge\": " + value;
    const std::string texts[] = {
        "{" + member + R"(, "levels": [], "name": "D", "more": 1})",
        R"({"levels": [{"name": "L", )" + member + R"(, "records": []}]})",
        R"({"levels": [{"head": {)" + member + R"(, "items": [], "name": "H"}}]})",
        R"({"levels": [{"head": {"items": [{"name": "A", "length": 1, )" + member + "}]}}]}",
    };
    for (const std::string& text : texts) {
      const std::string expected = Model(text);
      ASSERT_NE(expected, "refused");
      for (const size_t piece : {size_t{1} << 20, size_t{4093}}) {
        std::string out;
        size_t largest = 0;
        StreamTarget target;
        target.sink = [&](std::string_view s) {
          out.append(s);
          largest = std::max(largest, s.size());
          return true;
        };
        ASSERT_TRUE(StreamInPieces(text, piece, KeepAsItIs, target).ok());
        // Compared whole: a difference between texts this long is not printed.
        EXPECT_TRUE(out == expected) << text.substr(0, 60) << ", pieces of " << piece;
        EXPECT_LT(largest, size_t{3} << 20) << text.substr(0, 60) << ", pieces of " << piece;
      }
    }
  }
}

// Unknown members between known ones, in runs, at every depth: written after
// the known members in the order read, as the model writes them, whatever
// the reads and whichever grain the edit has.
TEST(StreamDictionaryTest, WritesRunsOfUnknownMembersAfterTheKnownOnes) {
  const std::string item = R"({"a": 1, "b": [2, {"c": "}"}], "name": "I", "d": "e", "length": 2, "f": {},
      "valueSets": [], "g": null})";
  const std::string text =
      R"({"u1": [], "u2": "x", "levels": [{"u3": 3, "records": [{"u4": true, "items": [)" + item + "," +
      item + R"(], "u5": -0.5e+2, "name": "R", "u6": "\ud800"}],
      "name": "L", "u7": {"k": [[]]}}], "name": "N", "u8" : 8 , "version": 1, "u9": "\"", "u9": 9})";
  const std::string expected = Model(text);
  ASSERT_NE(expected, "refused");
  ItemVisitor whole;
  whole.wants = [](std::string_view) { return true; };
  whole.visit = [](CDictItem&, std::string&) { return false; };
  StreamVisitor itemGrain;
  itemGrain.item = whole;
  for (const size_t piece : {size_t{1}, size_t{7}, size_t{1} << 20}) {
    EXPECT_EQ(Stream(text, piece), expected) << "pieces of " << piece;
    EXPECT_EQ(StreamWithError(text, piece, EveryValue(ValueFate::kKeep)).out, expected) << piece;
    EXPECT_EQ(StreamWithError(text, piece, itemGrain).out, expected) << piece;
  }
}

// A fault inside an unknown member's value is told as the model tells it,
// with its reason, line and column, whether or not the text is written and
// however it falls into reads; also far inside a long value.
TEST(StreamDictionaryTest, SaysWhereAFaultInAnUnknownMemberIs) {
  std::string longValue = "[";
  while (longValue.size() < (3u << 20)) longValue += "[1, \"a\\\"]\"],\n  {\"k\": [true, null]},\n";
  const struct {
    const char* name;
    std::string value;
    const char* reason;
  } cases[] = {
      {"a number cut at its dot", "1.", "not valid JSON: bad number"},
      {"an exponent without digits", "[1e+]", "not valid JSON: bad number"},
      {"a leading zero", "01", "not valid JSON: unexpected character after a value"},
      {"a minus alone in a list", "[-, 1]", "not valid JSON: bad number"},
      {"a literal cut short", "[nul]", "not valid JSON: expected a JSON value"},
      {"a literal run on", "nullx", "not valid JSON: unexpected character after a value"},
      {"no value", "}", "not valid JSON: expected a JSON value"},
      {"two values in a list", "[1 2]", "not valid JSON: expected ',' or ']'"},
      {"a bracket of the other kind", "{\"a\": [1}]", "not valid JSON: expected ',' or ']'"},
      {"a name that is no string", "{1: 2}", "not valid JSON: expected a member name"},
      {"a name without its colon", "{\"a\" \"b\"}", "not valid JSON: expected ':' after a member name"},
      {"a comma before the end", "[1,]", "not valid JSON: expected a JSON value"},
      {"a shape fault before a string's fault", "[1 2, \"\x01\"]",
       "not valid JSON: control character inside a string"},
      {"a string's fault", "{\"a\": \"\\q\"}", "not valid JSON: bad escape in a string"},
      {"the text ending inside", "[[1, 2]", "not valid JSON: the text ends too soon"},
      {"a fault after a long stretch", longValue + "[1}]", "not valid JSON: expected ',' or ']'"},
      {"a number cut after a long stretch", longValue + "1.e5]", "not valid JSON: bad number"},
      {"a name without its colon after a long stretch", longValue + "{\"k\" 1}]",
       "not valid JSON: expected ':' after a member name"},
  };
  for (const auto& c : cases) {
    const bool ends = std::string_view(c.reason).ends_with("too soon");
    const std::string tail = ends ? "" : ", \"levels\": []}";
    for (const std::string& text : {"{\n  \"name\": \"D\",\n  \"x\":  " + c.value + tail,
                                    R"({"levels": [{"head": {"items": [{"name": "A", "length": 1,)"
                                    "\n\"x\": " +
                                        c.value + (ends ? "" : "}]}}]}")}) {
      CDataDict dict;
      const Error expected = ParseDictionary(text, dict);
      EXPECT_EQ(expected.reason, c.reason) << c.name;
      for (const size_t piece :
           {size_t{1} << 20, c.value.size() < 100 ? size_t{1} : size_t{65537}, size_t{4093}}) {
        EXPECT_EQ(StreamWithError(text, piece).error, expected) << c.name << ", pieces of " << piece;
        StreamTarget notWritten;
        EXPECT_EQ(StreamInPieces(text, piece, KeepAsItIs, notWritten), expected)
            << c.name << ", not written, pieces of " << piece;
      }
    }
  }
}

// An item visitor gets each item it wants whole, in walk order, and what it
// changes is written by the writer; the rest passes as read.
TEST(StreamDictionaryTest, HoldsTheItemsItsItemVisitorWants) {
  const std::string census = ReadFile(SourcePath("examples/census.json"));
  CDataDict dict;
  ASSERT_TRUE(ParseDictionary(census, dict).ok());
  StreamVisitor visit;
  std::string seen;
  visit.item.wants = [](std::string_view name) { return name.size() % 2 == 0; };
  visit.item.visit = [&seen](CDictItem& item, std::string&) {
    seen += item.name + " ";
    if (item.valueSets.empty()) return false;
    item.label = "changed";
    item.valueSets.pop_back();
    return true;
  };
  std::string expected;
  for (CDictLevel& level : dict.levels) {
    for (int r = HEAD_RECORD_INDEX; r < level.recordCount(); r = r == HEAD_RECORD_INDEX ? 0 : r + 1) {
      for (CDictItem& item : level.GetRecord(r).items) {
        if (item.name.size() % 2 != 0) continue;
        expected += item.name + " ";
        if (item.valueSets.empty()) continue;
        item.label = "changed";
        item.valueSets.pop_back();
      }
    }
  }
  ASSERT_FALSE(expected.empty());
  for (const std::string& text : {census, Model(census)}) {
    for (const size_t piece : {1 << 20, 5}) {
      seen.clear();
      EXPECT_EQ(StreamWithError(text, piece, visit).out, SerializeDictionary(dict));
      EXPECT_EQ(seen, expected);
    }
  }
}

// A record visitor learns each record's type code after its items, in walk
// order, whatever order the file gives the members in.
TEST(StreamDictionaryTest, ShowsEachRecordAfterItsItems) {
  const std::string text = R"({"levels": [{"records": [
    {"items": [{"name": "B", "length": 1}], "typeStart": 4, "typeCode": "P", "name": "PERSON"},
    {"name": "EMPTY", "typeCode": "E"}],
    "head": {"typeCode": "H", "name": "HOUSE", "items": [{"name": "A", "length": 2}]}}]})";
  StreamVisitor visit;
  std::string seen;
  visit.record = [&seen](const CDictRecord& record) {
    seen += record.name + "/" + record.typeCode + "/" + std::to_string(record.typeStart) + " ";
  };
  visit.item.wants = [](std::string_view) { return true; };
  visit.item.visit = [&seen](CDictItem& item, std::string&) {
    seen += item.name + " ";
    return false;
  };
  for (const size_t piece : {1 << 20, 3}) {
    seen.clear();
    EXPECT_EQ(StreamWithError(text, piece, visit).out, Model(text));
    EXPECT_EQ(seen, "A HOUSE/H/0 B PERSON/P/4 EMPTY/E/0 ");
  }
}

}  // namespace
}  // namespace korva
