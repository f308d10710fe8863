/*
 * Feeds JSON texts to ParseDictionary and checks what comes out: known members land in the
 * dictionary's fields, unknown ones are kept as written, and broken input is refused with a reason
 * and a position. Tests of good input go through MustParse and look at the dictionary it returns;
 * several save it with SerializeDictionary and parse the result again, so that reader and writer
 * are held to each other. The refusal table calls ParseDictionary itself, because it needs both
 * the Error and the state the dictionary is left in. The last test parses in forked children under
 * a memory limit and learns each outcome from the child's exit status. The tests share no changing
 * state, so they can run in any order.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "dictionary/json_stream.h"
#include "dictionary/json_writer.h"
#include "tests/sanitizers.h"
#include "tests/test_support.h"

namespace korva {
namespace {

using testing::DictWithItems;
using testing::Item;
using testing::MustParse;
using testing::ReadFile;
using testing::SourcePath;
using testing::Value;
using testing::VSet;

// One level with a head and one record, holding each form a value can take: a plain range,
// "special" given by name with and without a keyword, "special" without any pairs, and "special"
// as a bare number. ReadsEveryKnownMember finds the values by position, so inserting or reordering
// one means changing its indices and its list of codes.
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

TEST(ParseDictionaryTest, ReadsEveryKnownMember) {
  const CDataDict dict = MustParse(kSmall);
  ASSERT_EQ(dict.levelCount(), 1);
  EXPECT_EQ(dict.name, "D");
  EXPECT_EQ(dict.label, "");
  const CDictLevel& level = dict.levels[0];
  // The head is reached through an index of its own and is not part of recordCount(), which is 1
  // here although the level holds two record objects.
  EXPECT_EQ(level.GetRecord(HEAD_RECORD_INDEX).name, "H");
  ASSERT_EQ(level.recordCount(), 1);
  const CDictRecord& record = level.GetRecord(0);
  ASSERT_EQ(record.itemCount(), 2);
  const CDictItem& age = record.items[0];
  EXPECT_EQ(age.length, 3);
  EXPECT_EQ(age.contentType, 0);
  EXPECT_NE(record.items[1].contentType, 0);
  ASSERT_EQ(age.valueSetCount(), 1);
  const CDictVSet& vset = age.valueSets[0];
  ASSERT_EQ(vset.valueCount(), 5);
  // A value without "special" must stay an ordinary one with code 0. The flag is tested apart from
  // the code because each is a field of its own.
  EXPECT_FALSE(vset.values[0].isSpecial);
  EXPECT_EQ(vset.values[0].specialCode, 0);
  EXPECT_EQ(vset.values[0].pairs[0].to, "120");
  EXPECT_EQ(vset.values[1].keyword, "MISSING");
  // Entry i belongs to vset.values[i]. Entry 0 only keeps the indices aligned, since the loop
  // starts at 1; the last entry shows that a number in "special" is taken over as it is, here -7.
  const int32_t codes[] = {0, MISSING, NOTAPPL, DEFAULT, -7};
  for (int i = 1; i < 5; ++i) {
    EXPECT_TRUE(vset.values[i].isSpecial) << i;
    EXPECT_EQ(vset.values[i].specialCode, codes[i]) << i;
  }
  EXPECT_TRUE(vset.values[3].pairs.empty());
}

TEST(ParseDictionaryTest, AbsentMembersTakeTheirDefaults) {
  const CDataDict dict = MustParse(R"({"levels": [{}]})");
  ASSERT_EQ(dict.levelCount(), 1);
  // An absent "head" gives the same record as a default-constructed one, so code that walks a
  // level need not ask whether the file had a head.
  EXPECT_EQ(dict.levels[0].head, CDictRecord());
  EXPECT_EQ(dict.levels[0].recordCount(), 0);
}

TEST(ParseDictionaryTest, AcceptsByteOrderMark) {
  // The three bytes of the mark stand before the opening brace and must neither be refused as a
  // bad start nor end up in the dictionary.
  EXPECT_EQ(MustParse("\xEF\xBB\xBF{\"name\": \"X\", \"levels\": []}").name, "X");
}

TEST(ParseDictionaryTest, EscapedKnownKeyIsTheKnownMember) {
  EXPECT_EQ(MustParse(R"({"na\u006de": "X", "levels": []})").name, "X");
}

TEST(ParseDictionaryTest, TextsAreUnescaped) {
  EXPECT_EQ(MustParse(R"({"name": "a\"b\\c\n\u00e9\ud83d\ude00", "levels": []})").name,
            "a\"b\\c\n\xC3\xA9\xF0\x9F\x98\x80");
}

TEST(ParseDictionaryTest, KeepsUnknownMembersOnEveryObjectInOrder) {
  const CDataDict dict = MustParse(R"({
    "z": 1, "levels": [ { "l": [1, 2],
      "head": { "h": null },
      "records": [ { "r": "x", "items": [ { "name": "I", "length": 1, "i": {"deep": [ {} ]},
        "valueSets": [ { "v": true, "values": [ { "val": 1.50, "pairs": [ { "p": -0.0e+5 } ] } ] } ] } ] } ] } ],
    "a": "two", "a": "twice" })");
  // Key and value are both kept as raw text, quotes included, in file order. The second "a" is
  // kept beside the first: only a known member may not appear twice, as the refusal table below
  // checks.
  EXPECT_EQ(dict.unknown, (UnknownMembers{{"\"z\"", "1"}, {"\"a\"", "\"two\""}, {"\"a\"", "\"twice\""}}));
  const CDictLevel& level = dict.levels[0];
  EXPECT_EQ(level.unknown, (UnknownMembers{{"\"l\"", "[1, 2]"}}));
  EXPECT_EQ(level.head.unknown, (UnknownMembers{{"\"h\"", "null"}}));
  EXPECT_EQ(level.records[0].unknown, (UnknownMembers{{"\"r\"", "\"x\""}}));
  const CDictItem& item = level.records[0].items[0];
  EXPECT_EQ(item.unknown, (UnknownMembers{{"\"i\"", "{\"deep\": [ {} ]}"}}));
  EXPECT_EQ(item.valueSets[0].unknown, (UnknownMembers{{"\"v\"", "true"}}));
  // The spelling 1.50 must survive, as must -0.0e+5 below. Going through a double and back would
  // lose the trailing zero, so numbers in unknown members have to stay text.
  EXPECT_EQ(item.valueSets[0].values[0].unknown, (UnknownMembers{{"\"val\"", "1.50"}}));
  EXPECT_EQ(item.valueSets[0].values[0].pairs[0].unknown, (UnknownMembers{{"\"p\"", "-0.0e+5"}}));
}

TEST(ParseDictionaryTest, UnknownKeyKeepsItsEscapes) {
  const CDataDict dict = MustParse(R"({"levels": [], "x\u0041y": "\u0041"})");
  // Decoding the key to "xAy" would mean the same to a JSON reader, but the next save would then
  // change the user's file.
  EXPECT_EQ(dict.unknown, (UnknownMembers{{R"("x\u0041y")", R"("\u0041")"}}));
}

TEST(ParseDictionaryTest, UnknownValueKeepsItsOwnLayoutAcrossSaves) {
  const std::string value = "{\n    \"a\" : [ 1,\n 2 ],\t\"b\": \"\\u00e9\"\n  }";
  const CDataDict dict = MustParse("{\"levels\": [], \"x\": " + value + "\n}");
  ASSERT_EQ(dict.unknown.size(), 1u);
  EXPECT_EQ(dict.unknown[0].value, value);
  const std::string saved = SerializeDictionary(dict);
  // The value has line breaks and indentation of its own. The writer must put it back untouched:
  // one that indented it afresh would move its inner lines. The closing "\n}" in the searched text
  // also shows that nothing was added after the value.
  EXPECT_NE(saved.find("\"x\": " + value + "\n}"), std::string::npos) << saved;
  EXPECT_EQ(SerializeDictionary(MustParse(saved)), saved);
}

TEST(ParseDictionaryTest, PassesVeryDeepUnknownMemberThrough) {
  // 100000 brackets opened and closed again. A walk that called itself once per bracket could use
  // up the stack here, so stepping over an unknown value must not recurse with its depth.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const CDataDict dict = MustParse("{\"levels\": [], \"deep\": " + deep + "}");
  ASSERT_EQ(dict.unknown.size(), 1u);
  EXPECT_EQ(dict.unknown[0].value, deep);
}

TEST(ParseDictionaryTest, BundledExampleRoundTripsByteForByte) {
  const CDataDict dict = MustParse(ReadFile(SourcePath("examples/census.json")));
  const std::string first = SerializeDictionary(dict);
  const CDataDict again = MustParse(first);
  // What is compared are the dictionary before and after a save, and the text of two saves. The
  // example file itself need not be laid out as the writer would do it.
  EXPECT_EQ(again, dict);
  EXPECT_EQ(SerializeDictionary(again), first);
  // An ASSERT, because back() on an empty list is undefined behaviour.
  ASSERT_FALSE(dict.unknown.empty());
  EXPECT_EQ(dict.unknown.back().value, R"({ "tool": "hand-written example", "revision": 3 })");
}

struct RefusalCase {
  const char* name;
  // A std::string and not a char pointer, so that a text can hold NUL bytes; such cases pass an
  // explicit length, without which the text would end at the first NUL.
  std::string text;
  const char* reason;  // a part of Error::reason
  // Line and column count from 1, and the column counts bytes: a byte-order mark takes three of
  // them, so in the text of mark, space and 5, the digit stands in column 5.
  int64_t line;
  int64_t column;
};

// Each text must be refused for the expected reason at the expected place. A value of the wrong
// type is reported where the value starts, a missing member at the start of its object, a repeated
// one at the opening quote of the second name, and a text cut short just past its last byte: the
// 12 bytes of {"levels": [ give column 13.
TEST(ParseDictionaryTest, RefusesWhatIsNotADictionary) {
  // Stands where a level or a name is expected. The refusal must be about the type of the
  // outermost bracket, not about the nesting, so the type has to be checked before the value is
  // walked.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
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
      {"raw tab in a text", "{\"levels\": [], \"label\": \"a\tb\"}",
       "not valid JSON: control character inside a string", 1, 27},
      {"raw NUL in a text", std::string("{\"levels\": [], \"label\": \"a\0b\"}", 31),
       "not valid JSON: control character inside a string", 1, 27},
      {"raw line feed in a key", "{\"levels\": [], \"x\ny\": 1}", "not valid JSON: control character", 1, 18},
      {"raw control character where it stands", "{\n  \"levels\": [],\n  \"label\": \"Te\x01st\"\n}\n",
       "not valid JSON: control character inside a string", 3, 15},
      {"raw control character in a long file",
       "{\"levels\": []" + std::string(300000, '\n') + ", \"label\": \"Te\x01st\"}",
       "not valid JSON: control character inside a string", 300001, 15},
      {"a list cut by a brace", "{\"levels\": [}", "not valid JSON: a comma, colon, bracket or brace", 1, 13},
      {"a comma before a list's end", "{\"levels\": [{},]}", "not valid JSON: a comma, colon, bracket", 1,
       16},
      {"a level that is no JSON word", "{\"levels\": [tru]}", "not valid JSON", 1, 13},
      {"a text cut by the end", "{\"levels\": [], \"name\":", "the text ends where a value should start", 1,
       23},
      {"a brace and NUL bytes", std::string("{\0\0\0\0", 5), "not valid JSON: a comma, colon", 1, 2},
      {"U+0000 in a text", "{\"levels\": [], \"label\": \"a\\u0000b\"}", "U+0000", 1, 25},
      {"second value", "{\"levels\": []}\n{\"levels\": []}", "more than one JSON value", 2, 1},
      {"trailing garbage", "{\"levels\": []} x", "more than one JSON value", 1, 16},
      {"bad unknown value", "{\"levels\": [], \"x\": [1 2]}", "not valid JSON", 1, 24},
      {"bad unknown literal", "{\"levels\": [], \"x\": tru}", "not valid JSON", 1, 21},
      {"bad unknown number", "{\"levels\": [], \"x\": 01}", "not valid JSON", 1, 22},
      {"bad unknown escape", "{\"levels\": [], \"x\": \"\\q\"}", "not valid JSON", 1, 22},
      {"trailing comma", "{\"levels\": [],}", "not valid JSON: a comma, colon", 1, 15},
      {"bad escape after a lone surrogate in a member name", "{\"levels\": [], \"a\\ud83d\\ud\": 1}",
       "not valid JSON: bad \\u escape", 1, 24},
      // A text taken straight from the file must still be stepped over with
      // the grammar checked after it.
      {"colon after a text", "{\"levels\":[{\"name\":\"\":}]}", "not valid JSON", 1, 22},
      {"no comma after a text", "{\"levels\":[{\"name\":\"a\" \"label\":\"b\"}]}", "not valid JSON", 1, 24},
      {"bracket after a text", "{\"levels\":[],\"label\":\"x\" ]}", "not valid JSON", 1, 26},
      {"deep known member", "{\"levels\": " + deep + "}", "a level must be a JSON object", 1, 13},
      {"deep name", "{\"name\": " + deep + ", \"levels\": []}", "'name' must be a string", 1, 10},
      {"top-level number", "1", "the dictionary must be a JSON object", 1, 1},
      {"top-level null", "null", "the dictionary must be a JSON object", 1, 1},
      {"top-level string", "\"x\"", "the dictionary must be a JSON object", 1, 1},
      {"top-level true", "true", "the dictionary must be a JSON object", 1, 1},
      {"scalar after white space", " \r\n -1", "the dictionary must be a JSON object", 2, 2},
      {"scalar after a byte-order mark", "\xEF\xBB\xBF 5", "the dictionary must be a JSON object", 1, 5},
      {"NUL bytes", std::string(64, '\0'), "not valid JSON: a JSON value cannot start with the byte 0x00", 1,
       1},
      {"NUL after white space", std::string("\n\0{}", 4),
       "not valid JSON: a JSON value cannot start with the byte 0x00", 2, 1},
      {"garbage first byte", "\xFF\xFE{}", "not valid JSON: a JSON value cannot start with the byte 0xFF", 1,
       1},
      {"closing bracket first", "]", "not valid JSON: a JSON value cannot start with ']'", 1, 1},
      {"lone high surrogate", "{\"levels\": [], \"label\": \"\\ud800\"}",
       "'label' holds a lone surrogate escape (\\ud800)", 1, 26},
      {"lone low surrogate", "{\"levels\": [], \"name\": \"ab\\uDC00\"}",
       "'name' holds a lone surrogate escape (\\uDC00)", 1, 27},
      {"high surrogate before another escape",
       "{\"levels\": [{\"head\": {\"items\": [{\"name\": \"A\", \"length\": 1, \"valueSets\": "
       "[{\"values\": [{\"pairs\": [{\"from\": \"\\n\\ud83d\\u0041\"}]}]}]}]}}]}",
       "'from' holds a lone surrogate escape (\\ud83d)", 1, 109},
      {"two high surrogates", "{\"levels\": [], \"label\": \"\\ud83d\\ud83d\\ude00\"}",
       "'label' holds a lone surrogate escape (\\ud83d)", 1, 26},
      {"bad escape in a known text", "{\"levels\": [], \"name\": \"a\\q\"}",
       "not valid JSON: bad escape in a string", 1, 26},
      {"bad escape in a member name", "{\"levels\": [], \"a\\qb\": 1}",
       "not valid JSON: bad escape in a string", 1, 18},
      {"cut short after a colon", "{\"levels\":", "not valid JSON: the text ends where a value should start",
       1, 11},
      {"missing colon", "{\"levels\" []}", "not valid JSON: a comma, colon, bracket or brace", 1, 11},
      {"length 1.0", "{\"levels\": [{\"head\": {\"items\": [{\"name\": \"A\", \"length\": 1.0}]}}]}",
       "'length' must be an integer from 0 to 99999", 1, 57},
      {"length 2e0", "{\"levels\": [{\"head\": {\"items\": [{\"name\": \"A\", \"length\": 2e0}]}}]}",
       "'length' must be an integer from 0 to 99999", 1, 57},
      {"version 1e0", "{\"version\": 1e0, \"levels\": []}", "'version' must be an integer", 1, 13},
      {"version 2e0", "{\"version\": 2e0, \"levels\": []}", "'version' must be an integer", 1, 13},
      {"special 1.0",
       "{\"levels\": [{\"head\": {\"items\": [{\"name\": \"A\", \"length\": 1, \"valueSets\": "
       "[{\"values\": [{\"special\": 1.0}]}]}]}}]}",
       "'special' must be an integer", 1, 98},
  };
  for (const RefusalCase& c : cases) {
    CDataDict dict;
    // A leftover from an earlier use of the same object. ParseDictionary must clear it even when
    // it refuses the text.
    dict.name = "stale";
    const Error error = ParseDictionary(c.text, dict);
    EXPECT_EQ(error.kind, ErrorKind::kRefused) << c.name;
    // Only a part of the reason is compared, and the whole error is printed on a mismatch, so a
    // new case can be filled in from the output.
    EXPECT_NE(error.reason.find(c.reason), std::string::npos) << c.name << ": " << error.ToString();
    if (c.line != 0) {
      EXPECT_EQ(error.line, c.line) << c.name << ": " << error.ToString();
      EXPECT_EQ(error.column, c.column) << c.name << ": " << error.ToString();
    }
    EXPECT_EQ(dict, CDataDict()) << c.name;
  }
}

TEST(ParseDictionaryTest, LoneSurrogatesOutsideKnownTextsAreKeptAsWritten) {
  // A lone surrogate has no UTF-8 form, which is why the table above refuses it in a known text.
  // An unknown member is never decoded into the dictionary, so here its escapes can stay as they
  // are, in the name as well as in the value.
  const CDataDict dict = MustParse(R"({"levels": [], "a\ud800": "\udc00x"})");
  EXPECT_EQ(dict.unknown, (UnknownMembers{{R"("a\ud800")", R"("\udc00x")"}}));
}

// Long lists of every kind, and many of them.
TEST(ParseDictionaryTest, ReadsListsLongerThan4096Elements) {
  std::vector<CDictVSet> vsets;
  // 4096 and 4097 lie on either side of the length in the test's name. Short and empty lists
  // follow long ones, so elements left behind by an earlier list would show up in a later one.
  for (const int count : {5000, 3, 4097, 4096, 0, 6000, 1}) {
    std::vector<CDictValue> values;
    // The two numbers in a value differ by the length of its list, which tells where a stray value
    // came from: "V5999" with "11999" belongs to the list of 6000.
    for (int i = 0; i < count; ++i)
      values.push_back(Value("V" + std::to_string(i), std::to_string(count + i)));
    vsets.push_back(VSet("VS" + std::to_string(count), std::move(values)));
  }
  CDataDict expected = DictWithItems({Item("A", 5, std::move(vsets))});
  // Starts at 1 because DictWithItems has already made level 0, which holds the item. Level i is
  // named "L" and i, and the total comes to 5000.
  for (int i = 1; i < 5000; ++i) {
    expected.levels.emplace_back();
    expected.levels.back().name = std::to_string(i).insert(0, 1, 'L');
  }
  const CDataDict dict = MustParse(SerializeDictionary(expected));
  ASSERT_EQ(dict.levels.size(), 5000u);
  EXPECT_EQ(dict.levels[4999].name, "L4999");
  const std::vector<CDictVSet>& read = dict.levels[0].records[0].items[0].valueSets;
  ASSERT_EQ(read.size(), 7u);
  EXPECT_EQ(read[5].values.size(), 6000u);
  EXPECT_EQ(read[5].values[5999].pairs[0].from, "11999");
  // Compares everything the spot checks above leave out, among it the empty list and the lists of
  // 4096 and 4097 values.
  EXPECT_TRUE(dict == expected);
}

// Under ever larger address-space limits, from too little for the first
// allocation to enough for the whole dictionary, each parse either works or
// says that memory ran out; none ends the process.
TEST(ParseDictionaryTest, RunningOutOfMemoryIsAnErrorNotACrash) {
  if (kSanitizerReservesAddressSpace) GTEST_SKIP() << "the sanitizer reserves address space of its own";
  std::vector<CDictValue> values;
  // Texts of 60 bytes do not fit in the buffer inside a std::string of the common libraries, so
  // each one needs an allocation of its own. That gives thousands of different places where memory
  // can run out.
  for (int i = 0; i < 20000; ++i) values.push_back(Value(std::string(60, 'a' + i % 26), std::to_string(i)));
  const std::string text =
      SerializeDictionary(DictWithItems({Item("A", 5, {VSet("VS", std::move(values))})}));
  long pages = 0;
  // The first number in statm is the size of the whole address space in pages, the quantity
  // RLIMIT_AS limits. It is read after `text` has been built, so the text is already counted. If
  // it can't be read, `pages` stays 0 and the test fails below.
  if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
    std::fclose(statm);
  }
  ASSERT_GT(pages, 0);
  const size_t in_use = static_cast<size_t>(pages) * static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // Starting at 10 keeps these apart from the usual exit codes 0 and 1, so a child that ended in
  // some other way is not mistaken for one that reported a result.
  enum Outcome { kLoaded = 10, kOutOfMemory, kOtherError };
  int loaded = 0, out_of_memory = 0;
  // Steps of an eighth of the text up to ten times its size make 81 children. The upper end must
  // leave room for a complete load and the lower end must not; the two counts after the loop check
  // both.
  for (size_t extra = 0; extra <= 10 * text.size(); extra += text.size() / 8) {
    // Each limit needs a fresh process: it would otherwise also bind the test program, and a
    // lowered hard limit can't be raised again without privilege. The child gets `text` with the
    // copy of the parent's memory and has nothing to load.
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      const rlimit limit = {in_use + extra, in_use + extra};
      setrlimit(RLIMIT_AS, &limit);
      CDataDict dict;
      const Error error = ParseDictionary(text, dict);
      // _exit and not exit or return: the child must not run the parent's exit handlers, write out
      // its buffered output a second time or go on with the remaining tests. DictWithItems made
      // one level, hence the count of 1.
      if (error.ok()) _exit(dict.levels.size() == 1 ? kLoaded : kOtherError);
      // Running out of memory must be reported as kUnreadable, not kRefused, since the text itself
      // is valid, and must leave no levels behind.
      const bool memory = error.kind == ErrorKind::kUnreadable &&
                          error.reason == "not enough memory to load the dictionary" && dict.levels.empty();
      _exit(memory ? kOutOfMemory : kOtherError);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child that was killed, such as by the abort that follows an uncaught std::bad_alloc, has
    // not exited normally. This is the crash the test is there to catch, and the message gives the
    // limit and the signal.
    ASSERT_TRUE(WIFEXITED(status)) << "limit " << extra << " bytes above the start: signal "
                                   << WTERMSIG(status);
    const int outcome = WEXITSTATUS(status);
    EXPECT_TRUE(outcome == kLoaded || outcome == kOutOfMemory) << "limit " << extra << ": " << outcome;
    loaded += outcome == kLoaded;
    out_of_memory += outcome == kOutOfMemory;
  }
  // Without both counts the loop could pass while testing one side only, if every limit were too
  // small or every limit large enough.
  EXPECT_GT(out_of_memory, 0);
  EXPECT_GT(loaded, 0);
}

}  // namespace
}  // namespace korva
