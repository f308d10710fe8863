// The listing of special values streams the file and must list what the
// whole dictionary, loaded and walked, holds: every special value once, in
// walk order, under its level and record, however the file orders its
// members.
#include "edits/special_value_list.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "dictionary/json_writer.h"
#include "dictionary/memory_file_system.h"
#include "edits/walk.h"
#include "tests/test_support.h"

namespace korva {
namespace {

using testing::ReadFile;
using testing::SourcePath;

// The rows the loaded dictionary gives, walked in memory.
std::vector<SpecialValueRow> RowsOfModel(const std::string& path, MemoryFileSystem& fs) {
  CDataDict dict;
  EXPECT_TRUE(LoadDictionary(path, dict, fs).ok());
  std::vector<SpecialValueRow> rows;
  for (const CDictLevel& level : dict.levels) {
    for (int r = HEAD_RECORD_INDEX; r < level.recordCount(); r = r == HEAD_RECORD_INDEX ? 0 : r + 1) {
      const CDictRecord& record = level.GetRecord(r);
      for (const CDictItem& item : record.items) {
        for (const CDictVSet& vset : item.valueSets) {
          for (const CDictValue& value : vset.values) {
            if (value.isSpecial) rows.push_back({path, level.name, record.name, item.name, vset.name, value});
          }
        }
      }
    }
  }
  return rows;
}

std::vector<SpecialValueRow> RowsOfStream(const std::string& path, MemoryFileSystem& fs, Error& error) {
  std::vector<SpecialValueRow> rows;
  error = ListSpecialValues(
      path, [&](const SpecialValueRow& row) { rows.push_back(row); }, fs);
  for (SpecialValueRow& row : rows) {
    for (CDictVPair& pair : row.value.pairs) pair.unknown.clear();
  }
  return rows;
}

std::vector<SpecialValueRow> WithoutUnknown(std::vector<SpecialValueRow> rows) {
  for (SpecialValueRow& row : rows) {
    row.value.unknown.clear();
    for (CDictVPair& pair : row.value.pairs) pair.unknown.clear();
  }
  return rows;
}

// Two levels. The first gives its records before its head and its name
// last; its first record gives its name after its items; its second has no
// name; the second level has no name and its head comes first.
constexpr char kReordered[] = R"({"levels": [
  {"records": [
     {"items": [{"name": "A", "length": 1, "valueSets": [{"name": "A1", "values": [
        {"label": "a-miss", "special": "MISSING", "pairs": [{"from": "9"}]},
        {"label": "plain", "pairs": [{"from": "1"}]},
        {"label": "a-na", "special": "NOTAPPL", "pairs": [{"from": " "}], "x": 1}]}]}],
      "label": "first", "name": "R1"},
     {"items": [{"valueSets": [{"values": [{"special": 9, "label": "odd code", "pairs": [{"from": "0", "to": "8"}]}],
                 "name": "B1"}], "name": "B", "length": 1}]}
   ],
   "head": {"name": "H", "items": [{"name": "ID", "length": 2, "valueSets": [{"name": "ID1", "values": [
       {"label": "id-default", "special": "DEFAULT", "pairs": [{"from": ""}]}]}]}]},
   "name": "FIRST"},
  {"head": {"name": "H2", "items": []}, "records": [{"name": "S", "items": [{"name": "C", "length": 1,
     "valueSets": [{"name": "C1", "values": [{"label": "c\nmiss", "special": "MISSING", "keyword": "K,\"q\"",
                                              "pairs": [{"from": "9"}, {"from": "7"}]}]}]}]}]}
]})";

TEST(SpecialValueListTest, ListsWhatTheLoadedDictionaryHoldsInWalkOrder) {
  MemoryFileSystem fs;
  fs.PutFile("/census.json", ReadFile(SourcePath("examples/census.json")));
  fs.PutFile("/odd.json", ReadFile(SourcePath("tests/korva_dict/odd-order.json")));
  fs.PutFile("/reordered.json", kReordered);
  // Enough rows that the stream hands its notes over in several pieces.
  std::vector<CDictItem> items;
  for (int k = 0; k < 4000; ++k) {
    items.push_back(
        testing::Item("ITEM" + std::to_string(k), 1,
                      {testing::VSet("VS" + std::to_string(k), {testing::Special(MISSING, "m", "9")})}));
  }
  fs.PutFile("/large.json", SerializeDictionary(testing::DictWithItems(std::move(items))));
  for (const std::string path : {"/census.json", "/odd.json", "/reordered.json", "/large.json"}) {
    Error error;
    const std::vector<SpecialValueRow> rows = RowsOfStream(path, fs, error);
    EXPECT_TRUE(error.ok()) << path << ": " << error.ToString();
    EXPECT_EQ(WithoutUnknown(rows), WithoutUnknown(RowsOfModel(path, fs))) << path;
    EXPECT_FALSE(rows.empty()) << path;
  }
  Error error;
  const std::vector<SpecialValueRow> rows = RowsOfStream("/reordered.json", fs, error);
  std::vector<std::string> places;
  for (const SpecialValueRow& row : rows)
    places.push_back(row.level + "/" + row.record + "/" + row.value.label);
  EXPECT_EQ(places, (std::vector<std::string>{"FIRST/H/id-default", "FIRST/R1/a-miss", "FIRST/R1/a-na",
                                              "FIRST//odd code", "/S/c\nmiss"}));
}

TEST(SpecialValueListTest, AFileThatIsNoDictionaryGivesTheLoadersError) {
  MemoryFileSystem fs;
  fs.PutFile("/bad.json", "{\"levels\": [1]}");
  Error error;
  EXPECT_TRUE(RowsOfStream("/bad.json", fs, error).empty());
  EXPECT_EQ(error.kind, ErrorKind::kRefused);
  EXPECT_EQ(error.ToString(), "line 1, column 13: a level must be a JSON object");
  RowsOfStream("/none.json", fs, error);
  EXPECT_EQ(error.kind, ErrorKind::kNotFound);
}

SpecialValueRow Row(std::string label, std::string keyword, int32_t code, std::vector<CDictVPair> pairs) {
  SpecialValueRow row{"dir/f.json", "L", "R", "I", "I_VS1", {}};
  row.value.label = std::move(label);
  row.value.keyword = std::move(keyword);
  row.value.isSpecial = true;
  row.value.specialCode = code;
  row.value.pairs = std::move(pairs);
  return row;
}

TEST(SpecialValueListTest, EachFormatWritesARowAsItsReadersExpect) {
  struct Case {
    SpecialValueRow row;
    const char* text;
    const char* csv;
    const char* json;
  };
  const Case cases[] = {
      {Row("Refused", "MISSING", MISSING, {{"9", "", {}}}),
       "dir/f.json  L                 R                 I                 I_VS1             MISSING  MISSING "
       " \"9\"        "
       "   Refused\n",
       "dir/f.json,L,R,I,I_VS1,MISSING,MISSING,9,Refused\r\n",
       "{\"file\":\"dir/f.json\",\"level\":\"L\",\"record\":\"R\",\"item\":\"I\",\"value-set\":\"I_VS1\","
       "\"kind\":\"MISSING\",\"keyword\":\"MISSING\",\"pairs\":[{\"from\":\"9\",\"to\":\"\"}],\"label\":"
       "\"Refused\"}\n"},
      // Blanks, commas, quotes and line ends; two pairs, one a range; a code
      // of no kind.
      {Row("say \"no\",\nthen", "", 7, {{" ", "", {}}, {"1", "3", {}}}),
       "dir/f.json  L                 R                 I                 I_VS1             7        \"\"    "
       "   \" \", "
       "\"1\"..\"3\"  \"say \\\"no\\\",\\nthen\"\n",
       "dir/f.json,L,R,I,I_VS1,7,,\" , 1..3\",\"say \"\"no\"\",\nthen\"\r\n",
       "{\"file\":\"dir/f.json\",\"level\":\"L\",\"record\":\"R\",\"item\":\"I\",\"value-set\":\"I_VS1\","
       "\"kind\":7,\"keyword\":\"\",\"pairs\":[{\"from\":\" \",\"to\":\"\"},{\"from\":\"1\",\"to\":\"3\"}],"
       "\"label\":\"say \\\"no\\\",\\nthen\"}\n"},
  };
  // The text form's columns as wide as the cases need: the file 10, the
  // names 16, the kind and keyword 7, the pairs 12.
  TextWidths widths;
  widths.columns = {10, 16, 16, 16, 16, 7, 7, 12};
  for (const Case& c : cases) {
    EXPECT_EQ(FormatRow(c.row, ListFormat::kText, widths), c.text);
    EXPECT_EQ(FormatRow(c.row, ListFormat::kCsv), c.csv);
    EXPECT_EQ(FormatRow(c.row, ListFormat::kJson), c.json);
  }
  EXPECT_EQ(ListHeader(ListFormat::kCsv), "file,level,record,item,value_set,kind,keyword,pairs,label\r\n");
  EXPECT_EQ(ListHeader(ListFormat::kJson), "");
  // The text form's heads stand over their columns.
  const std::string head = ListHeader(ListFormat::kText, widths);
  const std::string row = FormatRow(cases[0].row, ListFormat::kText, widths);
  EXPECT_EQ(head.find("KIND"), row.find("MISSING"));
  EXPECT_EQ(head.find("LABEL"), row.find("Refused"));
}

TEST(SpecialValueListTest, DisplayWidthCountsColumnsOnScreen) {
  const struct {
    const char* name;
    std::string text;
    size_t width;
  } cases[] = {
      {"ASCII", "AGE_VS1", 7},
      {"two-byte letters",
       "\xC3\x85"
       "ge f\xC3\xB8"
       "dt",
       8},                                                            // Åge født
      {"wide East Asian characters", "\xE5\xB9\xB4\xE9\xBD\xA2", 4},  // 年齢
      {"full-width letters", "\xEF\xBC\xA1\xEF\xBC\xA2", 4},          // ＡＢ
      {"combining marks", "e\xCC\x81te\xCC\x81", 3},                  // e + U+0301, twice
      {"a four-byte emoji", "\xF0\x9F\x98\x80", 2},
      {"a byte that is not UTF-8", "caf\xE9", 4},
      {"a character cut short", "ab\xE5\xB9", 4},
      {"an overlong form", "\xC0\xAF", 2},
      {"a surrogate", "\xED\xA0\x80", 3},
      {"empty", "", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(DisplayWidth(c.text), c.width) << c.name;
}

// Each column is as wide on screen as its widest cell or its head, and the
// label, last, is never padded: the heads stand over their cells however
// wide the characters are.
TEST(SpecialValueListTest, TextColumnsAreAsWideAsTheirWidestCell) {
  SpecialValueRow narrow = Row("x", "", MISSING, {{"9", "", {}}});
  narrow.file = "f";
  narrow.item = "I";
  SpecialValueRow wide = Row("\xE5\xB9\xB4\xE9\xBD\xA2", "KW", 1234567890, {{"999", "", {}}});
  wide.file = "a-long-file-name.json";
  wide.level = "\xE5\xB9\xB4\xE9\xBD\xA2\xE5\xB9\xB4\xE9\xBD\xA2";  // 8 columns
  wide.item = "e\xCC\x81t\xC3\xA9";                                 // 3 columns, 6 bytes
  TextWidths widths;
  for (const SpecialValueRow* row : {&narrow, &wide}) widths.Add(TextCells(*row));
  EXPECT_EQ(widths.columns, (std::array<size_t, 8>{21, 8, 6, 4, 9, 10, 7, 5}));
  const std::string head = ListHeader(ListFormat::kText, widths);
  EXPECT_EQ(head,
            "FILE                   LEVEL     RECORD  ITEM  VALUE SET  KIND        KEYWORD  PAIRS  LABEL\n");
  EXPECT_EQ(FormatRow(narrow, ListFormat::kText, widths),
            "f                      L         R       I     I_VS1      MISSING     \"\"       \"9\"    x\n");
  // Each cell ends where its head's column ends, counted on screen.
  const std::string row = FormatRow(wide, ListFormat::kText, widths);
  EXPECT_EQ(DisplayWidth(row.substr(0, row.find("R "))), DisplayWidth(head.substr(0, head.find("RECORD"))));
  EXPECT_EQ(DisplayWidth(row.substr(0, row.find("1234567890"))), head.find("KIND"));
  EXPECT_EQ(DisplayWidth(row.substr(0, row.find("\"999\""))), head.find("PAIRS"));
  EXPECT_EQ(row.substr(row.find("\"999\"") + 7), "\xE5\xB9\xB4\xE9\xBD\xA2\n");
}

// A file name that is not UTF-8 still gives valid JSON, and its bytes can
// be had again from "file-bytes".
TEST(SpecialValueListTest, AFileNameThatIsNotUtf8IsValidJson) {
  SpecialValueRow row = Row("x", "", MISSING, {{"9", "", {}}});
  const struct {
    std::string file;
    std::string members;  // how the row's JSON starts
  } cases[] = {
      {"caf\xC3\xA9.json", "{\"file\":\"caf\xC3\xA9.json\",\"level\""},
      {"caf\xE9.json", "{\"file\":\"caf\xEF\xBF\xBD.json\",\"file-bytes\":\"Y2Fm6S5qc29u\",\"level\""},
      {"\xFF", "{\"file\":\"\xEF\xBF\xBD\",\"file-bytes\":\"/w==\",\"level\""},
      {"a\xE5\xB9\"", "{\"file\":\"a\xEF\xBF\xBD\xEF\xBF\xBD\\\"\",\"file-bytes\":\"YeW5Ig==\",\"level\""},
  };
  for (const auto& c : cases) {
    row.file = c.file;
    const std::string json = FormatRow(row, ListFormat::kJson);
    EXPECT_EQ(json.substr(0, c.members.size()), c.members) << json;
  }
}

TEST(SpecialValueListTest, CountsGiveTheThreeKindsFirstAndTheTotal) {
  KindCounts counts;
  for (const int32_t code : {7, int32_t{DEFAULT}, int32_t{MISSING}, int32_t{MISSING}, -1})
    counts.Add(Row("", "", code, {}).value);
  EXPECT_EQ(FormatCounts(counts),
            "\nMISSING      2\nDEFAULT      1\ncode -1      1\ncode 7       1\ntotal        5\n");
}

}  // namespace
}  // namespace korva
