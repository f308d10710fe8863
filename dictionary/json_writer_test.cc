/*
 * Checks the text the dictionary writer produces, mainly by building a model in memory,
 * serializing it and comparing either the whole text or a telling fragment. Several tests also
 * parse the text back and expect an equal dictionary, so the writer and the parser are held to the
 * same format. The last test passes its own sink to see how a refusal ends the write.
 */
#include "dictionary/json_writer.h"

#include <gtest/gtest.h>

#include "tests/test_support.h"

namespace korva {
namespace {

using testing::MustParse;

// The expected text is compared byte for byte, so it fixes member order, indentation, the final
// newline and which empty members are left out. An empty "label" is still written, while an empty
// "to" and an unset "special" are not.
TEST(JsonWriterTest, WritesTheOneLayout) {
  CDataDict dict;
  dict.name = "D";
  // Unknown members hold raw JSON: the key carries its own quotes, and the value is copied without
  // being laid out again, hence `[1,{"a":2}]` on one line after the known members.
  dict.unknown = {{"\"x\"", "[1,{\"a\":2}]"}};
  CDictLevel& level = dict.levels.emplace_back();
  level.name = "L";
  CDictItem& item = level.head.items.emplace_back();
  item.name = "A";
  item.length = 2;
  item.contentType = 5;
  CDictVSet& vset = item.valueSets.emplace_back();
  vset.name = "A_VS1";
  CDictValue& plain = vset.values.emplace_back();
  plain.label = "one";
  plain.pairs.push_back({"1", "", {}});
  CDictValue& special = vset.values.emplace_back();
  special.isSpecial = true;
  // Code 9 has no name, so it comes out as a number.
  special.specialCode = 9;
  special.keyword = "K";
  special.pairs.push_back({"", "2", {{"\"p\"", "true"}}});

  EXPECT_EQ(SerializeDictionary(dict), R"({
  "version": 1,
  "name": "D",
  "label": "",
  "levels": [
    {
      "name": "L",
      "label": "",
      "head": {
        "name": "",
        "label": "",
        "items": [
          {
            "name": "A",
            "label": "",
            "length": 2,
            "contentType": "alpha",
            "valueSets": [
              {
                "name": "A_VS1",
                "label": "",
                "values": [
                  {
                    "label": "one",
                    "pairs": [
                      {
                        "from": "1"
                      }
                    ]
                  },
                  {
                    "label": "",
                    "keyword": "K",
                    "special": 9,
                    "pairs": [
                      {
                        "from": "",
                        "to": "2",
                        "p": true
                      }
                    ]
                  }
                ]
              }
            ]
          }
        ]
      },
      "records": []
    }
  ],
  "x": [1,{"a":2}]
}
)");
}

// Zero and -1 have no name and must appear as numbers. Zero also shows that isSpecial, not a
// nonzero code, decides whether the member is written.
TEST(JsonWriterTest, WritesSpecialKindsByName) {
  CDictValue value;
  value.isSpecial = true;
  CDataDict dict = testing::DictWithItems({testing::Item("A", 1, {testing::VSet("V", {})})});
  for (const int32_t code : std::vector<int32_t>{MISSING, NOTAPPL, DEFAULT, 0, -1}) {
    value.specialCode = code;
    dict.levels[0].records[0].items[0].valueSets[0].values = {value};
    const std::string text = SerializeDictionary(dict);
    const char* expected = code == MISSING   ? "\"special\": \"MISSING\""
                           : code == NOTAPPL ? "\"special\": \"NOTAPPL\""
                           : code == DEFAULT ? "\"special\": \"DEFAULT\""
                           : code == 0       ? "\"special\": 0"
                                             : "\"special\": -1";
    EXPECT_NE(text.find(expected), std::string::npos) << code;
    EXPECT_EQ(MustParse(text), dict) << code;
  }
}

// The columns of a fixed-width record are written only where they are not
// at their defaults, so that a file without them keeps its bytes.
TEST(JsonWriterTest, WritesColumnsOnlyAwayFromTheirDefaults) {
  CDataDict dict = testing::DictWithItems({testing::Item("A", 4, {}), testing::Item("B", 1, {})});
  const std::string plain = SerializeDictionary(dict);
  // The search is for bare substrings, so the item names and labels in this dictionary must not
  // contain these words.
  for (const char* member : {"typeCode", "typeStart", "start", "decimals"}) {
    EXPECT_EQ(plain.find(member), std::string::npos) << member;
  }
  CDictRecord& record = dict.levels[0].records[0];
  record.typeCode = "P";
  record.typeStart = 2;
  record.items[0].start = 3;
  record.items[0].decimals = 2;
  const std::string text = SerializeDictionary(dict);
  EXPECT_NE(text.find(R"(
          ],
          "typeCode": "P",
          "typeStart": 2
        })"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("valueSets": [],
              "start": 3,
              "decimals": 2
            })"),
            std::string::npos)
      << text;
  const CDataDict again = MustParse(text);
  EXPECT_EQ(again, dict);
  EXPECT_EQ(SerializeDictionary(again), text);
}

TEST(JsonWriterTest, EscapesOnlyWhatJsonRequires) {
  CDataDict dict;
  // The explicit length 13 counts every byte, from `q` to the two bytes of the last UTF-8
  // character.
  dict.label = std::string("q\"b\\n\n\t\x01\x1f/\x7f\xC3\xA9", 13);
  const std::string text = SerializeDictionary(dict);
  EXPECT_NE(text.find(R"("label": "q\"b\\n\n\t\u0001\u001f/)"
                      "\x7f\xC3\xA9\""),
            std::string::npos)
      << text;
  EXPECT_EQ(MustParse(text), dict);
}

TEST(JsonWriterTest, StopsWhenTheSinkRefuses) {
  CDataDict dict = MustParse(testing::ReadFile(testing::SourcePath("examples/census.json")));
  int calls = 0;
  EXPECT_FALSE(WriteDictionary(dict, [&calls](std::string_view) {
    ++calls;
    return false;
  }));
  // A refusal is remembered by the writer, so the closing flush drops its text instead of calling
  // the sink again.
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace korva
