// korva-dict's dry run streams the file and lists each change as the edit
// makes it: it must list what the diff of the whole dictionary and its
// edited copy lists, change for change, in the same order.
#include "edits/file_edits.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "dictionary/dictionary_file.h"
#include "edits/special_values.h"
#include "tests/test_support.h"

namespace korva {
namespace {

using testing::ReadFile;
using testing::ScratchDir;
using testing::SourcePath;
using testing::WriteFile;

// A level without a head, whose first record must not be named as one;
// names given twice; value sets needing sorting in the head and in records;
// members out of the layout's order; a second level with a head.
constexpr const char* kShapes = R"({"levels": [
 {"name": "L1", "records": [
   {"name": "R1", "items": [
     {"name": "A", "length": 1, "valueSets": [
       {"name": "V", "values": [
         {"label": "m", "special": "MISSING", "pairs": [{"from": "9"}]},
         {"label": "one", "pairs": [{"from": "1"}]}]},
       {"name": "V", "values": [
         {"label": "n", "special": "NOTAPPL", "pairs": [{"from": " "}]},
         {"label": "d", "special": "DEFAULT", "pairs": [{"from": "8"}]}]}]},
     {"name": "A", "length": 2, "valueSets": [
       {"values": [{"label": "two", "pairs": [{"from": "2"}]},
                   {"label": "m", "special": "MISSING", "pairs": [{"from": "99"}]}], "name": "W"}]}]},
   {"items": [{"name": "B", "length": 1, "valueSets": [
       {"name": "V", "values": [{"label": "x", "special": "MISSING", "pairs": [{"from": "9"}]},
                                {"label": "y", "pairs": [{"from": "1"}]}]}]}], "name": "R 2"}]},
 {"records": [], "head": {"items": [{"name": "C", "length": 1, "valueSets": [
     {"name": "V", "values": [{"label": "x", "special": "MISSING", "pairs": [{"from": "7"}]},
                              {"label": "y", "pairs": [{"from": "1"}]}]}]}], "name": "H"}, "name": "L2"}
]})";

// Builds the expected list for the preview tests: loads the file whole, edits a copy in memory and
// diffs the two. It uses EXPECT because gtest's ASSERT macros need a function returning void, so a
// failed load is recorded and the diff still runs.
std::vector<DictChange> InMemory(const FileEdit& edit, const std::string& path) {
  CDataDict before;
  EXPECT_TRUE(LoadDictionary(path, before).ok());
  // The edits below work in place, so the copy must be taken first; otherwise there is no
  // untouched side left to diff against.
  CDataDict after = before;
  switch (edit.mode) {
    case Mode::kSort: SortSpecialValues(after); break;
    case Mode::kDelete: DeleteSpecialValues(after); break;
    // Kinds other than sort and delete land here; the tests pass only kRecode, the one mode for
    // which `listed` matters.
    default: PrepareListedItems(after, edit.listed); break;
  }
  return DiffDictionaries(before, after);
}

// Runs three modes over four files. Whole vectors are compared, so a missing, extra or reordered
// change fails as surely as a wrong one.
TEST(PreviewEditTest, ListsWhatTheDiffOfTheWholeDictionaryAndItsEditListsInItsOrder) {
  ScratchDir dir;
  const std::string shapes = dir.File("shapes.json");
  WriteFile(shapes, kShapes);
  const std::string files[] = {SourcePath("examples/census.json"),
                               SourcePath("tests/korva_dict/odd-order.json"),
                               SourcePath("tests/korva_dict/tricky-labels.json"), shapes};
  for (const std::string& path : files) {
    for (const Mode mode : {Mode::kSort, Mode::kDelete, Mode::kRecode}) {
      FileEdit edit;
      edit.mode = mode;
      // A and C occur in kShapes, A twice in record R1, while B is left out, so recode meets both
      // listed and unlisted items there.
      edit.listed = {"A", "C", "Q1", "P03_MARITAL", "H01_TENURE", "PROVINCE"};
      std::vector<std::string> seen;
      // A string_view owns no text, so each name is copied into a string. `seen` is declared
      // inside the loop and starts empty for each mode.
      edit.seeItem = [&seen](std::string_view name) { seen.emplace_back(name); };
      std::vector<DictChange> changes;
      ASSERT_TRUE(PreviewEdit(edit, path, changes).ok()) << path;
      // InMemory never calls seeItem, so whatever `seen` holds came from the preview alone.
      const std::vector<DictChange> expected = InMemory(edit, path);
      // Two empty lists would compare equal and prove nothing, so each file must give at least one
      // change in each mode.
      EXPECT_FALSE(expected.empty()) << path;
      EXPECT_EQ(changes, expected) << path << " mode " << static_cast<int>(mode);
      if (mode == Mode::kRecode) {
        EXPECT_FALSE(seen.empty()) << path;
      }
    }
  }
  // The level without a head names its records as records.
  FileEdit sort;
  std::vector<DictChange> changes;
  ASSERT_TRUE(PreviewEdit(sort, shapes, changes).ok());
  // front() and back() are undefined on an empty vector, hence an ASSERT that ends the test here.
  ASSERT_FALSE(changes.empty());
  // The 41 characters stop inside the word after "value-set V ", so this checks where the change
  // is and not what it says.
  EXPECT_EQ(FormatChange(changes.front()).substr(0, 41), "level L1 record R1 item A value-set V val");
  // In kShapes the names H and L2 are written after the items they hold, yet a change inside those
  // items must already carry both.
  EXPECT_NE(FormatChange(changes.back()).find("level L2 head H item C"), std::string::npos);
}

TEST(PreviewEditTest, AFileRefusedPartWayIsAnErrorOfTheInput) {
  ScratchDir dir;
  const std::string path = dir.File("cut.json");
  const std::string text = kShapes;
  // Dropping four characters removes the brace closing level L2, the line break, and the final
  // bracket and brace. Every value set is still complete, so the fault comes only after all of
  // them.
  WriteFile(path, text.substr(0, text.size() - 4));
  std::vector<DictChange> changes;
  const Error error = PreviewEdit(FileEdit(), path, changes);
  EXPECT_EQ(error.kind, ErrorKind::kRefused);
  EXPECT_EQ(PreviewEdit(FileEdit(), dir.File("absent.json"), changes).kind, ErrorKind::kNotFound);
}

// Writes `dict` edited by `edit` to `path`.
void SaveEdited(const std::string& from, const std::string& path,
                const std::function<void(CDataDict&)>& edit) {
  CDataDict dict;
  // A failed ASSERT leaves only this helper; the calling test carries on and meets the absent file
  // later.
  ASSERT_TRUE(LoadDictionary(from, dict).ok()) << from;
  edit(dict);
  ASSERT_TRUE(SaveDictionary(dict, path).ok()) << path;
}

TEST(DiffDictionaryFilesTest, GivesWhatTheDiffOfTheLoadedFilesGivesReadingSideBySideWhereOnlyValuesDiffer) {
  ScratchDir dir;
  const std::string census = SourcePath("examples/census.json");
  const std::string shapes = dir.File("shapes.json");
  WriteFile(shapes, kShapes);
  const std::string oneLine = dir.File("one-line.json");
  std::string text = ReadFile(census);
  for (char& c : text) {
    // JSON allows no raw line break inside a string, so this alters only the spacing between
    // tokens. The pair with census must still count as streamed, although the bytes differ.
    if (c == '\n') c = ' ';
  }
  WriteFile(oneLine, text);
  const auto edited = [&](const std::string& from, const std::string& name,
                          const std::function<void(CDataDict&)>& edit) {
    const std::string path = dir.File(name);
    SaveEdited(from, path, edit);
    return path;
  };
  const std::string sorted = edited(census, "sorted.json", SortSpecialValues);
  const std::string shapesSorted = edited(shapes, "shapes-sorted.json", SortSpecialValues);
  const std::string recoded =
      edited(census, "recoded.json", [](CDataDict& dict) { PrepareListedItems(dict, {"P03_MARITAL"}); });
  const std::string relabelled = edited(census, "relabelled.json", [](CDataDict& dict) {
    SortSpecialValues(dict);
    // A value set's label lies outside its values, so this one change is enough to rule out
    // side-by-side reading.
    dict.levels.at(0).records.at(0).items.at(0).valueSets.at(0).label = "another";
  });
  const std::string valueAdded = edited(census, "value-added.json", [](CDataDict& dict) {
    std::vector<CDictValue>& values = dict.levels.at(1).records.at(0).items.at(0).valueSets.at(0).values;
    // Puts a copy of the last value first, giving a longer set with a duplicate. Only values
    // differ, so streaming is still expected. vector::insert copes with an argument that refers to
    // its own element.
    values.insert(values.begin(), values.back());
  });
  struct Case {
    std::string before, after;
    bool streamed;
  };
  // The flag is true where the two files differ at most in values or spacing, and false where
  // something else differs too. Census against itself covers the case of no change.
  const Case cases[] = {
      {census, sorted, true},     {sorted, census, true},       {census, census, true},
      {census, oneLine, true},    {shapes, shapesSorted, true}, {census, valueAdded, true},
      {census, recoded, false},   {census, relabelled, false},  {census, shapes, false},
      {valueAdded, sorted, true},
  };
  for (const Case& c : cases) {
    CDataDict before, after;
    ASSERT_TRUE(LoadDictionary(c.before, before).ok());
    ASSERT_TRUE(LoadDictionary(c.after, after).ok());
    const std::vector<DictChange> expected = DiffDictionaries(before, after);
    std::vector<DictChange> changes;
    const FileDiff found = DiffDictionaryFiles(
        c.before, c.after, [&changes](const DictChange& change) { changes.push_back(change); });
    EXPECT_TRUE(found.errors[0].ok() && found.errors[1].ok()) << c.before << " " << c.after;
    EXPECT_EQ(changes, expected) << c.before << " " << c.after;
    EXPECT_EQ(found.any, !expected.empty()) << c.before << " " << c.after;
    // Both routes must give the same changes, so the lists cannot tell which was taken; only this
    // flag shows it.
    EXPECT_EQ(found.streamed, c.streamed) << c.before << " " << c.after;
  }
}

TEST(DiffDictionaryFilesTest, AFileThatCannotBeLoadedReportsNothing) {
  ScratchDir dir;
  const std::string census = SourcePath("examples/census.json");
  const std::string cut = dir.File("cut.json");
  const std::string text = ReadFile(census);
  WriteFile(cut, text.substr(0, text.size() - 3));
  // Tries the cut file on each side: with the good file first, its changes must still be held back
  // until the other has been accepted.
  for (const auto& [before, after] : {std::pair{census, cut}, std::pair{cut, census}}) {
    int reported = 0;
    const FileDiff found = DiffDictionaryFiles(before, after, [&reported](const DictChange&) { ++reported; });
    EXPECT_EQ(reported, 0);
    // Index 0 is the old file. For {census, cut}, `before` is not the cut file, so errors[1] must
    // be kRefused and errors[0] clean; the swapped pair reverses this.
    EXPECT_EQ(found.errors[before == cut ? 0 : 1].kind, ErrorKind::kRefused);
    EXPECT_TRUE(found.errors[before == cut ? 1 : 0].ok());
  }
}

}  // namespace
}  // namespace korva
