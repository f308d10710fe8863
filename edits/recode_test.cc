/*
 * Checks the recode preparation at three depths: the reading of the item list, the edit of a
 * dictionary held in memory, and the worker that streams a dictionary from file to file. The
 * in-memory edit is pinned down first, against values written out by hand. The worker's tests then
 * take it as their yardstick: they load or build the same dictionary, prepare it in memory,
 * serialize it and expect the streamed output to match byte for byte. Failure cases put "old" in
 * the output file beforehand, so a premature write would show.
 */
#include "edits/recode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>
#include <vector>

#include "dictionary/dictionary_file.h"
#include "dictionary/json_writer.h"
#include "edits/walk.h"
#include "tests/test_support.h"

namespace korva {
namespace {

using testing::Item;
using testing::ScratchDir;
using testing::Special;
using testing::Value;
using testing::VSet;

// Passes the exact bytes of `text` through a real stream. The length is given to fwrite, so a NUL
// inside the text reaches the reader, and the rewind is needed both to start at the first byte and
// to switch the stream from writing to reading.
ItemNames ReadList(const std::string& text) {
  std::FILE* f = std::tmpfile();
  std::fwrite(text.data(), 1, text.size(), f);
  std::rewind(f);
  ItemNames names = ReadItemList(f);
  std::fclose(f);
  return names;
}

TEST(ReadItemListTest, ListsTheNameEachReadStartsWith) {
  // 65535 bytes is ITEM_LIST_BUFFER_SIZE - 1, exactly one full read. The line feed after such a
  // line is left for the next read, which therefore lists an empty name. With 65534 bytes and a
  // CRLF the line end counts as one byte, the read is just filled, and no empty name follows.
  const std::string longLine(65535, 'L');
  const struct {
    const char* name;
    std::string text;
    ItemNames names;
  } cases[] = {
      {"plain lines", "AGE\nSEX\n", {"AGE", "SEX"}},
      {"last line without line feed", "AGE\nSEX", {"AGE", "SEX"}},
      {"comment after blanks", "AGE  the age\n", {"AGE"}},
      {"tab is part of the name", "AGE\tcomment\n", {"AGE\tcomment"}},
      {"comma is part of the name", "AGE,SEX\n", {"AGE,SEX"}},
      {"empty line", "AGE\n\nSEX\n", {"AGE", "", "SEX"}},
      {"leading blank", " AGE\n", {""}},
      {"CRLF", "AGE\r\nSEX\r\n", {"AGE", "SEX"}},
      {"two CRs before LF", "AGE\r\r\n", {"AGE\r"}},
      {"lone CRs", "AGE\rSEX\r", {"AGE\rSEX\r"}},
      {"CR at the end", "AGE\r", {"AGE\r"}},
      {"NUL ends the name", std::string("AG\0E\nSEX\n", 9), {"AG", "SEX"}},
      {"duplicates", "AGE\nAGE\n", {"AGE"}},
      {"empty file", "", {}},
      {"only a line feed", "\n", {""}},
      {"line of 65535 bytes", longLine + "\nAGE\n", {longLine, "", "AGE"}},
      {"CRLF after 65534 bytes", longLine.substr(1) + "\r\nAGE\n", {longLine.substr(1), "AGE"}},
      {"long line in pieces", longLine + "TAIL\n", {longLine, "TAIL"}},
      {"blank in a later piece", longLine + "A B\n", {longLine, "A"}},
      {"case is kept", "age\nAge\n", {"age", "Age"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadList(c.text), c.names) << c.name;
}

// As ReadList, but keeps the reads in order and with repeats, which the set of names cannot show.
std::vector<ItemListRead> ReadLines(const std::string& text) {
  std::FILE* f = std::tmpfile();
  std::fwrite(text.data(), 1, text.size(), f);
  std::rewind(f);
  std::vector<ItemListRead> reads;
  ReadItemListLines(f, [&reads](ItemListRead&& read) { reads.push_back(std::move(read)); });
  std::fclose(f);
  return reads;
}

TEST(ReadItemListTest, EachReadKeepsItsTextAndItsLine) {
  const std::string longLine(65535, 'L');
  const struct {
    const char* name;
    std::string text;
    std::vector<std::tuple<std::string, std::string, int64_t>> reads;  // name, text, line
  } cases[] = {
      {"plain", "AGE\nSEX", {{"AGE", "AGE", 1}, {"SEX", "SEX", 2}}},
      {"blanks and a comment", " AGE\nSEX  the sex\n", {{"", " AGE", 1}, {"SEX", "SEX  the sex", 2}}},
      {"CRLF and a lone CR", "AGE\r\nSEX\r", {{"AGE", "AGE", 1}, {"SEX\r", "SEX\r", 2}}},
      {"empty lines count", "\n\nAGE\n", {{"", "", 1}, {"", "", 2}, {"AGE", "AGE", 3}}},
      {"a long line read in two pieces is one line",
       longLine + "TAIL\nAGE\n",
       {{longLine, longLine, 1}, {"TAIL", "TAIL", 1}, {"AGE", "AGE", 2}}},
  };
  for (const auto& c : cases) {
    std::vector<std::tuple<std::string, std::string, int64_t>> got;
    // ItemListRead has no comparison of its own, so its members are compared as a tuple in the
    // order name, text, line.
    for (const ItemListRead& read : ReadLines(c.text)) got.emplace_back(read.name, read.text, read.line);
    EXPECT_EQ(got, c.reads) << c.name;
    // The names are those korva-specials' reading lists.
    ItemNames names;
    // The set merges repeated names, as the two empty names of the third case, just as
    // ReadItemList's result does.
    for (const auto& read : c.reads) names.insert(std::get<0>(read));
    EXPECT_EQ(ReadList(c.text), names) << c.name;
  }
}

// Two comparisons are at work: an exact one on the name decides whether a line is a miss, and one
// on the whole text, trimmed and in lower case, finds the nearest item. So "  AGE" has the empty
// name and misses, yet its text still leads to AGE, while "AEG" becomes "aeg" and leads nowhere.
TEST(UnmatchedItemNamesTest, NamesEachLineWithoutAnItemAndTheItemItProbablyMeant) {
  using Miss = UnmatchedItemNames::Miss;
  const struct {
    const char* name;
    std::string list;
    std::vector<std::string> items;
    std::vector<Miss> misses;
  } cases[] = {
      {"every name found", "AGE\nSEX  comment\n", {"SEX", "AGE", "OTHER"}, {}},
      {"a typo has no near miss", "AEG\n", {"AGE"}, {{1, "AEG", ""}}},
      {"another case", "age\nAge\n", {"AGE"}, {{1, "age", "AGE"}, {2, "Age", "AGE"}}},
      {"a leading blank reads as the empty name", "  AGE\n", {"AGE"}, {{1, "", "AGE"}}},
      {"a tab after the name is part of it", "AGE\t\n", {"AGE"}, {{1, "AGE\t", "AGE"}}},
      {"the first item of that form is named", "age\n", {"Age", "AGE"}, {{1, "age", "Age"}}},
      {"blank lines name nothing", "\n \t\nAGE\n", {"AGE"}, {}},
      {"each line is named, twice listed or not", "X\nAGE\nX\n", {"AGE"}, {{1, "X", ""}, {3, "X", ""}}},
      {"no dictionary read", "AGE\n", {}, {{1, "AGE", ""}}},
  };
  for (const auto& c : cases) {
    UnmatchedItemNames unmatched;
    // The whole list goes in before the first item is shown: names are looked up among the lines
    // already added, and an item that matches none of them is not remembered.
    for (const ItemListRead& read : ReadLines(c.list)) unmatched.Add(read);
    for (const std::string& item : c.items) unmatched.See(item);
    EXPECT_EQ(unmatched.Misses(), c.misses) << c.name;
  }
}

// The stream shows the edit every item's name, however its members are
// ordered and wherever it stands, listed or not.
TEST(UnmatchedItemNamesTest, TheRecodeStreamSeesEveryItem) {
  ScratchDir dir;
  const std::string path = testing::SourcePath("tests/korva_dict/odd-order.json");
  CDataDict dict;
  ASSERT_TRUE(LoadDictionary(path, dict).ok());
  std::vector<std::string> expected;
  ForEachItem(dict, [&expected](CDictItem& item) { expected.push_back(item.name); });
  // Guards the use of expected[1] below, and leaves unlisted items on both sides of the listed
  // one.
  ASSERT_GT(expected.size(), 2u);
  const ItemNames listed = {expected[1]};
  std::vector<std::string> seen;
  // The visitor refers to `listed` without owning it, so the set is a local that lives past the
  // call. Each name is copied into `seen`, since a view need not outlast the callback.
  const StreamedEdit edit = StreamEditDictionary(
      path, dir.File("out.json").c_str(),
      RecodeVisitor(listed, [&seen](std::string_view name) { seen.emplace_back(name); }));
  ASSERT_TRUE(edit.load.ok() && edit.save.ok());
  // A name may be asked for more than once; each item is there.
  std::sort(expected.begin(), expected.end());
  // Sorting and dropping repeats on both sides turns the check into one of sets: no name is
  // missing and none is made up, but neither order nor number of calls is tested.
  std::sort(seen.begin(), seen.end());
  seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
  expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
  EXPECT_EQ(seen, expected);
}

TEST(MakeRecodeLabelTest, KeepsTwentySevenBytesThenTheMark) {
  const std::string blanks27(27, ' ');
  // Exactly 27 bytes long, so it needs no padding, and anything appended to it falls beyond the
  // cut.
  const std::string exact27 = "Marital status of the perso";
  const struct {
    std::string old;
    std::string label;
  } cases[] = {
      {"", blanks27 + "-NA"},
      {exact27, exact27 + "-NA"},
      {exact27 + "n aged 12+", exact27 + "-NA"},
      {std::string(500, 'x'), std::string(27, 'x') + "-NA"},
      {"Sex ", "Sex " + std::string(23, ' ') + "-NA"},
      {exact27 + "-NA", exact27 + "-NA"},
      {"Tab\there", "Tab\there" + std::string(19, ' ') + "-NA"},
      // A two-byte character in bytes 27 and 28 is left out whole.
      {std::string(26, 'a') + "\xC3\xA9xyz", std::string(26, 'a') + " -NA"},
      // A three-byte character in bytes 26 to 28.
      {std::string(25, 'a') + "\xE2\x82\xAC" + "z", std::string(25, 'a') + "  -NA"},
      // A character that ends at byte 27 stays.
      {std::string(25, 'a') + "\xC3\xA9xyz", std::string(25, 'a') + "\xC3\xA9-NA"},
  };
  // The width is counted in bytes, 27 kept or padded plus 3 for the mark. In the case with a
  // two-byte character at bytes 27 and 28, 26 letters stay, one blank fills byte 27, and the total
  // is still 30.
  for (const auto& c : cases) {
    const std::string label = MakeRecodeLabel(c.old);
    EXPECT_EQ(label, c.label) << c.old;
    EXPECT_EQ(label.size(), 30u) << c.old;
  }
}

// Building blocks for value sets: two ordinary values and three kinds of special value. The label
// "NA" of kNotAppl differs from the "NotAppl" of the standard value, so a test can tell a replaced
// value from one that was merely kept.
const CDictValue kA = Value("Yes", "1");
const CDictValue kB = Value("No", "2");
const CDictValue kMissing = Special(MISSING, "DK", "9");
const CDictValue kNotAppl = Special(NOTAPPL, "NA", " ");
const CDictValue kDefault = Special(DEFAULT, "Else", "");

// Works on its own copy, so the shared constants keep their labels.
CDictValue Unlabelled(CDictValue value) {
  value.label.clear();
  return value;
}

// The value PrepareItem is expected to append. Its code is as many blanks as the item is long, but
// at least one: length 3 gives three blanks, length 0 gives one.
CDictValue StandardNotAppl(int length) {
  CDictValue v = Special(NOTAPPL, "NotAppl", std::string(std::max(length, 1), ' '));
  v.keyword = "NOTAPPL";
  return v;
}

// The four value sets cover NOTAPPL values mixed with others, nothing but NOTAPPL values, no
// values, and an ordinary value that carries the NOTAPPL code without being marked special. The
// last must be treated as ordinary: it stays and loses its label.
TEST(PrepareItemTest, RenamesRelabelsAndEndsEachValueSetWithOneNotAppl) {
  CDictItem item =
      Item("AGE", 3,
           {VSet("V1", {kA, kNotAppl, kMissing, kNotAppl, kB, kDefault}), VSet("V2", {kNotAppl, kNotAppl}),
            VSet("V3", {}), VSet("V4", {testing::NotSpecialWithCode(NOTAPPL, "looks special", "5")})});
  item.label = "Age in completed years";
  PrepareItem(item);
  // The old label has 22 bytes, so 5 blanks bring it to 27 before the mark.
  const std::string label = "Age in completed years" + std::string(5, ' ') + "-NA";
  EXPECT_EQ(item.label, label);
  ASSERT_EQ(item.valueSetCount(), 4);
  for (const CDictVSet& vset : item.valueSets) {
    // All four value sets end up with the same name; the suffix is not counted up.
    EXPECT_EQ(vset.name, "AGE_VS1");
    EXPECT_EQ(vset.label, label);
  }
  // The order of the remaining values is kept, and MISSING and DEFAULT keep their labels; only
  // ordinary values lose theirs.
  EXPECT_EQ(item.valueSets[0].values, (std::vector<CDictValue>{Unlabelled(kA), kMissing, Unlabelled(kB),
                                                               kDefault, StandardNotAppl(3)}));
  EXPECT_EQ(item.valueSets[1].values, std::vector<CDictValue>{StandardNotAppl(3)});
  EXPECT_EQ(item.valueSets[2].values, std::vector<CDictValue>{StandardNotAppl(3)});
  EXPECT_EQ(item.valueSets[3].values,
            (std::vector<CDictValue>{Unlabelled(testing::NotSpecialWithCode(NOTAPPL, "", "5")),
                                     StandardNotAppl(3)}));
}

// Holds because the second run keeps the same first 27 bytes and writes the mark again, and
// because the NOTAPPL value added by the first run is removed before a new one is appended.
TEST(PrepareItemTest, PreparingAgainChangesNothing) {
  CDictItem item = Item("SEX", 1, {VSet("S", {kA, kB, kNotAppl, kMissing})});
  PrepareItem(item);
  const CDictItem once = item;
  PrepareItem(item);
  EXPECT_EQ(item, once);
}

// Comparing the whole item shows that no value set is created to hold the NOTAPPL value.
TEST(PrepareItemTest, ItemWithoutValueSetsGetsOnlyItsLabel) {
  CDictItem item = Item("NOTE", 40, {});
  CDictItem expected = item;
  expected.label = MakeRecodeLabel(item.label);
  PrepareItem(item);
  EXPECT_EQ(item, expected);
}

// The same name in two records, and a name listed in the wrong case.
CDataDict TwoRecordDictionary() {
  // The two AGE items have lengths 3 and 2, so their standard NOTAPPL values differ, and a
  // preparation that reused the first for the second would be caught.
  CDataDict dict = testing::DictWithItems(
      {Item("AGE", 3, {VSet("A", {kA, kNotAppl})}), Item("SEX", 1, {VSet("S", {kA})})});
  // This reference is valid only until another record is added to the level, which may move the
  // records.
  CDictRecord& second = dict.levels[0].records.emplace_back();
  second.items.push_back(Item("AGE", 2, {VSet("A2", {kNotAppl})}));
  second.items[0].label = "Other age";
  dict.levels[0].head.items.push_back(Item("HEAD", 1, {VSet("H", {kB, kNotAppl})}));
  return dict;
}

TEST(PrepareListedItemsTest, PreparesEveryListedItemWhereverItStands) {
  const CDataDict original = TwoRecordDictionary();
  CDataDict dict = original;
  // Names match exactly: "sex" does not reach the item SEX, and NOSUCH is passed over without an
  // error.
  PrepareListedItems(dict, {"AGE", "NOSUCH", "sex", "HEAD"});
  CDataDict expected = original;
  PrepareItem(expected.levels[0].records[0].items[0]);
  PrepareItem(expected.levels[0].records[1].items[0]);
  PrepareItem(expected.levels[0].head.items[0]);
  // Comparing whole dictionaries also proves that SEX, which is not listed, was left alone.
  EXPECT_EQ(dict, expected);
  // Each from its own label.
  EXPECT_EQ(dict.levels[0].records[1].items[0].label, "Other age" + std::string(18, ' ') + "-NA");
}

TEST(PrepareListedItemsTest, EmptyListChangesNothing) {
  CDataDict dict = TwoRecordDictionary();
  PrepareListedItems(dict, {});
  EXPECT_EQ(dict, TwoRecordDictionary());
}

// The worker, through real files.
class PrepareRecodeTest : public ::testing::Test {
 protected:
  // Each test gets a fresh fixture, so the folder and the dictionary are its own. The input is
  // written by SerializeDictionary, and `dict_` stays unprepared as the base for expected results.
  void SetUp() override {
    dict_ = TwoRecordDictionary();
    testing::WriteFile(dir_.File("in.json"), SerializeDictionary(dict_));
  }

  std::string Output() const { return testing::ReadFile(dir_.File("out.json")); }

  ScratchDir dir_;
  CDataDict dict_;
};

TEST_F(PrepareRecodeTest, SavesWhatTheInMemoryPreparationGives) {
  // The CRLF after AGE must not become part of the name, or the item would be missed and the
  // output would differ.
  testing::WriteFile(dir_.File("items.txt"), "AGE\r\nNOSUCH\nsex\n");
  ASSERT_EQ(PrepareRecode(dir_.File("items.txt").c_str(), dir_.File("in.json").c_str(),
                          dir_.File("out.json").c_str()),
            kSucceeded);
  CDataDict expected = dict_;
  PrepareListedItems(expected, {"AGE", "NOSUCH", "sex"});
  EXPECT_EQ(Output(), SerializeDictionary(expected));
}

TEST_F(PrepareRecodeTest, EmptyListSavesTheDictionaryUnchanged) {
  testing::WriteFile(dir_.File("items.txt"), "");
  ASSERT_EQ(PrepareRecode(dir_.File("items.txt").c_str(), dir_.File("in.json").c_str(),
                          dir_.File("out.json").c_str()),
            kSucceeded);
  // Equal bytes can be asked for because the input is already in the form SerializeDictionary
  // writes.
  EXPECT_EQ(Output(), testing::ReadFile(dir_.File("in.json")));
}
TEST_F(PrepareRecodeTest, ReportsEachFailure) {
  testing::WriteFile(dir_.File("items.txt"), "AGE\n");
  testing::WriteFile(dir_.File("out.json"), "old");
  const std::string items = dir_.File("items.txt"), in = dir_.File("in.json"), out = dir_.File("out.json");
  const std::string missing = dir_.File("missing");
  // List and dictionary are both missing here; the result shows that the list is tried first.
  EXPECT_EQ(PrepareRecode(missing.c_str(), missing.c_str(), out.c_str()), kCannotOpenFirstFile);
  // A folder stands where a file is expected. It must count as a list that cannot be read, not as
  // an empty list, which would succeed.
  EXPECT_EQ(PrepareRecode(dir_.path().c_str(), in.c_str(), out.c_str()), kCannotOpenFirstFile);
  EXPECT_EQ(PrepareRecode(items.c_str(), missing.c_str(), out.c_str()), kCannotOpenDictionary);
  EXPECT_EQ(PrepareRecode(items.c_str(), dir_.path().c_str(), out.c_str()), kCannotOpenDictionary);
  EXPECT_EQ(PrepareRecode(items.c_str(), in.c_str(), dir_.path().c_str()), kCannotSave);
  EXPECT_EQ(PrepareRecode(items.c_str(), in.c_str(), dir_.File("no/out.json").c_str()), kCannotSave);
  // The first four calls name this file as their output, and each fails before anything may
  // replace it.
  EXPECT_EQ(testing::ReadFile(out), "old");
}

// The listed item is held whole however its members are ordered, and the
// rest goes through as read: the bytes are what preparing the model gives.
TEST_F(PrepareRecodeTest, StreamsEachShapeOfListedItemAsTheModelPreparationGives) {
  // A fragment without outer braces, so that it can be spliced before or after an item's other
  // members. Its one NOTAPPL value has to be replaced, and its ordinary value has to lose its
  // label.
  constexpr std::string_view kValueSets =
      R"("valueSets": [{"name": "V", "label": "L", "values": [{"label": "a", "pairs": [{"from": "1"}]},
         {"label": "na", "special": "NOTAPPL", "pairs": [{"from": " "}]}]}])";
  const struct {
    const char* name;
    std::string item;
  } kCases[] = {
      {"laid out", R"({"name": "AGE", "label": "Age", "length": 3, "contentType": "numeric", )" +
                       std::string(kValueSets) + "}"},
      {"value sets first",
       "{" + std::string(kValueSets) + R"(, "length": 3, "label": "Age", "name": "AGE"})"},
      {"label last", R"({"name": "AGE", "length": 3, )" + std::string(kValueSets) + R"(, "label": "Åge"})"},
      {"no label, unknown members",
       R"({"x": [1, {"y": 2}], "name": "AGE", "length": 3, )" + std::string(kValueSets) + R"(, "z": null})"},
      {"no value sets", R"({"name": "AGE", "label": "Age", "length": 3})"},
  };
  testing::WriteFile(dir_.File("items.txt"), "AGE\n");
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The item stands both in the head and in a record, with the unlisted KEPT between them. KEPT
    // has the same value sets, so an edit that ran on past the listed item would change it.
    const std::string text = R"({"levels": [{"name": "L", "head": {"items": [)" + c.item +
                             R"(, {"name": "KEPT", "length": 1, )" + std::string(kValueSets) +
                             R"(}]}, "records": [{"items": [)" + c.item + "]}]}]}";
    testing::WriteFile(dir_.File("in.json"), text);
    CDataDict expected;
    // The expected result starts from the very text the worker reads, so members in an odd order
    // or unknown ones are judged by what the model makes of them.
    ASSERT_TRUE(LoadDictionary(dir_.File("in.json"), expected).ok());
    PrepareListedItems(expected, {"AGE"});
    ASSERT_EQ(PrepareRecode(dir_.File("items.txt").c_str(), dir_.File("in.json").c_str(),
                            dir_.File("out.json").c_str()),
              kSucceeded);
    EXPECT_EQ(Output(), SerializeDictionary(expected));
  }
}

// The new label takes the old one's first bytes only: those are read, the
// rest checked and let go. Labels cut at every kind of place give what the
// whole label gives.
TEST_F(PrepareRecodeTest, TakesTheStartOfALongLabelAsTheWholeLabelGives) {
  // One byte short of the 27 that are kept, so whatever follows decides the cut. With a line feed,
  // a backslash and more after it, the line feed is byte 27 and stays, and the rest goes.
  const std::string a26(26, 'a');
  // Written as JSON, a backslash or a quote takes two bytes, so 160 backslashes fill 320 bytes of
  // text though only 27 of them are kept. The length in the file and the length of the label must
  // not be mixed up.
  const std::string labels[] = {
      "",
      "Age",
      a26,
      a26 + "b",
      a26 + "bc",
      a26 + "\xC3\xA9xyz",                            // a character across the cut
      a26 + "b\xC3\xA9",                              // right after it
      std::string(25, 'a') + "\xE2\x82\xAC" + "z",    // three bytes across it
      a26 + "\n\\\"\x01\t",                           // escapes right after it
      std::string(160, '\\') + std::string(10, 'x'),  // the kept written form cut inside
      std::string(8, '\\') + std::string(200, '"'),
      std::string(3 << 20, 'x') + "\x01",  // long, an escape at its end
  };
  testing::WriteFile(dir_.File("items.txt"), "AGE\n");
  for (const std::string& label : labels) {
    // Shortened because the last label is over three million bytes long.
    SCOPED_TRACE(label.substr(0, 40));
    CDataDict dict = testing::DictWithItems({testing::Item(
        "AGE", 3,
        {testing::VSet("AGE_VS1", {testing::Value("Years", "0"), testing::Special(NOTAPPL, "NA", " ")})})});
    dict.levels[0].records[0].items[0].label = label;
    testing::WriteFile(dir_.File("in.json"), SerializeDictionary(dict));
    // Prepared in place only after the input file is written; the other way round, the worker
    // would be given an already prepared dictionary.
    PrepareListedItems(dict, {"AGE"});
    ASSERT_EQ(PrepareRecode(dir_.File("items.txt").c_str(), dir_.File("in.json").c_str(),
                            dir_.File("out.json").c_str()),
              kSucceeded);
    EXPECT_EQ(Output(), SerializeDictionary(dict));
  }
}

TEST_F(PrepareRecodeTest, RefusesADictionaryBadAfterTheListedItemAndWritesNothing) {
  testing::WriteFile(dir_.File("items.txt"), "AGE\n");
  testing::WriteFile(dir_.File("out.json"), "old");
  const std::string text = SerializeDictionary(dict_);
  // The last three bytes give way to a comma, a brace and a line feed, so the fault comes after
  // both AGE items have been streamed. The output must therefore not take its place until the
  // input has been read to its end.
  testing::WriteFile(dir_.File("in.json"), text.substr(0, text.size() - 3) + ",}\n");
  EXPECT_EQ(PrepareRecode(dir_.File("items.txt").c_str(), dir_.File("in.json").c_str(),
                          dir_.File("out.json").c_str()),
            kCannotOpenDictionary);
  EXPECT_EQ(Output(), "old");
}

}  // namespace
}  // namespace korva
