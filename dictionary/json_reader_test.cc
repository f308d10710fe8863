/*
 * Exercises the dictionary parser with short inline JSON texts, the bundled example file and a
 * table of texts it has to refuse. Accepted texts go through MustParse, and the resulting
 * CDataDict is compared field by field. Two tests also hand it to SerializeDictionary and parse
 * the output again, to show that a load and save cycle settles. Refused texts go straight to
 * ParseDictionary, so that the Error and the emptied dictionary can both be examined. Two rules
 * recur: known members are decoded into fields, while unknown ones are kept as raw source text,
 * quotes and escapes included. The tests share no mutable state and can run in any order.
 */
#include "dictionary/json_reader.h"

#include <gtest/gtest.h>

#include <string>

#include "dictionary/json_writer.h"
#include "tests/test_support.h"

namespace korva {
namespace {

using testing::MustParse;
using testing::ReadFile;
using testing::SourcePath;

// The five entries under "values" are matched by position with the `codes` array in
// ReadsEveryKnownMember, so adding or moving one means changing both. They cover an ordinary
// range, three named specials and a special given as a plain integer.
const char kSmall[] = R"({
  "version": 1,
  "name": "D",
  "levels": [
    {
      "name": "L",
      "head": { "name": "H", "items": [ { "name": "ID", "length": 3 } ] },
      "records": [
        {
          "name": "R",
          "items": [
            { "name": "AGE", "label": "Age", "length": 3, "contentType": "numeric",
              "valueSets": [
                { "name": "AGE_VS1", "label": "Age",
                  "values": [
                    { "label": "Years", "pairs": [ { "from": "0", "to": "120" } ] },
                    { "label": "DK", "keyword": "MISSING", "special": "MISSING", "pairs": [ { "from": "999" } ] },
                    { "label": "NA", "special": "NOTAPPL", "pairs": [ { "from": "   " } ] },
                    { "label": "Else", "special": "DEFAULT" },
                    { "label": "Odd", "special": -7 }
                  ] }
              ] },
            { "name": "NAME", "length": 20, "contentType": "alpha" }
          ]
        }
      ]
    }
  ]
})";

TEST(JsonReaderTest, ReadsEveryKnownMember) {
  const CDataDict dict = MustParse(kSmall);
  ASSERT_EQ(dict.levelCount(), 1);
  EXPECT_EQ(dict.name, "D");
  EXPECT_EQ(dict.label, "");
  const CDictLevel& level = dict.levels[0];
  // The head record is reached through its own index and is not counted by recordCount(), which is
  // why the level has one record here although the text describes two.
  EXPECT_EQ(level.GetRecord(HEAD_RECORD_INDEX).name, "H");
  ASSERT_EQ(level.recordCount(), 1);
  const CDictRecord& record = level.GetRecord(0);
  ASSERT_EQ(record.itemCount(), 2);
  const CDictItem& age = record.items[0];
  EXPECT_EQ(age.length, 3);
  // "numeric" maps to 0. For "alpha" the next line asks only for something other than 0, so this
  // test does not pin its code.
  EXPECT_EQ(age.contentType, 0);
  EXPECT_NE(record.items[1].contentType, 0);
  ASSERT_EQ(age.valueSetCount(), 1);
  const CDictVSet& vset = age.valueSets[0];
  ASSERT_EQ(vset.valueCount(), 5);
  EXPECT_FALSE(vset.values[0].isSpecial);
  EXPECT_EQ(vset.values[0].specialCode, 0);
  EXPECT_EQ(vset.values[0].pairs[0].to, "120");
  EXPECT_EQ(vset.values[1].keyword, "MISSING");
  // Indexed like vset.values. Slot 0 stands for the ordinary value checked above, and the loop
  // starts at 1 to pass over it. The last slot shows that an integer "special" is stored as given:
  // -7 stays -7.
  const int32_t codes[] = {0, MISSING, NOTAPPL, DEFAULT, -7};
  for (int i = 1; i < 5; ++i) {
    EXPECT_TRUE(vset.values[i].isSpecial) << i;
    EXPECT_EQ(vset.values[i].specialCode, codes[i]) << i;
  }
  // The DEFAULT entry has no "pairs" member at all; a missing array reads as an empty one and is
  // no error.
  EXPECT_TRUE(vset.values[3].pairs.empty());
}

TEST(JsonReaderTest, AbsentMembersTakeTheirDefaults) {
  // "levels" itself has to be present, but a level may be a bare `{}`: its head then equals a
  // default-constructed record.
  const CDataDict dict = MustParse(R"({"levels": [{}]})");
  ASSERT_EQ(dict.levelCount(), 1);
  EXPECT_EQ(dict.levels[0].head, CDictRecord());
  EXPECT_EQ(dict.levels[0].recordCount(), 0);
}

TEST(JsonReaderTest, AcceptsByteOrderMark) {
  EXPECT_EQ(MustParse("\xEF\xBB\xBF{\"name\": \"X\", \"levels\": []}").name, "X");
}

TEST(JsonReaderTest, EscapedKnownKeyIsTheKnownMember) {
  EXPECT_EQ(MustParse(R"({"na\u006de": "X", "levels": []})").name, "X");
}

TEST(JsonReaderTest, TextsAreUnescaped) {
  EXPECT_EQ(MustParse(R"({"name": "a\"b\\c\n\u00e9\ud83d\ude00", "levels": []})").name,
            "a\"b\\c\n\xC3\xA9\xF0\x9F\x98\x80");
}

TEST(JsonReaderTest, KeepsUnknownMembersOnEveryObjectInOrder) {
  const CDataDict dict = MustParse(R"({
    "z": 1, "levels": [ { "l": [1, 2],
      "head": { "h": null },
      "records": [ { "r": "x", "items": [ { "name": "I", "length": 1, "i": {"deep": [ {} ]},
        "valueSets": [ { "v": true, "values": [ { "val": 1.50, "pairs": [ { "p": -0.0e+5 } ] } ] } ] } ] } ] } ],
    "a": "two", "a": "twice" })");
  // Unknown members may repeat: both "a" entries survive, in file order, whereas a repeated known
  // member such as "name" is refused. "z" comes before "levels" and "a" after it, yet both end up
  // in the same list.
  EXPECT_EQ(dict.unknown, (UnknownMembers{{"\"z\"", "1"}, {"\"a\"", "\"two\""}, {"\"a\"", "\"twice\""}}));
  const CDictLevel& level = dict.levels[0];
  EXPECT_EQ(level.unknown, (UnknownMembers{{"\"l\"", "[1, 2]"}}));
  EXPECT_EQ(level.head.unknown, (UnknownMembers{{"\"h\"", "null"}}));
  EXPECT_EQ(level.records[0].unknown, (UnknownMembers{{"\"r\"", "\"x\""}}));
  const CDictItem& item = level.records[0].items[0];
  EXPECT_EQ(item.unknown, (UnknownMembers{{"\"i\"", "{\"deep\": [ {} ]}"}}));
  EXPECT_EQ(item.valueSets[0].unknown, (UnknownMembers{{"\"v\"", "true"}}));
  // The number stays as text. Going through a double would turn 1.50 into 1.5 and change the file
  // on the next save.
  EXPECT_EQ(item.valueSets[0].values[0].unknown, (UnknownMembers{{"\"val\"", "1.50"}}));
  EXPECT_EQ(item.valueSets[0].values[0].pairs[0].unknown, (UnknownMembers{{"\"p\"", "-0.0e+5"}}));
}

TEST(JsonReaderTest, UnknownKeyKeepsItsEscapes) {
  const CDataDict dict = MustParse(R"({"levels": [], "x\u0041y": "\u0041"})");
  EXPECT_EQ(dict.unknown, (UnknownMembers{{R"("x\u0041y")", R"("\u0041")"}}));
}

TEST(JsonReaderTest, UnknownValueKeepsItsOwnLayoutAcrossSaves) {
  // Mixes line feeds, a tab, uneven spacing and an escape, so that any reformatting of the value
  // shows up. The line feed added after it in the next statement belongs to the enclosing object
  // and must stay out of the stored value.
  const std::string value = "{\n    \"a\" : [ 1,\n 2 ],\t\"b\": \"\\u00e9\"\n  }";
  const CDataDict dict = MustParse("{\"levels\": [], \"x\": " + value + "\n}");
  ASSERT_EQ(dict.unknown.size(), 1u);
  EXPECT_EQ(dict.unknown[0].value, value);
  const std::string saved = SerializeDictionary(dict);
  EXPECT_NE(saved.find("\"x\": " + value + "\n}"), std::string::npos) << saved;
  // A second load and save must give the same bytes; a writer that indented the value again would
  // make it drift further with each save.
  EXPECT_EQ(SerializeDictionary(MustParse(saved)), saved);
}

TEST(JsonReaderTest, PassesVeryDeepUnknownMemberThrough) {
  // With 100000 nested arrays, a parser or copier that recursed once per level could run out of
  // stack.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const CDataDict dict = MustParse("{\"levels\": [], \"deep\": " + deep + "}");
  ASSERT_EQ(dict.unknown.size(), 1u);
  EXPECT_EQ(dict.unknown[0].value, deep);
}

TEST(JsonReaderTest, BundledExampleRoundTripsByteForByte) {
  const CDataDict dict = MustParse(ReadFile(SourcePath("examples/census.json")));
  const std::string first = SerializeDictionary(dict);
  const CDataDict again = MustParse(first);
  EXPECT_EQ(again, dict);
  // The two saves are compared with each other, not with the example file, whose own layout may
  // differ. The last check in this test does depend on the file: its final unknown top-level
  // member has to keep this exact spelling.
  EXPECT_EQ(SerializeDictionary(again), first);
  ASSERT_FALSE(dict.unknown.empty());
  EXPECT_EQ(dict.unknown.back().value, R"({ "tool": "hand-written example", "revision": 3 })");
}

struct RefusalCase {
  const char* name;
  // A std::string, not a char pointer, so that a case can carry a NUL byte inside its text.
  std::string text;
  const char* reason;  // a part of Error::reason
  // Counted from 1, like the column. A 0 here means that the case leaves the position unchecked.
  int64_t line;
  int64_t column;
};

TEST(JsonReaderTest, RefusesWhatIsNotADictionary) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // The expected positions follow a pattern. A missing member is reported at the opening brace of
  // its object, a wrong value at its first character, a duplicate at the second key, and a
  // truncated text one past its end: `{"levels": [` has 12 characters, so column 13. An integer
  // must also be written as one, which is why version 1.0 is refused although it equals 1.
  const RefusalCase cases[] = {
      {"not JSON", "levels: []", "not valid JSON", 1, 1},
      {"empty file", "", "no JSON value", 1, 1},
      {"truncated", "{\"levels\": [", "not valid JSON", 1, 13},
      {"truncated string", "{\"levels\": [], \"name\": \"ab", "never closed", 1, 27},
      {"root not an object", "[]", "the dictionary must be a JSON object", 1, 1},
      {"levels missing", "{\"name\": \"x\"}", "no 'levels'", 1, 1},
      {"levels not an array", "{\"levels\": {}}", "'levels' must be an array", 1, 12},
      {"level not an object", "{\"levels\": [1]}", "a level must be a JSON object", 1, 13},
      {"name not a string", "{\"levels\": [], \"name\": 5}", "'name' must be a string", 1, 24},
      {"label null", "{\"levels\": [], \"label\": null}", "'label' must be a string", 1, 25},
      {"item without name", "{\"levels\": [{\"head\": {\"items\": [{\"length\": 1}]}}]}",
       "an item has no 'name'", 1, 33},
      {"item without length", "{\"levels\": [{\"head\": {\"items\": [{\"name\": \"A\"}]}}]}",
       "item 'A' has no 'length'", 1, 33},
      {"length negative", "{\"levels\": [{\"head\": {\"items\": [{\"name\": \"A\", \"length\": -1}]}}]}",
       "'length' must be an integer from 0 to 99999", 1, 57},
      {"length past bound",
       "{\"levels\": [{\"head\": {\"items\": [{\"name\": \"A\", \"length\": 100000}]}}]}",
       "'length' must be an integer from 0 to 99999", 1, 57},
      {"length 1e30", "{\"levels\": [{\"head\": {\"items\": [{\"name\": \"A\", \"length\": 1e30}]}}]}",
       "'length' must be an integer", 1, 57},
      {"length fraction", "{\"levels\": [{\"head\": {\"items\": [{\"name\": \"A\", \"length\": 1.5}]}}]}",
       "'length' must be an integer", 1, 57},
      {"length as string", "{\"levels\": [{\"head\": {\"items\": [{\"name\": \"A\", \"length\": \"3\"}]}}]}",
       "'length' must be an integer", 1, 57},
      {"length past int64",
       "{\"levels\": [{\"head\": {\"items\": [{\"name\": \"A\", \"length\": 99999999999999999999}]}}]}",
       "'length' must be an integer", 1, 57},
      {"contentType unknown",
       "{\"levels\": [{\"head\": {\"items\": [{\"name\": \"A\", \"length\": 1, \"contentType\": "
       "\"text\"}]}}]}",
       "'contentType' must be", 1, 75},
      {"duplicate known member", "{\"levels\": [],\n \"name\": \"a\",\n \"name\": \"b\"}",
       "'name' appears twice", 3, 2},
      {"duplicate levels", "{\"levels\": [], \"levels\": []}", "'levels' appears twice", 1, 16},
      {"unknown special",
       "{\"levels\": [{\"head\": {\"items\": [{\"name\": \"A\", \"length\": 1, \"valueSets\": "
       "[{\"values\": [{\"special\": \"missing\"}]}]}]}}]}",
       "'special' must be", 1, 98},
      {"special out of int32",
       "{\"levels\": [{\"head\": {\"items\": [{\"name\": \"A\", \"length\": 1, \"valueSets\": "
       "[{\"values\": [{\"special\": 2147483648}]}]}]}}]}",
       "'special' must be an integer from -2147483648 to 2147483647", 1, 98},
      {"special boolean",
       "{\"levels\": [{\"head\": {\"items\": [{\"name\": \"A\", \"length\": 1, \"valueSets\": "
       "[{\"values\": [{\"special\": true}]}]}]}}]}",
       "'special' must be", 1, 98},
      {"version 2", "{\"version\": 2, \"levels\": []}", "unsupported version 2", 1, 13},
      {"version 1.0", "{\"version\": 1.0, \"levels\": []}", "'version' must be an integer", 1, 13},
      {"invalid UTF-8", "{\"levels\": [],\n \"name\": \"a\xC3\x28\"}", "not valid UTF-8", 2, 12},
      {"overlong UTF-8", "{\"levels\": [], \"name\": \"\xC0\xAF\"}", "not valid UTF-8", 1, 25},
      {"raw tab in a text", "{\"levels\": [], \"label\": \"a\tb\"}", "not valid JSON", 0, 0},
      {"raw NUL in a text", std::string("{\"levels\": [], \"label\": \"a\0b\"}", 31), "not valid JSON", 0, 0},
      {"raw line feed in a key", "{\"levels\": [], \"x\ny\": 1}", "not valid JSON", 0, 0},
      {"U+0000 in a text", "{\"levels\": [], \"label\": \"a\\u0000b\"}", "U+0000", 1, 25},
      {"second value", "{\"levels\": []}\n{\"levels\": []}", "more than one JSON value", 2, 1},
      {"trailing garbage", "{\"levels\": []} x", "more than one JSON value", 1, 16},
      {"bad unknown value", "{\"levels\": [], \"x\": [1 2]}", "not valid JSON", 1, 24},
      {"bad unknown literal", "{\"levels\": [], \"x\": tru}", "not valid JSON", 1, 21},
      {"bad unknown number", "{\"levels\": [], \"x\": 01}", "not valid JSON", 1, 22},
      {"bad unknown escape", "{\"levels\": [], \"x\": \"\\q\"}", "not valid JSON", 1, 22},
      {"trailing comma", "{\"levels\": [],}", "not valid JSON", 0, 0},
      {"deep known member", "{\"levels\": " + deep + "}", "a level must be a JSON object", 1, 13},
      {"deep name", "{\"name\": " + deep + ", \"levels\": []}", "'name' must be a string", 1, 10},
  };
  for (const RefusalCase& c : cases) {
    CDataDict dict;
    // Puts something in the dictionary first, so that the final comparison with an empty one fails
    // if a refusal leaves old content behind.
    dict.name = "stale";
    const Error error = ParseDictionary(c.text, dict);
    // EXPECT rather than ASSERT keeps the loop going after a failure, and the case name in the
    // message tells which row broke.
    EXPECT_EQ(error.kind, ErrorKind::kRefused) << c.name;
    EXPECT_NE(error.reason.find(c.reason), std::string::npos) << c.name << ": " << error.ToString();
    if (c.line != 0) {
      EXPECT_EQ(error.line, c.line) << c.name << ": " << error.ToString();
      EXPECT_EQ(error.column, c.column) << c.name << ": " << error.ToString();
    }
    EXPECT_EQ(dict, CDataDict()) << c.name;
  }
}

}  // namespace
}  // namespace korva
