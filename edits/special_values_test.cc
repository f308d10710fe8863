#include "edits/special_values.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "dictionary/json_writer.h"
#include "tests/test_support.h"

namespace korva {
namespace {

using testing::Item;
using testing::NotSpecialWithCode;
using testing::ScratchDir;
using testing::Special;
using testing::Value;
using testing::VSet;

CDictValue StandardMissing(const std::string& from) {
  CDictValue v = Special(MISSING, "Missing", from);
  v.keyword = "MISSING";
  return v;
}
CDictValue StandardNotAppl(const std::string& from) {
  CDictValue v = Special(NOTAPPL, "NotAppl", from);
  v.keyword = "NOTAPPL";
  return v;
}

TEST(StandardValuesTest, AreSizedByTheItemLength) {
  const struct {
    int length;
    const char* missing;
    const char* notAppl;
  } cases[] = {{0, "", " "}, {1, "9", " "}, {3, "999", "   "}, {12, "999999999999", "            "}};
  for (const auto& c : cases) {
    CDictVSet vset;
    AppendStandardSpecials(vset, c.length, kWantMissing | kWantNotAppl);
    ASSERT_EQ(vset.valueCount(), 2);
    EXPECT_EQ(vset.values[0], StandardMissing(c.missing)) << c.length;
    EXPECT_EQ(vset.values[1], StandardNotAppl(c.notAppl)) << c.length;
  }
}

TEST(StandardValuesTest, FlagsChooseWhatIsAppended) {
  const struct {
    int flags;
    std::vector<int32_t> codes;
  } cases[] = {{0, {}}, {1, {MISSING}},         {2, {NOTAPPL}}, {3, {MISSING, NOTAPPL}},
               {4, {}}, {7, {MISSING, NOTAPPL}}};
  for (const auto& c : cases) {
    CDictVSet vset;
    vset.values.push_back(Value("kept", "1"));
    AppendStandardSpecials(vset, 2, c.flags);
    std::vector<int32_t> codes;
    for (int i = 1; i < vset.valueCount(); ++i) codes.push_back(vset.values[i].specialCode);
    EXPECT_EQ(codes, c.codes) << c.flags;
  }
  CDictVSet vset;
  AppendNotApplValue(vset, 4);
  EXPECT_EQ(vset.values, std::vector<CDictValue>{StandardNotAppl("    ")});
}

// Runs the scan over `dict` saved to a file, and gives back what it saved.
CDataDict ScanAndLoad(const CDataDict& dict, bool sortFlag, bool deleteFlag) {
  ScratchDir dir;
  testing::WriteFile(dir.File("in.json"), SerializeDictionary(dict));
  EXPECT_EQ(ScanSpecialValues(dir.File("in.json").c_str(), dir.File("out.json").c_str(), sortFlag, deleteFlag,
                              stdout),
            kSucceeded);
  return testing::MustParse(testing::ReadFile(dir.File("out.json")));
}

std::string Report(const CDataDict& dict) {
  ScratchDir dir;
  testing::WriteFile(dir.File("in.json"), SerializeDictionary(dict));
  std::FILE* out = std::tmpfile();
  EXPECT_EQ(ScanSpecialValues(dir.File("in.json").c_str(), nullptr, false, false, out), kSucceeded);
  std::rewind(out);
  std::string text;
  for (int c; (c = std::fgetc(out)) != EOF;) text.push_back(static_cast<char>(c));
  std::fclose(out);
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"in.json"});
  return text;
}

const CDictValue kA = Value("A", "1");
const CDictValue kB = Value("B", "2");
const CDictValue kMissing1 = Special(MISSING, "Refused", "8");
const CDictValue kMissing2 = Special(MISSING, "Don't know", "9");
const CDictValue kNotAppl = Special(NOTAPPL, "NA", " ");
const CDictValue kDefault = Special(DEFAULT, "D", "7");
const CDictValue kOddCode = Special(4, "four", "4");
const CDictValue kZeroCode = Special(0, "zero", "0");
const CDictValue kCodeOneNotSpecial = NotSpecialWithCode(MISSING, "plain", "5");

TEST(ScanSpecialValuesTest, EditsEachValueSetByMode) {
  const struct {
    const char* name;
    std::vector<CDictValue> values;
    std::vector<CDictValue> sorted;
    std::vector<CDictValue> deleted;
  } cases[] = {
      {"mixed",
       {kA, kMissing1, kB, kMissing2, kDefault, kNotAppl},
       {kA, kB, kDefault, StandardMissing("9"), StandardNotAppl(" ")},
       {kA, kB}},
      {"empty", {}, {}, {}},
      {"adjacent missing", {kMissing1, kMissing2, kA}, {kA, StandardMissing("9")}, {kA}},
      {"only default", {kA, kDefault}, {kA, kDefault}, {kA}},
      {"already standard",
       {kA, StandardMissing("9"), StandardNotAppl(" ")},
       {kA, StandardMissing("9"), StandardNotAppl(" ")},
       {kA}},
      {"notappl before missing", {kNotAppl, kMissing1}, {StandardMissing("9"), StandardNotAppl(" ")}, {}},
      {"only specials",
       {kMissing1, kNotAppl, kDefault},
       {kDefault, StandardMissing("9"), StandardNotAppl(" ")},
       {}},
      {"other codes stay",
       {kOddCode, kZeroCode, kCodeOneNotSpecial},
       {kOddCode, kZeroCode, kCodeOneNotSpecial},
       {kOddCode, kZeroCode, kCodeOneNotSpecial}},
  };
  for (const auto& c : cases) {
    const CDataDict dict = testing::DictWithItems({Item("ITEM", 1, {VSet("VS", c.values)})});
    // Compared as the file holds them: a value that is not special has no code there.
    const auto expect = [&dict](const std::vector<CDictValue>& values) {
      CDataDict expected = dict;
      expected.levels[0].records[0].items[0].valueSets[0].values = values;
      return testing::MustParse(SerializeDictionary(expected));
    };
    EXPECT_EQ(ScanAndLoad(dict, true, false), expect(c.sorted)) << c.name << " sorted";
    EXPECT_EQ(ScanAndLoad(dict, false, true), expect(c.deleted)) << c.name << " deleted";
    EXPECT_EQ(ScanAndLoad(dict, true, true), expect(c.deleted)) << c.name << " both flags";
  }
}

// The scan, done the plain way: remove in place and step back, then append.
void ReferenceScan(CDataDict& dict, bool sortFlag) {
  for (CDictLevel& level : dict.levels) {
    for (CDictRecord& record : level.records) {
      for (CDictItem& item : record.items) {
        for (CDictVSet& vset : item.valueSets) {
          bool missing = false, notAppl = false;
          for (int i = 0; i < vset.valueCount(); ++i) {
            const CDictValue& v = vset.values[i];
            if (!v.isSpecial) continue;
            missing |= v.specialCode == MISSING;
            notAppl |= v.specialCode == NOTAPPL;
            const bool drop = v.specialCode == MISSING || v.specialCode == NOTAPPL ||
                              (!sortFlag && v.specialCode == DEFAULT);
            if (drop) {
              vset.RemoveValueAt(i);
              --i;
            }
          }
          if (sortFlag) AppendStandardSpecials(vset, item.length, (missing ? 1 : 0) | (notAppl ? 2 : 0));
        }
      }
    }
  }
}

TEST(ScanSpecialValuesTest, MatchesThePlainAlgorithmOnRandomValueSets) {
  uint64_t state = 12345;
  const auto next = [&state](uint32_t bound) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<uint32_t>(state >> 33) % bound;
  };
  std::vector<CDictItem> items;
  for (int i = 0; i < 400; ++i) {
    std::vector<CDictValue> values;
    const int count = static_cast<int>(next(12));
    for (int k = 0; k < count; ++k) {
      const std::string tag = std::to_string(i) + "." + std::to_string(k);
      if (next(2) == 0) {
        values.push_back(Value("plain " + tag, tag));
      } else {
        values.push_back(Special(static_cast<int32_t>(next(5)), "special " + tag, tag));
      }
    }
    items.push_back(Item("I" + std::to_string(i), static_cast<int32_t>(next(5)), {VSet("V", values)}));
  }
  const CDataDict dict = testing::DictWithItems(items);
  for (const bool sortFlag : {true, false}) {
    CDataDict expected = dict;
    ReferenceScan(expected, sortFlag);
    EXPECT_EQ(ScanAndLoad(dict, sortFlag, !sortFlag), expected) << (sortFlag ? "sort" : "delete");
  }
}

TEST(ScanSpecialValuesTest, SortSizesStandardValuesByTheirOwnItem) {
  const CDataDict dict = testing::DictWithItems(
      {Item("A", 3, {VSet("A1", {kMissing1, kNotAppl})}), Item("B", 0, {VSet("B1", {kMissing1, kNotAppl})})});
  CDataDict expected = dict;
  expected.levels[0].records[0].items[0].valueSets[0].values = {StandardMissing("999"),
                                                                StandardNotAppl("   ")};
  expected.levels[0].records[0].items[1].valueSets[0].values = {StandardMissing(""), StandardNotAppl(" ")};
  EXPECT_EQ(ScanAndLoad(dict, true, false), expected);
}

TEST(ScanSpecialValuesTest, EditsTheHeadRecordOfALevelWithoutRecords) {
  CDataDict dict;
  dict.levels.emplace_back().head.items.push_back(Item("H", 1, {VSet("H1", {kA, kDefault})}));
  CDataDict expected = dict;
  expected.levels[0].head.items[0].valueSets[0].values = {kA};
  EXPECT_EQ(ScanAndLoad(dict, false, true), expected);
}

TEST(ScanSpecialValuesTest, ReportsOneLinePerValueSetWithSpecials) {
  CDataDict dict = testing::DictWithItems({
      Item("AGE", 3,
           {VSet("AGE_VS1", {kA, kMissing1, kNotAppl}), VSet("AGE_VS2", {kDefault}), VSet("AGE_VS3", {kA})}),
      Item("NAME", 20, {VSet("NAME_VS1", {kNotAppl, kDefault, kMissing2})}, 1),
      Item("ODD", 1, {VSet("ODD_VS1", {kOddCode, kZeroCode, kCodeOneNotSpecial})}),
      Item("EMPTY", 1, {VSet("EMPTY_VS1", {})}),
  });
  dict.levels[0].head.items.push_back(Item("HEAD", 1, {VSet("HEAD_VS1", {kMissing1})}));
  EXPECT_EQ(Report(dict),
            "N HEAD                             HEAD_VS1                                 MISSING        \n"
            "N AGE                              AGE_VS1                          NOTAPPL MISSING        \n"
            "N AGE                              AGE_VS2                                          DEFAULT\n"
            "A NAME                             NAME_VS1                         NOTAPPL MISSING DEFAULT\n");
}

TEST(ScanSpecialValuesTest, ReportPrintsLongNamesWhole) {
  const std::string longName(40, 'X');
  const CDataDict dict = testing::DictWithItems({Item(longName, 1, {VSet(longName + "_VS1", {kNotAppl})})});
  EXPECT_EQ(Report(dict), "N " + longName + " " + longName + "_VS1 NOTAPPL                \n");
}

TEST(ScanSpecialValuesTest, WithoutSpecialsReportsNothingAndStillSaves) {
  const CDataDict dict = testing::DictWithItems({Item("A", 1, {VSet("A1", {kA, kB})})});
  EXPECT_EQ(Report(dict), "");
  EXPECT_EQ(ScanAndLoad(dict, true, false), dict);
  EXPECT_EQ(ScanAndLoad(dict, false, true), dict);
}

TEST(ScanSpecialValuesTest, UnopenableInputWritesNothing) {
  ScratchDir dir;
  testing::WriteFile(dir.File("out.json"), "old");
  testing::WriteFile(dir.File("bad.json"), "{");
  for (const std::string& input : {dir.File("missing.json"), dir.File("bad.json"), dir.path()}) {
    for (const bool sortFlag : {false, true}) {
      EXPECT_EQ(ScanSpecialValues(input.c_str(), dir.File("out.json").c_str(), sortFlag, !sortFlag, stdout),
                kCannotOpenFirstFile)
          << input;
    }
  }
  EXPECT_EQ(testing::ReadFile(dir.File("out.json")), "old");
}

TEST(ScanSpecialValuesTest, FailedSaveIsReported) {
  ScratchDir dir;
  testing::WriteFile(dir.File("in.json"), SerializeDictionary(testing::DictWithItems({})));
  EXPECT_EQ(ScanSpecialValues(dir.File("in.json").c_str(), dir.File("no/such/out.json").c_str(), true, false,
                              stdout),
            kCannotSave);
  EXPECT_EQ(ScanSpecialValues(dir.File("in.json").c_str(), dir.path().c_str(), false, true, stdout),
            kCannotSave);
}

TEST(ScanSpecialValuesTest, UnwritableReportIsReported) {
  ScratchDir dir;
  const CDataDict dict = testing::DictWithItems({Item("A", 1, {VSet("A1", {kNotAppl})})});
  testing::WriteFile(dir.File("in.json"), SerializeDictionary(dict));
  std::FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  EXPECT_EQ(ScanSpecialValues(dir.File("in.json").c_str(), nullptr, false, false, full), kCannotWriteReport);
  std::fclose(full);
}

}  // namespace
}  // namespace korva
