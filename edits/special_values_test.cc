/*
 * Checks the special-value scan from single value sets up to whole files. Table cases pin what
 * report, sort, delete and recode mode leave behind, and a deliberately simple reference scan
 * confirms sort and delete on random dictionaries. The in-memory functions then serve as the
 * yardstick for the file worker, whose output must match the serialized result of the same edit
 * made in memory. Failure cases pin the result codes and what remains in the output directory. The
 * report line is compared byte by byte with what snprintf produces.
 */
#include "edits/special_values.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "dictionary/dictionary_file.h"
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

// Expected values are spelled out through the test helpers rather than taken from
// AppendStandardSpecials, so a change to the standard label, keyword or pair shows up as a
// failure.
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
  // Length 0 separates the two kinds: MISSING gets an empty `from`, while NOTAPPL still gets one
  // blank.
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
  // Flags 4 has neither known bit and appends nothing; flags 7 is 1 + 2 + 4 and appends both, its
  // extra bit ignored.
  for (const auto& c : cases) {
    CDictVSet vset;
    vset.values.push_back(Value("kept", "1"));
    AppendStandardSpecials(vset, 2, c.flags);
    std::vector<int32_t> codes;
    // Starts at 1 because index 0 holds the value put there beforehand, which the append must
    // leave in front.
    for (int i = 1; i < vset.valueCount(); ++i) codes.push_back(vset.values[i].specialCode);
    EXPECT_EQ(codes, c.codes) << c.flags;
  }
  CDictVSet vset;
  AppendNotApplValue(vset, 4);
  EXPECT_EQ(vset.values, std::vector<CDictValue>{StandardNotAppl("    ")});
}

const CDictValue kA = Value("A", "1");
const CDictValue kB = Value("B", "2");
const CDictValue kMissing1 = Special(MISSING, "Refused", "8");
const CDictValue kMissing2 = Special(MISSING, "Don't know", "9");
const CDictValue kNotAppl = Special(NOTAPPL, "NA", " ");
const CDictValue kDefault = Special(DEFAULT, "D", "7");
// Codes 4 and 0 belong to none of the three kinds, so these values are special yet must survive in
// every mode.
const CDictValue kOddCode = Special(4, "four", "4");
const CDictValue kZeroCode = Special(0, "zero", "0");
// Carries the MISSING code without being marked special; a scan that looked at the code alone
// would wrongly count and remove it.
const CDictValue kCodeOneNotSpecial = NotSpecialWithCode(MISSING, "plain", "5");

// In the "mixed" case sort takes out both MISSING values and the NOTAPPL one, leaves A, B and the
// DEFAULT value in their order, then adds a single "9" and a single blank. "already standard"
// shows that sorting twice changes nothing more, and "notappl before missing" that the appended
// order does not follow the input order. Recode mode removes only NOTAPPL values here.
TEST(ScanValueSetTest, FindsTheKindsAndRemovesWhatTheModeDrops) {
  const struct {
    const char* name;
    std::vector<CDictValue> values;
    FoundKinds found;
    std::vector<CDictValue> sorted;   // by SortValueSet, item length 1
    std::vector<CDictValue> deleted;  // by the scan in delete mode
    std::vector<CDictValue> recoded;  // by the scan in recode mode
  } cases[] = {
      {"mixed",
       {kA, kMissing1, kB, kMissing2, kDefault, kNotAppl},
       {.notAppl = true, .missing = true, .deflt = true},
       {kA, kB, kDefault, StandardMissing("9"), StandardNotAppl(" ")},
       {kA, kB},
       {kA, kMissing1, kB, kMissing2, kDefault}},
      {"empty", {}, {}, {}, {}, {}},
      {"adjacent missing",
       {kMissing1, kMissing2, kA},
       {.missing = true},
       {kA, StandardMissing("9")},
       {kA},
       {kMissing1, kMissing2, kA}},
      {"only default", {kA, kDefault}, {.deflt = true}, {kA, kDefault}, {kA}, {kA, kDefault}},
      {"already standard",
       {kA, StandardMissing("9"), StandardNotAppl(" ")},
       {.notAppl = true, .missing = true},
       {kA, StandardMissing("9"), StandardNotAppl(" ")},
       {kA},
       {kA, StandardMissing("9")}},
      {"notappl before missing",
       {kNotAppl, kMissing1},
       {.notAppl = true, .missing = true},
       {StandardMissing("9"), StandardNotAppl(" ")},
       {},
       {kMissing1}},
      {"only specials",
       {kMissing1, kNotAppl, kDefault},
       {.notAppl = true, .missing = true, .deflt = true},
       {kDefault, StandardMissing("9"), StandardNotAppl(" ")},
       {},
       {kMissing1, kDefault}},
      {"other codes stay",
       {kOddCode, kZeroCode, kCodeOneNotSpecial},
       {},
       {kOddCode, kZeroCode, kCodeOneNotSpecial},
       {kOddCode, kZeroCode, kCodeOneNotSpecial},
       {kOddCode, kZeroCode, kCodeOneNotSpecial}},
  };
  for (const auto& c : cases) {
    const CDictVSet original = VSet("VS", c.values);
    EXPECT_EQ(FindSpecialKinds(original), c.found) << c.name;

    // The scan edits its argument, so each mode starts from a fresh copy of `original`.
    CDictVSet reported = original;
    EXPECT_EQ(ScanValueSet(reported, Mode::kReport), c.found) << c.name;
    EXPECT_EQ(reported, original) << c.name << ": report mode changes nothing";

    CDictVSet sorted = original;
    SortValueSet(sorted, 1);
    EXPECT_EQ(sorted.values, c.sorted) << c.name << " sorted";

    CDictVSet deleted = original;
    // `found` is the same in each mode: delete mode must report the kinds it has just removed.
    EXPECT_EQ(ScanValueSet(deleted, Mode::kDelete), c.found) << c.name;
    EXPECT_EQ(deleted.values, c.deleted) << c.name << " deleted";

    CDictVSet recoded = original;
    EXPECT_EQ(ScanValueSet(recoded, Mode::kRecode), c.found) << c.name;
    EXPECT_EQ(recoded.values, c.recoded) << c.name << " recoded";
  }
}

TEST(ScanModeOfTest, DeleteWinsOverSort) {
  EXPECT_EQ(ScanModeOf(false, false), Mode::kReport);
  EXPECT_EQ(ScanModeOf(true, false), Mode::kSort);
  EXPECT_EQ(ScanModeOf(false, true), Mode::kDelete);
  EXPECT_EQ(ScanModeOf(true, true), Mode::kDelete);
}

// The scan, done the plain way: remove in place and step back, then append.
void ReferenceScan(CDataDict& dict, bool sortFlag) {
  // Visits only the records of a level, not its head, so it is a fair reference only for
  // dictionaries whose head records hold no special values.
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
            // Decided in full before the removal, because `v` refers into the vector that
            // RemoveValueAt changes.
            const bool drop = v.specialCode == MISSING || v.specialCode == NOTAPPL ||
                              (!sortFlag && v.specialCode == DEFAULT);
            if (drop) {
              vset.RemoveValueAt(i);
              // The next value has moved into slot i, and the loop's ++i would skip it. After
              // removing index 1, i drops to 0 and returns to 1, so adjacent special values are
              // both seen.
              --i;
            }
          }
          // The literals 1 and 2 are the kWantMissing and kWantNotAppl bits.
          if (sortFlag) AppendStandardSpecials(vset, item.length, (missing ? 1 : 0) | (notAppl ? 2 : 0));
        }
      }
    }
  }
}

CDataDict RandomDictionary() {
  // A fixed seed gives the same dictionary on each run, so a failure can be reproduced.
  uint64_t state = 12345;
  const auto next = [&state](uint32_t bound) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    // Takes the top 31 bits of the state, since the low bits of a generator that wraps at a power
    // of two repeat after short cycles. `bound` must not be 0.
    return static_cast<uint32_t>(state >> 33) % bound;
  };
  std::vector<CDictItem> items;
  for (int i = 0; i < 400; ++i) {
    std::vector<CDictValue> values;
    // Between 0 and 11 values, so empty value sets occur too.
    const int count = static_cast<int>(next(12));
    for (int k = 0; k < count; ++k) {
      const std::string tag = std::to_string(i) + "." + std::to_string(k);
      if (next(2) == 0) {
        values.push_back(Value("plain " + tag, tag));
      } else {
        // Codes run from 0 to 4, which mixes the kinds with codes that belong to none of them. The
        // tag makes each value distinct, so a wrong order or a wrong removal cannot pass
        // unnoticed.
        values.push_back(Special(static_cast<int32_t>(next(5)), "special " + tag, tag));
      }
    }
    // Item lengths run from 0 to 4, so the clamped length 0 is exercised as well.
    items.push_back(Item("I" + std::to_string(i), static_cast<int32_t>(next(5)), {VSet("V", values)}));
  }
  return testing::DictWithItems(items);
}

TEST(SortAndDeleteTest, MatchThePlainAlgorithmOnRandomValueSets) {
  const CDataDict dict = RandomDictionary();
  for (const bool sortFlag : {true, false}) {
    CDataDict expected = dict;
    ReferenceScan(expected, sortFlag);
    CDataDict edited = dict;
    if (sortFlag) {
      SortSpecialValues(edited);
    } else {
      DeleteSpecialValues(edited);
    }
    EXPECT_EQ(edited, expected) << (sortFlag ? "sort" : "delete");
  }
}

// The two items differ in length, so a length carried over from one to the other would show: A
// needs "999" and three blanks, B an empty string and one blank.
TEST(SortAndDeleteTest, SortSizesStandardValuesByTheirOwnItem) {
  CDataDict dict = testing::DictWithItems(
      {Item("A", 3, {VSet("A1", {kMissing1, kNotAppl})}), Item("B", 0, {VSet("B1", {kMissing1, kNotAppl})})});
  CDataDict expected = dict;
  expected.levels[0].records[0].items[0].valueSets[0].values = {StandardMissing("999"),
                                                                StandardNotAppl("   ")};
  expected.levels[0].records[0].items[1].valueSets[0].values = {StandardMissing(""), StandardNotAppl(" ")};
  SortSpecialValues(dict);
  EXPECT_EQ(dict, expected);
}

// With no records in the level, the head is the only way to reach the item, so a walk over records
// alone would leave it unedited.
TEST(SortAndDeleteTest, ReachTheHeadRecordOfALevelWithoutRecords) {
  CDataDict dict;
  dict.levels.emplace_back().head.items.push_back(Item("H", 1, {VSet("H1", {kA, kMissing1, kDefault})}));
  CDataDict sorted = dict;
  SortSpecialValues(sorted);
  EXPECT_EQ(sorted.levels[0].head.items[0].valueSets[0].values,
            (std::vector<CDictValue>{kA, kDefault, StandardMissing("9")}));
  DeleteSpecialValues(dict);
  EXPECT_EQ(dict.levels[0].head.items[0].valueSets[0].values, std::vector<CDictValue>{kA});
}

std::string Report(const CDataDict& dict) {
  std::string text;
  ReportSpecialValues(dict, text);
  return text;
}

TEST(ReportSpecialValuesTest, OneLinePerValueSetWithSpecials) {
  CDataDict dict = testing::DictWithItems({
      Item("AGE", 3,
           {VSet("AGE_VS1", {kA, kMissing1, kNotAppl}), VSet("AGE_VS2", {kDefault}), VSet("AGE_VS3", {kA})}),
      Item("NAME", 20, {VSet("NAME_VS1", {kNotAppl, kDefault, kMissing2})}, 1),
      Item("ODD", 1, {VSet("ODD_VS1", {kOddCode, kZeroCode, kCodeOneNotSpecial})}),
      Item("EMPTY", 1, {VSet("EMPTY_VS1", {})}),
  });
  // Added last but expected first in the report, because the walk takes a level's head before its
  // records.
  dict.levels[0].head.items.push_back(Item("HEAD", 1, {VSet("HEAD_VS1", {kMissing1})}));
  const CDataDict before = dict;
  // AGE_VS3, ODD_VS1 and EMPTY_VS1 have no line: none of them holds a value of the three kinds.
  // NAME starts with 'A' as its item is alphanumeric.
  EXPECT_EQ(Report(dict),
            "N HEAD                             HEAD_VS1                                 MISSING        \n"
            "N AGE                              AGE_VS1                          NOTAPPL MISSING        \n"
            "N AGE                              AGE_VS2                                          DEFAULT\n"
            "A NAME                             NAME_VS1                         NOTAPPL MISSING DEFAULT\n");
  EXPECT_EQ(dict, before);
}

// An overlong name gets no padding and pushes the rest of its line to the right; the short item
// after it must be back in the usual columns.
TEST(ReportSpecialValuesTest, PrintsLongNamesWhole) {
  // 40 bytes fits the line buffer of the common case; 200 bytes does not.
  for (const size_t length : {40, 200}) {
    const std::string longName(length, 'X');
    const CDataDict dict = testing::DictWithItems(
        {Item(longName, 1, {VSet(longName + "_VS1", {kNotAppl})}), Item("B", 1, {VSet("B1", {kMissing1})})});
    EXPECT_EQ(Report(dict), "N " + longName + " " + longName +
                                "_VS1 NOTAPPL                \n"
                                "N B                                B1                                       "
                                "MISSING        \n")
        << length;
  }
}

TEST(ReportSpecialValuesTest, AppendsToWhatTheTextHolds) {
  const CDataDict dict = testing::DictWithItems({Item("A", 1, {VSet("A1", {kDefault})})});
  std::string text = "before\n";
  ReportSpecialValues(dict, text);
  EXPECT_EQ(text, "before\n" + Report(dict));
}

// The workers, through real files.

class ScanSpecialValuesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // AGE_VS1 holds all three kinds and SEX_VS1 none, so the runs cover an edited value set and
    // one that passes through unchanged.
    dict_ = testing::DictWithItems({Item("AGE", 3, {VSet("AGE_VS1", {kA, kMissing1, kNotAppl, kDefault})}),
                                    Item("SEX", 1, {VSet("SEX_VS1", {kA, kB})})});
    testing::WriteFile(dir_.File("in.json"), SerializeDictionary(dict_));
  }

  int Scan(const std::string& input, const std::string& output, bool sortFlag, bool deleteFlag,
           std::FILE* report = stdout) {
    // Takes strings, so the output path is never null here; tests of a null path call
    // ScanSpecialValues directly.
    return ScanSpecialValues(input.c_str(), output.c_str(), sortFlag, deleteFlag, report);
  }
  std::string In() const { return dir_.File("in.json"); }
  std::string Out() const { return dir_.File("out.json"); }

  ScratchDir dir_;
  CDataDict dict_;
};

TEST_F(ScanSpecialValuesTest, SavesWhatTheInMemoryEditGives) {
  // Compared as read back: a value that is not special has no code in the file.
  CDataDict sorted = dict_, deleted = dict_;
  SortSpecialValues(sorted);
  DeleteSpecialValues(deleted);
  const struct {
    bool sortFlag, deleteFlag;
    const CDataDict& expected;
  } cases[] = {{true, false, sorted}, {false, true, deleted}, {true, true, deleted}};
  // The cases share one output path, so each later run also has to replace an existing file. The
  // last one sets both flags and must match the delete result.
  for (const auto& c : cases) {
    ASSERT_EQ(Scan(In(), Out(), c.sortFlag, c.deleteFlag), kSucceeded);
    EXPECT_EQ(testing::ReadFile(Out()), SerializeDictionary(c.expected)) << c.sortFlag << c.deleteFlag;
  }
}

TEST_F(ScanSpecialValuesTest, ReportGoesToItsStreamAndNothingIsSaved) {
  std::FILE* out = std::tmpfile();
  ASSERT_EQ(ScanSpecialValues(In().c_str(), nullptr, false, false, out), kSucceeded);
  // C requires a repositioning or a flush between writing a stream and reading it.
  std::rewind(out);
  std::string text;
  // `c` is an int so that EOF stays distinct from a byte of value 0xFF.
  for (int c; (c = std::fgetc(out)) != EOF;) text.push_back(static_cast<char>(c));
  std::fclose(out);
  EXPECT_EQ(text, Report(dict_));
  EXPECT_EQ(dir_.Entries(), std::vector<std::string>{"in.json"});
}

TEST_F(ScanSpecialValuesTest, UnopenableInputWritesNothing) {
  testing::WriteFile(Out(), "old");
  testing::WriteFile(dir_.File("bad.json"), "{");
  const struct {
    std::string input;
    ErrorKind kind;
    std::string reason;  // how the loader's reason starts
  } cases[] = {
      {dir_.File("missing.json"), ErrorKind::kNotFound, "cannot open '" + dir_.File("missing.json") + "': "},
      {dir_.File("bad.json"), ErrorKind::kRefused, ""},
      {dir_.path(), ErrorKind::kUnreadable, "cannot read '" + dir_.path() + "': it is a directory"},
  };
  for (const auto& c : cases) {
    // Runs sort and then delete, the two modes that would write to the output path.
    for (const bool sortFlag : {false, true}) {
      EXPECT_EQ(Scan(c.input, Out(), sortFlag, !sortFlag), kCannotOpenFirstFile) << c.input;
    }
    CDataDict dict;
    // The worker folds these faults into a single code, so the loader is asked directly to confirm
    // that each input fails for the intended reason.
    const Error error = LoadDictionary(c.input, dict);
    EXPECT_EQ(error.kind, c.kind) << c.input;
    EXPECT_EQ(error.reason.substr(0, c.reason.size()), c.reason) << c.input;
  }
  EXPECT_EQ(testing::ReadFile(Out()), "old");
  // The exact listing also shows that no temporary file was left behind.
  EXPECT_EQ(dir_.Entries(), (std::vector<std::string>{"bad.json", "in.json", "out.json"}));
}

// Three ways to have no usable target: a parent directory that does not exist, a path that is
// itself a directory, and no path at all. The input is good in each, so the code must be
// kCannotSave.
TEST_F(ScanSpecialValuesTest, FailedSaveIsReported) {
  EXPECT_EQ(Scan(In(), dir_.File("no/such/out.json"), true, false), kCannotSave);
  EXPECT_EQ(Scan(In(), dir_.path(), false, true), kCannotSave);
  EXPECT_EQ(ScanSpecialValues(In().c_str(), nullptr, true, false, stdout), kCannotSave);
}

TEST_F(ScanSpecialValuesTest, UnwritableReportIsReported) {
  // This Linux device opens normally and fails writes as if the disk were full. A short report may
  // fit in the stream's buffer, in which case the error appears only at the flush.
  std::FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  EXPECT_EQ(ScanSpecialValues(In().c_str(), nullptr, false, false, full), kCannotWriteReport);
  std::fclose(full);
}

}  // namespace
}  // namespace korva

namespace korva {
namespace {

// Name lengths 31, 32 and 33 sit around the column width: one blank of padding, none, and a name
// written whole. The accented name has 10 characters but 11 bytes, and both sides must count bytes
// and pad it with 21 blanks.
TEST(AppendReportLineTest, WritesWhatThePrintfFormatWrites) {
  const std::string names[] = {"",
                               "A",
                               std::string(31, 'n'),
                               std::string(32, 'n'),
                               std::string(33, 'n'),
                               std::string(300, 'x'),
                               "\xC3\xA9tat civil"};
  for (const std::string& itemName : names) {
    for (const std::string& vsetName : names) {
      // 1 to 7 covers each combination with at least one kind present.
      for (int kinds = 1; kinds < 8; ++kinds) {
        CDictItem item;
        item.name = itemName;
        item.contentType = kinds % 2;
        CDictVSet vset;
        vset.name = vsetName;
        // Filled by position, so it depends on the field order of FoundKinds: notAppl, missing,
        // deflt. With `kinds` 5, notAppl and deflt are set and the odd number makes the item
        // alphanumeric.
        const FoundKinds found{(kinds & 1) != 0, (kinds & 2) != 0, (kinds & 4) != 0};
        // The longest line, with two names of 300 bytes, takes 628 bytes and fits. snprintf
        // returns the length without the terminator, and the resize cuts the buffer to that.
        std::string expected(1024, '\0');
        expected.resize(static_cast<size_t>(std::snprintf(
            expected.data(), expected.size(), "%c %-32s %-32s %7s %7s %7s\n",
            item.contentType != 0 ? 'A' : 'N', itemName.c_str(), vsetName.c_str(),
            found.notAppl ? "NOTAPPL" : "", found.missing ? "MISSING" : "", found.deflt ? "DEFAULT" : "")));
        std::string line = "before\n";
        // The line starts out non-empty to check that the function appends and does not overwrite.
        AppendReportLine(line, item, vset, found);
        EXPECT_EQ(line, "before\n" + expected) << itemName.size() << " " << vsetName.size() << " " << kinds;
      }
    }
  }
}

}  // namespace
}  // namespace korva
