// An item's question and universe and a value's note, added as rows of the
// format's tables and nothing else, go through every mode and korva-dict
// diff: first among their object's members, last or absent, in a file in
// the layout and in one out of it, each is kept where it was and nowhere
// else.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "dictionary/json_writer.h"
#include "dictionary/model.h"
#include "tests/run_program.h"
#include "tests/test_support.h"

namespace korva::testing {
namespace {

const std::string kSpecials = KORVA_BINARY;
const std::string kDict = KORVA_DICT_BINARY;

// Runs the program that args[0] names.
ProgramRun Start(const std::vector<std::string>& args) {
  RunOptions options;
  options.binary = args.at(0).c_str();
  return RunProgram(args, options);
}

enum class Where { kFirst, kLast, kAbsent };

// A JSON object's members as text, in order.
using Members = std::vector<std::pair<std::string, std::string>>;

// `text` closed by `bracket`, on a line of its own at `depth` when `laidOut`.
std::string Close(std::string text, int depth, bool laidOut, char bracket) {
  if (laidOut) text.append("\n").append(std::string(2 * depth, ' '));
  text += bracket;
  return text;
}

// The object written as the layout writes it when `laidOut`, else on one
// line without blanks; its members at `depth` + 1.
std::string Object(const Members& members, int depth, bool laidOut) {
  std::string text = "{";
  const std::string indent(laidOut ? 2 * (depth + 1) : 0, ' ');
  for (size_t i = 0; i < members.size(); ++i) {
    if (i > 0) text += ',';
    if (laidOut) text += '\n';
    text.append(indent).append("\"").append(members[i].first).append("\":");
    if (laidOut) text += ' ';
    text += members[i].second;
  }
  return Close(text, depth, laidOut, '}');
}

// `members` with `added` put first, last, or not at all.
Members Place(Members members, const Members& added, Where where) {
  if (where == Where::kFirst) members.insert(members.begin(), added.begin(), added.end());
  if (where == Where::kLast) members.insert(members.end(), added.begin(), added.end());
  return members;
}

std::string List(const std::vector<std::string>& elements, int depth, bool laidOut) {
  if (elements.empty()) return "[]";
  std::string text = "[";
  const std::string indent(laidOut ? 2 * (depth + 1) : 0, ' ');
  for (size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) text += ',';
    if (laidOut) text += '\n';
    text.append(indent).append(elements[i]);
  }
  return Close(text, depth, laidOut, ']');
}

// A dictionary of one item Q whose value set has three values: "Yes" with
// a note, "No" without one, and a MISSING value; the item's question and
// universe and the note stand where `where` says. Laid out, with the
// members last or absent, it is the layout's own text.
std::string Dictionary(Where where, bool laidOut) {
  const auto value = [&](const std::string& label, const std::string& from, bool special, bool note) {
    Members m = {{"label", "\"" + label + "\""}};
    if (special) m.push_back({"keyword", "\"MISSING\""});
    if (special) m.push_back({"special", "\"MISSING\""});
    m.push_back({"pairs", List({Object({{"from", "\"" + from + "\""}}, 12, laidOut)}, 11, laidOut)});
    return Object(note ? Place(m, {{"note", "\"asked twice\""}}, where) : m, 10, laidOut);
  };
  const std::string values = List(
      {value("Yes", "1", false, true), value("No", "2", false, false), value("Don't know", "9", true, false)},
      9, laidOut);
  const std::string vset = Object({{"name", "\"Q_VS1\""}, {"label", "\"\""}, {"values", values}}, 8, laidOut);
  const Members item = {{"name", "\"Q\""},
                        {"label", "\"Smokes\""},
                        {"length", "1"},
                        {"contentType", "\"numeric\""},
                        {"valueSets", List({vset}, 7, laidOut)}};
  const std::string items =
      List({Object(Place(item, {{"question", "\"Do you smoke?\""}, {"universe", "\"Adults\""}}, where), 6,
                   laidOut)},
           5, laidOut);
  const std::string record = Object({{"name", "\"R\""}, {"label", "\"\""}, {"items", items}}, 4, laidOut);
  const std::string head = Object({{"name", "\"\""}, {"label", "\"\""}, {"items", "[]"}}, 3, laidOut);
  const std::string level =
      Object({{"name", "\"L\""}, {"label", "\"\""}, {"head", head}, {"records", List({record}, 3, laidOut)}},
             2, laidOut);
  // The depths above are the layout's when the level is in a list at depth 1.
  std::string text =
      Object({{"version", "1"}, {"name", "\"D\""}, {"label", "\"\""}, {"levels", List({level}, 1, laidOut)}},
             0, laidOut);
  return text + "\n";
}

const CDictItem& OnlyItem(const CDataDict& dict) { return dict.levels.at(0).records.at(0).items.at(0); }

// The notes of the values of the item's value set, by the first code of
// the value ("Yes" is 1, "No" 2): recode clears the labels.
std::map<std::string, std::string> Notes(const CDataDict& dict) {
  std::map<std::string, std::string> notes;
  for (const CDictValue& value : OnlyItem(dict).valueSets.at(0).values) {
    if (!value.pairs.empty()) notes[value.pairs[0].from] = value.note;
  }
  return notes;
}

TEST(NewMembersTest, EveryModeKeepsThemWhereTheyWere) {
  ScratchDir dir;
  WriteFile(dir.File("items.txt"), "Q\n");
  for (const Where where : {Where::kFirst, Where::kLast, Where::kAbsent}) {
    for (const bool laidOut : {true, false}) {
      SCOPED_TRACE(::testing::Message() << "where " << static_cast<int>(where) << " laid out " << laidOut);
      const std::string in = dir.File("in.json");
      const std::string text = Dictionary(where, laidOut);
      WriteFile(in, text);
      const CDataDict model = MustParse(text);
      const bool has = where != Where::kAbsent;
      ASSERT_EQ(OnlyItem(model).question, has ? "Do you smoke?" : "");
      ASSERT_EQ(OnlyItem(model).universe, has ? "Adults" : "");
      const std::map<std::string, std::string> notes = Notes(model);
      ASSERT_EQ(notes.at("1"), has ? "asked twice" : "");
      ASSERT_EQ(notes.at("2"), "");
      // Last or absent, in the layout, the file is the writer's own text.
      if (laidOut && where != Where::kFirst) {
        ASSERT_EQ(SerializeDictionary(model), text);
      }
      // The report does not see them.
      const ProgramRun report = Start({kSpecials, in});
      EXPECT_NE(report.out.find("Q_VS1"), std::string::npos);
      const std::vector<std::vector<std::string>> edits = {
          {kSpecials, in, dir.File("out.json"), "-s"},
          {kSpecials, in, dir.File("out.json"), "-d"},
          {kSpecials, dir.File("items.txt"), in, dir.File("out.json")},
          {kDict, "sort", in, "-o", dir.File("out.json")},
          {kDict, "delete", in, "-o", dir.File("out.json")},
          {kDict, "recode", "--items", dir.File("items.txt"), in, "-o", dir.File("out.json")},
          {kDict, "fmt", in, "-o", dir.File("out.json")},
      };
      for (const std::vector<std::string>& edit : edits) {
        SCOPED_TRACE(edit.at(1) + " " + edit.back());
        const ProgramRun run = Start(edit);
        ASSERT_EQ(run.status == 0 || run.status == 1, true) << run.err;
        const CDataDict out = MustParse(ReadFile(dir.File("out.json")));
        EXPECT_EQ(OnlyItem(out).question, OnlyItem(model).question);
        EXPECT_EQ(OnlyItem(out).universe, OnlyItem(model).universe);
        std::map<std::string, std::string> kept = Notes(out);
        EXPECT_EQ(kept["1"], notes.at("1"));
        ASSERT_EQ(kept.count("1") + kept.count("2"), 2u);
        // The second value never takes the first one's note.
        EXPECT_EQ(kept["2"], "");
        // What an edit writes is the writer's text of what it read.
        EXPECT_EQ(ReadFile(dir.File("out.json")), SerializeDictionary(out));
        // diff sees no change of them.
        const ProgramRun diff = Start({kDict, "diff", in, dir.File("out.json")});
        EXPECT_EQ(diff.out.find("question"), std::string::npos) << diff.out;
        EXPECT_EQ(diff.out.find("universe"), std::string::npos) << diff.out;
        EXPECT_EQ(diff.out.find("note"), std::string::npos) << diff.out;
      }
    }
  }
}

TEST(NewMembersTest, DiffShowsEachOfThemChanged) {
  ScratchDir dir;
  WriteFile(dir.File("with.json"), Dictionary(Where::kLast, true));
  WriteFile(dir.File("without.json"), Dictionary(Where::kAbsent, false));
  const ProgramRun diff = Start({kDict, "diff", dir.File("without.json"), dir.File("with.json")});
  EXPECT_EQ(diff.status, 1) << diff.err;
  EXPECT_NE(diff.out.find("question"), std::string::npos) << diff.out;
  EXPECT_NE(diff.out.find("Do you smoke?"), std::string::npos) << diff.out;
  EXPECT_NE(diff.out.find("universe"), std::string::npos) << diff.out;
  EXPECT_NE(diff.out.find("Adults"), std::string::npos) << diff.out;
  EXPECT_NE(diff.out.find("note"), std::string::npos) << diff.out;
  EXPECT_NE(diff.out.find("asked twice"), std::string::npos) << diff.out;
}

}  // namespace
}  // namespace korva::testing
