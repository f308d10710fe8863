// The checks of meaning: one small dictionary per fault, each fault with
// its line and column, and one dictionary holding them all, told in one
// reading in file order.
#include "edits/meaning_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "dictionary/json_stream.h"
#include "dictionary/memory_file_system.h"

namespace korva {
namespace {

// Each fault as "LINE:COLUMN: error|warning: MESSAGE", and the reader's
// error, if any, last.
std::vector<std::string> Faults(const std::string& text, size_t chunk = 7) {
  // Filled by the callback below while the text is being read and again in Finish, so the order of
  // this list is the order in which the check told its faults.
  std::vector<std::string> told;
  MeaningCheck check([&](const MeaningFault& f) {
    told.push_back(std::to_string(f.line) + ":" + std::to_string(f.column) +
                   (f.error ? ": error: " : ": warning: ") + f.message);
  });
  // Attach hooks the check into the visitor and the target before the reading starts; the same two
  // objects must then go to StreamDictionary, or the check would see nothing.
  StreamVisitor visit;
  StreamTarget target;
  check.Attach(visit, target);
  size_t at = 0;
  const ChunkReader read = [&](char* data, size_t size) {
    // The smallest of three bounds: the room the reader offers, the chunk and what is left. A
    // chunk of 7 cuts names, numbers and keywords across reads. Once the text is used up this is
    // 0, which tells the reader that the input has ended.
    const size_t n = std::min({size, chunk, text.size() - at});
    std::memcpy(data, text.data() + at, n);
    at += n;
    return static_cast<ssize_t>(n);
  };
  const Error error = StreamDictionary(read, visit, target);
  // Finish is called even when the reading failed, so that faults still held back are told. It
  // must come before the reader's error is added, since that error is to stand last.
  check.Finish();
  if (!error.ok()) told.push_back(error.ToString());
  return told;
}

// "LINE:COLUMN" of the first `needle` in `text`.
std::string At(const std::string& text, const std::string& needle, size_t from = 0) {
  // The search starts at `from`, so a caller can step over earlier places with the same text and
  // reach the second of two equal names.
  const size_t offset = text.find(needle, from);
  EXPECT_NE(offset, std::string::npos) << needle;
  const size_t lineStart = text.rfind('\n', offset);
  // Lines count from 1: one more than the line feeds before the needle.
  const int64_t line = 1 + std::count(text.begin(), text.begin() + static_cast<ptrdiff_t>(offset), '\n');
  // The line feed itself counts as column 0, so the distance from it is already a column counted
  // from 1; on the first line there is none and 1 is added instead. In "ab\ncd" the "d" is at
  // offset 4 and the line feed at 2, which gives 2:2. Columns are bytes.
  const size_t column = lineStart == std::string::npos ? offset + 1 : offset - lineStart;
  return std::to_string(line) + ":" + std::to_string(column);
}

// A dictionary of one level and one record (`record` its members but the
// items), the items one a line.
std::string Dict(const std::vector<std::string>& items, const std::string& record = R"("name": "R")") {
  // The first line ends right after the opening of the items, so as long as no item holds a line
  // feed, item k stands on line k + 2, and its brace in column 3 after the two blanks. The second
  // item is thus at 3:3. The record's own members come before its items.
  std::string text = "{\"levels\": [{\"name\": \"L\", \"records\": [{" + record + ", \"items\": [\n";
  for (size_t k = 0; k < items.size(); ++k) text += "  " + items[k] + (k + 1 < items.size() ? ",\n" : "\n");
  return text + "]}]}]}\n";
}

// An item with one value set of the values (each "LABEL": its pairs).
std::string Item(const std::string& head,
                 const std::vector<std::pair<std::string, std::string>>& values = {}) {
  std::string text = "{" + head;
  // Without values the item gets no "valueSets" member at all, rather than an empty one.
  if (values.empty()) return text + "}";
  text += ", \"valueSets\": [{\"name\": \"V\", \"values\": [";
  for (size_t k = 0; k < values.size(); ++k) {
    // The label is put first in each value because the cases find a value by the text {"label":
    // "..."; moving it would break their needles. The std::string is needed for the + to join
    // text, as two plain literals cannot be added.
    text += (k ? ", " : "") + std::string("{\"label\": \"") + values[k].first + "\", \"pairs\": [" +
            values[k].second + "]}";
  }
  return text + "]}]}";
}

// A pair with a 'from' and no 'to' is a single code. The text goes in unescaped, so it must hold
// no quote or backslash.
std::string Code(const std::string& from) { return "{\"from\": \"" + from + "\"}"; }
std::string Range(const std::string& from, const std::string& to) {
  return "{\"from\": \"" + from + "\", \"to\": \"" + to + "\"}";
}

// One dictionary with exactly one expected fault. The place is not written as numbers but found
// from `where` and `after`, so the text can be laid out anew without counting columns again.
struct Case {
  std::string name;
  std::string text;
  std::string where;  // the needle whose place the fault has
  std::string fault;  // "error: ..." or "warning: ..."
  size_t after = 0;   // the needle is looked for past this many bytes
};

std::vector<Case> Cases() {
  std::vector<Case> cases;
  const std::string a = Item(R"("name": "A", "length": 2)");
  {
    const std::string text = Dict({a, Item(R"("name": "B", "length": 1)"), a});
    cases.push_back(
        {"item named twice", text, R"({"name": "A")", "error: two items are named 'A'", text.find("\"B\"")});
  }
  {
    // Across records too: item names are the dictionary's.
    const std::string text =
        "{\"levels\": [{\"records\": [{\"name\": \"R\", \"items\": [{\"name\": \"A\", \"length\": 1}]},\n"
        "  {\"name\": \"S\", \"items\": [{\"name\": \"A\", \"length\": 1}]}]}]}\n";
    // Starting at the line feed passes over the item of record R; the fault belongs to the A
    // inside record S on the second line.
    cases.push_back({"item named twice in two records", text, R"({"name": "A")",
                     "error: two items are named 'A'", text.find('\n')});
  }
  {
    const std::string text =
        Dict({"{\"name\": \"A\", \"length\": 1, \"valueSets\": [{\"name\": \"V\"},\n"
              "    {\"name\": \"V\"}]}"});
    // The first V also matches the needle, so the search starts at the line break between the two
    // sets. A repeated value set name is only a warning, unlike a repeated item name.
    cases.push_back({"value set named twice", text, R"({"name": "V"})",
                     "warning: two value sets of item 'A' are named 'V'", text.find("\n    ")});
  }
  {
    // The level's "head" counts as one of its records: R stands only once in the "records" list,
    // and the clash is between that one and the head. Starting the search at S skips the head.
    const std::string text =
        "{\"levels\": [{\"name\": \"L\", \"head\": {\"name\": \"R\"}, \"records\": [\n"
        "  {\"name\": \"S\"},\n  {\"name\": \"R\"}]}]}\n";
    cases.push_back({"record named twice in a level", text, R"({"name": "R"})",
                     "warning: two records of level 'L' are named 'R'", text.find("\"S\"")});
  }
  {
    const std::string text = "{\"levels\": [{\"name\": \"L\"},\n  {\"name\": \"L\"}]}\n";
    cases.push_back({"level named twice", text, R"({"name": "L"})", "warning: two levels are named 'L'",
                     text.find('\n')});
  }
  // A takes columns 1 to 3 and B columns 3 to 4, so they share column 3. The fault is told at B,
  // the later item, and names both.
  cases.push_back({"columns overlap",
                   Dict({Item(R"("name": "A", "length": 3, "start": 1)"),
                         Item(R"("name": "B", "length": 2, "start": 3)")}),
                   R"({"name": "B")", "error: item 'B' (columns 3-4) overlaps item 'A' (columns 1-3)"});
  // A has no start and is laid out from column 1, so with length 2 it covers column 2, where
  // typeStart puts the type code. A range of one column is told as "column 2", not "columns 2-2".
  cases.push_back(
      {"an item over the type code",
       Dict({Item(R"("name": "A", "length": 2)")}, R"("name": "R", "typeCode": "Q", "typeStart": 2)"),
       R"({"name": "A")", "error: item 'A' (columns 1-2) runs over the type code of record 'R' (column 2)"});
  // The place of a fault in a code is the opening brace of the value that holds it, not that of
  // the pair, hence the needle on the label.
  cases.push_back({"a code wider than its item",
                   Dict({Item(R"("name": "A", "length": 3)", {{"w", Code("1234")}})}), R"({"label": "w")",
                   "error: code '1234' of item 'A' is 4 columns wide; the item has 3"});
  // Blanks at the end of an alpha code do not count: 'xy ' is told as 2 columns wide, though the
  // message shows the code with its blank.
  cases.push_back({"an alpha code wider than its item",
                   Dict({Item(R"("name": "A", "length": 1, "contentType": "alpha")", {{"w", Code("xy ")}})}),
                   R"({"label": "w")", "error: code 'xy ' of item 'A' is 2 columns wide; the item has 1"});
  cases.push_back({"a code not a number", Dict({Item(R"("name": "A", "length": 3)", {{"n", Code("1x")}})}),
                   R"({"label": "n")", "error: code '1x' of item 'A' is not a number"});
  // Only the second range is at fault. The first, 9 to 10, would be empty if the ends were
  // compared as texts, since "9" sorts after "1"; as numbers it holds 9 and 10.
  cases.push_back(
      {"a range from above its end",
       Dict({Item(R"("name": "A", "length": 2)", {{"r", Range("9", "10")}, {"e", Range("9", "1")}})}),
       R"({"label": "e")",
       "error: the range from '9' to '1' of item 'A' holds nothing: its 'from' is above its 'to'"});
  // Codes of a numeric item are compared by value, so 1 and 01 are the same code. The fault is
  // told at the second value and shows the code as written there.
  cases.push_back({"a code in two values",
                   Dict({Item(R"("name": "A", "length": 2)", {{"x", Code("1")}, {"y", Code("01")}})}),
                   R"({"label": "y")", "error: code '01' of item 'A' is in two values of value set 'V'"});
  // The width is no issue here, as 1.25 fits in five columns; only its second decimal is too many.
  cases.push_back({"a code with more decimals than its item",
                   Dict({Item(R"("name": "A", "length": 5, "decimals": 1)", {{"d", Code("1.25")}})}),
                   R"({"label": "d")", "error: code '1.25' of item 'A' has 2 decimals; the item has 1"});
  // The point takes no column: 999.99 is the five digits 99999, one more than the item has. Its
  // two decimals are as many as the item allows, so the width is the only fault.
  cases.push_back({"a code with a point whose field is too wide",
                   Dict({Item(R"("name": "A", "length": 4, "decimals": 2)", {{"d", Code("999.99")}})}),
                   R"({"label": "d")", "error: code '999.99' of item 'A' is 5 columns wide; the item has 4"});
  // With one decimal, 100 written without a point stands for 10.0, while 1.5 is the number as
  // written; 10.0 is above 1.5, so the range is empty.
  cases.push_back(
      {"a range empty once the item's decimals are known",
       Dict({Item(R"("name": "A", "length": 4, "decimals": 1)", {{"r", Range("100", "1.5")}})}),
       R"({"label": "r")",
       "error: the range from '100' to '1.5' of item 'A' holds nothing: its 'from' is above its 'to'"});
  // Members in another order than the layout's: the value sets are read
  // again once the item's name and length are known, its decimals after.
  cases.push_back(
      {"members out of order",
       Dict({R"({"valueSets": [{"values": [{"pairs": [{"from": "1.25"}], "label": "d"}], "name": "V"}], )"
             R"("decimals": 1, "length": 5, "name": "A"})",
             R"({"start": 6, "length": 1, "name": "B"})"}),
       R"({"pairs")", "error: code '1.25' of item 'A' has 2 decimals; the item has 1"});
  // The start comes first and the name last, yet the message has to name B, so the overlap can
  // only be told once the whole item is read. Its place is still the opening brace of the item.
  cases.push_back({"an item's start before its name",
                   Dict({Item(R"("name": "A", "length": 3)"), R"({"start": 3, "length": 1, "name": "B"})"}),
                   R"({"start")", "error: item 'B' (column 3) overlaps item 'A' (columns 1-3)"});
  {
    // Both records carry the code Q, so nothing could tell their lines apart. This text is also
    // the base of the next two cases, which change only its second record.
    const std::string text =
        "{\"levels\": [{\"records\": [{\"name\": \"R\", \"typeCode\": \"Q\", \"items\": [{\"name\": \"A\", "
        "\"start\": 2, \"length\": 1}]},\n"
        "  {\"name\": \"S\", \"typeCode\": \"Q\", \"items\": [{\"name\": \"B\", \"start\": 2, \"length\": "
        "1}]}]}]}\n";
    cases.push_back({"two records with one type code", text, R"({"name": "S")",
                     "error: two records have the type code 'Q'"});
    std::string wider = text;
    // rfind picks the last "Q", that of record S, and 3 is its length with the quotes.
    wider.replace(wider.rfind("\"Q\""), 3, "\"QQ\"");
    // Item B moves from column 2 to 3 to make room for the wider code, so that the differing
    // columns of the type codes remain the only fault.
    wider.replace(wider.rfind("\"start\": 2"), 10, "\"start\": 3");
    cases.push_back({"type codes of two widths", wider, R"({"name": "S")",
                     "error: the type code of record 'S' stands in other columns than that of record 'R'"});
    std::string none = text;
    // Takes out the 17 bytes of the second record's type code with the comma before it, which
    // leaves valid JSON and the first record untouched.
    none.replace(none.rfind(", \"typeCode\": \"Q\""), 17, "");
    cases.push_back(
        {"a record with items and no type code", none, R"({"name": "S")",
         "error: record 'S' has no type code and record 'R' one: either every record that has items "
         "has a type code, or none has"});
  }
  return cases;
}

TEST(MeaningCheckTest, EachFaultIsToldWithItsLineAndColumn) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name + "\n" + c.text);
    // The list holds one entry and is compared whole, so a case also fails when the check tells a
    // further fault or the reader ends with an error.
    const std::vector<std::string> expected{At(c.text, c.where, c.after) + ": " + c.fault};
    EXPECT_EQ(Faults(c.text), expected);
    // A chunk larger than the text leaves the size of the reads to the reader; what is told must
    // not depend on where the reads are cut.
    EXPECT_EQ(Faults(c.text, 1 << 20), expected);
  }
}

TEST(MeaningCheckTest, GoodDictionariesSayNothing) {
  // Several of these stand right at a limit: 99999.98 with two decimals fills seven columns
  // exactly, and -12 and 999 both fill three. In the second one A takes columns 2 to 3 and B,
  // having no start, follows it from 4 to 6.
  const std::vector<std::string> good = {
      // A code without a point carries the item's decimals; with one, it is
      // the number written.
      Dict({Item(R"("name": "A", "length": 7, "decimals": 2)",
                 {{"m", Code("9999999")}, {"n", Code("99999.98")}, {"r", Range("1", "2.5")}})}),
      // Items one after the other, the type code apart; blank special codes.
      Dict({Item(R"("name": "A", "length": 2, "start": 2)"),
            Item(R"("name": "B", "length": 3)", {{"x", Code("-12")}, {"y", Range("1", "999")}})},
           R"("name": "R", "typeCode": "Q")"),
      "{\"levels\": [{\"name\": \"L\", \"records\": [{\"name\": \"R\", \"items\": [{\"name\": \"A\", "
      "\"length\": 1, "
      "\"valueSets\": [{\"name\": \"V\", \"values\": [{\"label\": \"na\", \"special\": \"NOTAPPL\", "
      "\"pairs\": "
      "[{\"from\": \" \"}]}]}, {\"name\": \"W\"}]}]}]}, {\"name\": \"M\"}]}",
      // Blank codes of special values, the same code in two value sets of an
      // item.
      Dict({R"({"name": "A", "length": 1, "valueSets": [{"values": [)"
            R"({"label": "d", "special": "DEFAULT", "pairs": [{"from": ""}]},)"
            R"({"label": "n", "special": "NOTAPPL", "pairs": [{"from": " "}]}]}]})"}),
      Dict({"{\"name\": \"A\", \"length\": 1, \"valueSets\": [{\"name\": \"V\", \"values\": [{\"label\": "
            "\"a\", "
            "\"pairs\": [{\"from\": \"1\"}]}]}, {\"name\": \"W\", \"values\": [{\"label\": \"a\", \"pairs\": "
            "[{\"from\": \"1\"}]}]}]}"}),
  };
  for (const std::string& text : good) {
    SCOPED_TRACE(text);
    // An empty list means neither an error nor a warning, and also that the reader itself reached
    // the end without an error.
    EXPECT_EQ(Faults(text), std::vector<std::string>());
  }
}

TEST(MeaningCheckTest, EveryFaultOfOneDictionaryIsToldInOneReadingInFileOrder) {
  // The item's own faults are found at its end, its codes' as they are
  // read, the record's type code after its items: all are told in the
  // order of their places.
  const std::string text =
      "{\"levels\": [{\"name\": \"L\", \"records\": [{\"name\": \"R\", \"items\": [\n"
      "  {\"name\": \"A\", \"length\": 2, \"start\": 1, \"valueSets\": [{\"name\": \"V\", \"values\": [\n"
      "    {\"label\": \"w\", \"pairs\": [{\"from\": \"123\"}]},\n"
      "    {\"label\": \"n\", \"pairs\": [{\"from\": \"x\"}]},\n"
      "    {\"label\": \"d\", \"pairs\": [{\"from\": \"1.5\"}]},\n"
      "    {\"label\": \"e\", \"pairs\": [{\"from\": \"9\", \"to\": \"1\"}]},\n"
      "    {\"label\": \"o\", \"pairs\": [{\"from\": \"7\"}]}, {\"label\": \"t\", \"pairs\": [{\"from\": "
      "\"07\"}]}]},\n"
      "   {\"name\": \"V\"}]},\n"
      "  {\"name\": \"B\", \"length\": 2, \"start\": 2},\n"
      "  {\"name\": \"A\", \"length\": 1, \"start\": 9}],\n"
      " \"typeCode\": \"Q\", \"typeStart\": 9},\n"
      " {\"name\": \"R\", \"typeCode\": \"QQ\", \"items\": [{\"name\": \"C\", \"length\": 1, \"start\": "
      "5}]}]},\n"
      " {\"name\": \"L\"}]}\n";
  const std::vector<std::string> expected = {
      "3:5: error: code '123' of item 'A' is 3 columns wide; the item has 2",
      "4:5: error: code 'x' of item 'A' is not a number",
      "5:5: error: code '1.5' of item 'A' has 1 decimals; the item has 0",
      "6:5: error: the range from '9' to '1' of item 'A' holds nothing: its 'from' is above its 'to'",
      At(text, "{\"label\": \"t\"") + ": error: code '07' of item 'A' is in two values of value set 'V'",
      "8:4: warning: two value sets of item 'A' are named 'V'",
      "9:3: error: item 'B' (columns 2-3) overlaps item 'A' (columns 1-2)",
      "10:3: error: two items are named 'A'",
      "10:3: error: item 'A' (column 9) runs over the type code of record 'R' (column 9)",
      "12:2: warning: two records of level 'L' are named 'R'",
      "12:2: error: the type code of record 'R' stands in other columns than that of record 'R'",
      "13:2: warning: two levels are named 'L'",
  };
  EXPECT_EQ(Faults(text), expected);
  EXPECT_EQ(Faults(text, 1 << 20), expected);
  // A fault of the JSON stops the reading there; what was found before it
  // is told first.
  std::string broken = text;
  const size_t b = broken.find("{\"name\": \"B\"");
  ASSERT_NE(b, std::string::npos);
  broken[b] = '[';
  const std::vector<std::string> firstSix(expected.begin(), expected.begin() + 6);
  const std::vector<std::string> got = Faults(broken);
  // Six faults and the reader's error. The size must hold before the next lines take the first six
  // entries and the last one.
  ASSERT_EQ(got.size(), 7u);
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 6), firstSix);
  // rfind with position 0 tests whether the text starts with the prefix: the place of the JSON
  // fault is fixed here, its wording is not.
  EXPECT_EQ(got.back().rfind("line 9, column 3: ", 0), 0u) << got.back();
}

TEST(MeaningCheckTest, ExportRefusesAtTheFirstErrorOfMeaningWithItsPlace) {
  MemoryFileSystem fs;
  const std::string text = Dict({Item(R"("name": "A", "length": 1)", {{"w", Code("12")}})});
  fs.PutFile("/d.json", text);
  StreamVisitor visit;
  StreamTarget target;
  int items = 0;
  // Counts the items that reach the caller's own visitor, which shows whether the reading after
  // the check took place.
  visit.itemEnd = [&](const CDictItem&) { ++items; };
  const Error error = StreamCheckedDictionaryFile(fs, "/d.json", visit, target);
  // At gives "2:" and the column, and substr(2) leaves the column alone; this works only while the
  // line has one digit. The text of the refusal is the fault's message without the word "error".
  EXPECT_EQ(error.ToString(), "line 2, column " + At(text, "{\"label\"").substr(2) +
                                  ": code '12' of item 'A' is 2 columns wide; the item has 1");
  EXPECT_EQ(error.kind, ErrorKind::kRefused);
  EXPECT_EQ(items, 0);  // the second reading was not made
  // A dictionary without an error is read a second time.
  fs.PutFile("/d.json", Dict({Item(R"("name": "A", "length": 2)", {{"w", Code("12")}})}));
  EXPECT_TRUE(StreamCheckedDictionaryFile(fs, "/d.json", visit, target).ok());
  // The good dictionary has one item, and the count went from 0 to 1: the checking pass did not
  // call the caller's visitor, or it would be 2.
  EXPECT_EQ(items, 1);
}

}  // namespace
}  // namespace korva
