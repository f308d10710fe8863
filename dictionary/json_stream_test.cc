#include "dictionary/json_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "dictionary/json_stream.h"
#include "dictionary/json_writer.h"
#include "tests/test_support.h"

namespace korva {
namespace {

using testing::ReadFile;
using testing::SourcePath;

// Gives `text` in pieces of at most `piece` bytes, so that tokens fall across
// the reads.
ChunkReader PiecesOf(const std::string& text, size_t piece) {
  return [&text, piece, offset = size_t{0}](char* data, size_t size) mutable -> ssize_t {
    const size_t n = std::min({size, piece, text.size() - offset});
    std::memcpy(data, text.data() + offset, n);
    offset += n;
    return static_cast<ssize_t>(n);
  };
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
  const Error error = StreamDictionary(PiecesOf(text, piece), visit, target);
  if (!error.ok()) return "refused: " + error.reason;
  return out;
}

// What the model path writes for the same text, or "refused".
std::string Model(const std::string& text) {
  CDataDict dict;
  if (!ParseDictionary(text, dict).ok()) return "refused";
  return SerializeDictionary(dict);
}

constexpr std::string_view kItem = R"({"name": "AGE", "label": "Age", "length": 3, "contentType": "numeric",
  "valueSets": [{"name": "AGE_VS1", "label": "Age", "values": [
    {"label": "Years", "pairs": [{"from": "0", "to": "120"}]},
    {"label": "Don't know", "special": "MISSING", "pairs": [{"from": "999"}]}]}]})";

TEST(StreamDictionaryTest, WritesTheModelPathsBytesForEveryShapeOfInput) {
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

TEST(StreamDictionaryTest, RefusesWhatTheModelRefuses) {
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

TEST(StreamDictionaryTest, SaysWhereTheFaultIs) {
  StreamTarget target;
  const std::string text = "{\n  \"levels\": [],\n  \"name\": 5\n}";
  const Error error = StreamDictionary(PiecesOf(text, 3), KeepAsItIs, target);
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
    ASSERT_TRUE(StreamDictionary(PiecesOf(text, piece), note, target).ok());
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
  EXPECT_TRUE(StreamDictionary(PiecesOf(census, 64), KeepAsItIs, target).ok());
  EXPECT_TRUE(target.sinkFailed);
  EXPECT_EQ(calls, 1);
  // A refusal after the sink refused is still found.
  StreamTarget again;
  again.sink = target.sink;
  EXPECT_FALSE(StreamDictionary(PiecesOf(census + "x", 64), KeepAsItIs, again).ok());
}

}  // namespace
}  // namespace korva
