// Recode mode of the built program.
#include <gtest/gtest.h>

#include "tests/run_program.h"
#include "tests/test_support.h"

namespace korva::testing {
namespace {

const std::string kProgram = KORVA_BINARY;
const std::string kExample = SourcePath("examples/census.json");
const std::string kItems = SourcePath("examples/recode-items.txt");

// Searches level by level, the head record of each before its numbered ones, and returns the first
// item of that name, or null when there is none. The pointer leads into `dict`, so it holds only
// while that dictionary lives and its items stay unchanged.
const CDictItem* FindItem(const CDataDict& dict, const std::string& name) {
  for (const CDictLevel& level : dict.levels) {
    // The head record's index is followed by 0 explicitly, then counting goes on: a level with two
    // records is visited as head, 0, 1.
    for (int r = HEAD_RECORD_INDEX; r < level.recordCount(); r = r == HEAD_RECORD_INDEX ? 0 : r + 1) {
      for (const CDictItem& item : level.GetRecord(r).items) {
        if (item.name == name) return &item;
      }
    }
  }
  return nullptr;
}

TEST(RecodeEndToEndTest, PreparesTheListedItemsOfTheExample) {
  ScratchDir dir;
  const ProgramRun run = RunProgram({kProgram, kItems, kExample, dir.File("recode.json")});
  // Recode mode exits with 1 when it has saved its output; the failures in the next test exit with
  // 0.
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err + run.out, "");
  const CDataDict before = MustParse(ReadFile(kExample));
  const CDataDict after = MustParse(ReadFile(dir.File("recode.json")));

  const CDictItem* marital = FindItem(after, "P03_MARITAL");
  ASSERT_NE(marital, nullptr);
  // Each expected label has 27 characters before "-NA": "School attendance" below is 17 characters
  // and 10 blanks, the tenure label 22 and 5.
  EXPECT_EQ(marital->label, "Marital status of persons a-NA");
  const CDictVSet& vset = marital->valueSets[0];
  EXPECT_EQ(vset.name, "P03_MARITAL_VS1");
  EXPECT_EQ(vset.label, marital->label);
  std::vector<std::string> values;
  // Flattened to label/from, so that one comparison covers count, order and content: an unlabelled
  // 1 reads "/1", and the last value, whose code is a blank, "NotAppl/ ".
  for (const CDictValue& v : vset.values) values.push_back(v.label + "/" + v.pairs[0].from);
  EXPECT_EQ(values, (std::vector<std::string>{"/1", "/2", "/3", "/4", "NotAppl/ "}));

  // The listed names: the comment after the blank is not part of the name.
  EXPECT_EQ(FindItem(after, "P10_SCHOOL")->label, "School attendance          -NA");
  EXPECT_EQ(FindItem(after, "H01_TENURE")->label, "Tenure of the dwelling     -NA");
  // Everything not listed is as it was.
  EXPECT_EQ(*FindItem(after, "P02_AGE"), *FindItem(before, "P02_AGE"));
  EXPECT_EQ(after.unknown, before.unknown);

  // A second run over its own output changes nothing.
  ASSERT_EQ(RunProgram({kProgram, kItems, dir.File("recode.json"), dir.File("again.json")}).status, 1);
  // Compared as bytes, not as parsed dictionaries, so a change of layout alone would fail too.
  EXPECT_EQ(ReadFile(dir.File("again.json")), ReadFile(dir.File("recode.json")));
}

TEST(RecodeEndToEndTest, ReportsEachFailureByName) {
  ScratchDir dir;
  WriteFile(dir.File("out.json"), "old");
  const std::string missing = dir.File("missing");
  const struct {
    std::vector<std::string> command;
    std::string message;
  } cases[] = {
      {{kProgram, missing, missing, dir.File("new.json")}, "Can't open '" + missing + "' file for reading"},
      {{kProgram, dir.path(), kExample, dir.File("new.json")},
       "Can't open '" + dir.path() + "' file for reading"},
      {{kProgram, kItems, missing, dir.File("new.json")}, "Can't open '" + missing + "' file for reading"},
      {{kProgram, kItems, kItems, dir.File("new.json")}, "Can't open '" + kItems + "' file for reading"},
      {{kProgram, kItems, kExample, dir.File("no/out.json")},
       "Can't generate'" + dir.File("no/out.json") + "' file"},
      {{kProgram, kItems, kExample, dir.path()}, "Can't generate'" + dir.path() + "' file"},
  };
  for (const auto& c : cases) {
    const ProgramRun run = RunProgram(c.command);
    EXPECT_EQ(run.status, 0) << c.message;
    EXPECT_EQ(run.err, c.message);
    EXPECT_EQ(run.out, "");
  }
  // A failed run may leave nothing behind, neither new.json nor a leftover under another name;
  // only the file written at the start is listed.
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"out.json"});
}

TEST(RecodeEndToEndTest, SwitchLikeOutputNamesAreRecodeMode) {
  ScratchDir dir;
  RunOptions inDir;
  // RunOptions keeps just this pointer. It stays valid because path() returns a reference to the
  // string inside `dir`, which outlives the runs.
  inDir.workingDirectory = dir.path().c_str();
  for (const char* name : {"-S", "-delete", "-Sort", "-D"}) {
    // The third word, exactly as given, is not one of the switches, so it is
    // the output of a recode.
    const ProgramRun run = RunProgram({kProgram, kItems, kExample, name}, inDir);
    EXPECT_EQ(run.status, 1) << name;
    EXPECT_EQ(run.err + run.out, "") << name;
    // The bare name is resolved in the program's working folder, so the file must turn up in
    // `dir`.
    EXPECT_TRUE(FileExists(dir.File(name))) << name;
  }
}

}  // namespace
}  // namespace korva::testing
