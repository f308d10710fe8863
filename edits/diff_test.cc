/*
 * Checks what DiffDictionaries reports between two dictionaries, reading the changes as text lines
 * (FormatChange) or as JSON lines (FormatChangeJson). The table tests build a small dictionary,
 * edit one copy and compare the lines in full, so wording, count and order of the changes are all
 * fixed here. Two tests use random edits instead: one rebuilds the new order of a value set from
 * the changes alone, the other holds the diff against the dictionaries' own equality. The random
 * tests use fixed seeds.
 */
#include "edits/diff.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>

#include "tests/test_support.h"

namespace korva::testing {
namespace {

// Keeps the order in which the diff gives its changes, so a test that compares the result also
// fails when the right lines come in another order.
std::vector<std::string> Lines(const CDataDict& before, const CDataDict& after) {
  std::vector<std::string> lines;
  for (const DictChange& change : DiffDictionaries(before, after)) lines.push_back(FormatChange(change));
  return lines;
}

// Item A with one value set of three values, and item B without value sets.
CDataDict Base() {
  // The tests reach into this by index: items[0] is A, items[1] is B, and value 3 of A's set is
  // the special one. Names and labels not given here, such as "TEST", "LEVEL" and "A label", come
  // from the helpers and are repeated in the expected lines.
  return DictWithItems(
      {Item("A", 1, {VSet("A_VS1", {Value("One", "1"), Value("Two", "2"), Special(MISSING, "DK", "9")})}),
       Item("B", 2, {})});
}

// Returns a reference into `dict`, with no bounds check: A must still be the first item. After a
// swap of A and B it would index B's empty list of value sets.
CDictVSet& ValueSetOfA(CDataDict& dict) { return dict.levels[0].records[0].items[0].valueSets[0]; }

TEST(DictDiffTest, EachKindOfChangeGivesItsLine) {
  const std::string item = "level LEVEL record RECORD item A";
  const std::string vset = item + " value-set A_VS1";
  struct Case {
    const char* name;
    // Changes in place the copy it is given; the loop at the end of the test compares that copy
    // with an untouched Base().
    std::function<void(CDataDict&)> edit;
    // In the order of the diff: in the last case the member of a pair deep inside comes before the
    // member of the dictionary itself.
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"dictionary renamed",
       [](CDataDict& d) { d.name = "OTHER"; },
       {"dictionary: renamed \"TEST\" -> \"OTHER\""}},
      {"item relabelled, resized, retyped",
       [](CDataDict& d) {
         CDictItem& a = d.levels[0].records[0].items[0];
         a.label = "New";
         a.length = 3;
         // Content type 1 is shown as alpha; the item starts as numeric. Three members changed on
         // one item give three lines, not one line for the item.
         a.contentType = 1;
       },
       {item + ": relabelled \"A label\" -> \"New\"", item + ": resized 1 -> 3",
        item + ": content-type numeric -> alpha"}},
      {"columns of a fixed-width record",
       [](CDataDict& d) {
         // Changes of the record's own columns are expected before those of its items.
         CDictRecord& r = d.levels[0].records[0];
         r.typeCode = "P";
         r.typeStart = 3;
         r.items[0].start = 5;
         r.items[1].decimals = 1;
       },
       {"level LEVEL record RECORD: type-code \"\" -> \"P\"", "level LEVEL record RECORD: type-start 0 -> 3",
        item + ": start 0 -> 5", "level LEVEL record RECORD item B: decimals 0 -> 1"}},
      {"item added and removed",
       [](CDataDict& d) { d.levels[0].records[0].items[1] = Item("C", 4, {}); },
       {"level LEVEL record RECORD item B: removed: \"B label\", length 2, numeric, 0 value sets",
        "level LEVEL record RECORD item C: added: \"C label\", length 4, numeric, 0 value sets"}},
      {"items swapped",
       [](CDataDict& d) { std::swap(d.levels[0].records[0].items[0], d.levels[0].records[0].items[1]); },
       {"level LEVEL record RECORD item A: moved from 1 of 2 to 2 of 2"}},
      {"record added",
       [](CDataDict& d) {
         d.levels[0].records.emplace_back();
         // Indexed afresh, since emplace_back may move the records and leave an earlier reference
         // dangling.
         d.levels[0].records[1].name = "EXTRA";
       },
       {"level LEVEL record EXTRA: added: \"\", 0 items"}},
      {"head renamed",
       [](CDataDict& d) { d.levels[0].head.name = "ID"; },
       {"level LEVEL head ID: renamed \"\" -> \"ID\""}},
      {"value set renamed and relabelled",
       [](CDataDict& d) {
         // The set is matched with its old self despite the new name. Both expected lines name it
         // A_VS9 in their path, also the line that reports the rename.
         ValueSetOfA(d).name = "A_VS9";
         ValueSetOfA(d).label = "Nine";
       },
       {item + " value-set A_VS9: renamed \"A_VS1\" -> \"A_VS9\"",
        item + " value-set A_VS9: relabelled \"A_VS1 label\" -> \"Nine\""}},
      {"value relabelled, keyword, kind",
       [](CDataDict& d) {
         // Each of the three lines ends with the value as it stands after all the edits, so the
         // relabelling line already shows NOTAPPL and the new keyword.
         CDictValue& dk = ValueSetOfA(d).values[2];
         dk.label = "Missing";
         dk.keyword = "MISSING";
         dk.specialCode = NOTAPPL;
       },
       {vset +
            " value 3: relabelled \"DK\" -> \"Missing\": \"Missing\" NOTAPPL keyword \"MISSING\" from \"9\"",
        vset + " value 3: keyword \"\" -> \"MISSING\": \"Missing\" NOTAPPL keyword \"MISSING\" from \"9\"",
        vset + " value 3: special MISSING -> NOTAPPL: \"Missing\" NOTAPPL keyword \"MISSING\" from \"9\""}},
      {"value no longer special",
       [](CDataDict& d) {
         ValueSetOfA(d).values[2].isSpecial = false;
         // Two members change here, but they make one line: special MISSING -> none.
         ValueSetOfA(d).values[2].specialCode = 0;
       },
       {vset + " value 3: special MISSING -> none: \"DK\" from \"9\""}},
      {"value whose pairs changed is another value",
       [](CDataDict& d) { ValueSetOfA(d).values[1].pairs[0].to = "5"; },
       {vset + " value 2: removed: \"Two\" from \"2\"",
        vset + " value 2: added: \"Two\" from \"2\" to \"5\""}},
      {"value moved to the end",
       [](CDataDict& d) {
         auto& values = ValueSetOfA(d).values;
         // One, Two, DK becomes Two, DK, One. Two and DK also get new numbers, but they keep their
         // order between them, so only One is reported, from 1 of 3 to 3 of 3.
         std::rotate(values.begin(), values.begin() + 1, values.end());
       },
       {vset + " value 3: moved from 1 of 3 to 3 of 3: \"One\" from \"1\""}},
      {"value added in the middle",
       [](CDataDict& d) {
         auto& values = ValueSetOfA(d).values;
         // The values behind the new one shift from 2 and 3 to 3 and 4 without a line of their
         // own. The empty code is still shown, as from "".
         values.insert(values.begin() + 1, Special(DEFAULT, "Else", ""));
       },
       {vset + " value 2: added: \"Else\" DEFAULT from \"\""}},
      {"unknown members",
       [](CDataDict& d) {
         // Both halves of an unknown member are JSON text: the name carries its quotes, and the
         // value may hold layout. The line break inside this one must not reach the output, which
         // shows [1,2].
         d.unknown = {{"\"x\"", "[1,\n  2]"}};
         ValueSetOfA(d).values[0].pairs[0].unknown = {{"\"p\"", "true"}};
       },
       {vset + " value 1 pair 1 member \"p\": added: true: \"One\" from \"1\"",
        "member \"x\": added: [1,2]"}},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case, so that no edit carries over into the next.
    CDataDict edited = Base();
    c.edit(edited);
    EXPECT_EQ(Lines(Base(), edited), c.expected) << c.name;
  }
}

TEST(DictDiffTest, ReversedEditGivesTheOppositeChanges) {
  CDataDict edited = Base();
  // Two and DK move up from 2 and 3 to 1 and 2. Neither direction may report that as a move.
  ValueSetOfA(edited).values.erase(ValueSetOfA(edited).values.begin());
  // The number of a removed value is its place in the old set; that of an added one, below, is its
  // place in the new set.
  EXPECT_EQ(Lines(Base(), edited),
            std::vector<std::string>{
                "level LEVEL record RECORD item A value-set A_VS1 value 1: removed: \"One\" from \"1\""});
  EXPECT_EQ(Lines(edited, Base()),
            std::vector<std::string>{
                "level LEVEL record RECORD item A value-set A_VS1 value 1: added: \"One\" from \"1\""});
}

TEST(DictDiffTest, UnusualNamesAndTextsStayOnOneQuotedLine) {
  CDataDict edited = Base();
  CDataDict before = Base();
  // Both sides get the name with a blank, so the name itself is no difference and only its quoting
  // in the path is tested.
  before.levels[0].records[0].items[0].name = "A B";
  edited.levels[0].records[0].items[0].name = "A B";
  // Holds a double quote, a line break and a backslash; each must come out escaped for the change
  // to stay on one line.
  edited.levels[0].records[0].items[0].label = "say \"hi\"\n\\";
  EXPECT_EQ(Lines(before, edited),
            std::vector<std::string>{"level LEVEL record RECORD item \"A B\": relabelled "
                                     "\"A label\" -> \"say \\\"hi\\\"\\n\\\\\""});
}

TEST(DictDiffTest, JsonLineForAChangedUnknownMember) {
  CDataDict before = Base();
  CDataDict after = Base();
  before.levels[0].unknown = {{"\"x-note\"", "{\"a\": 1}"}};
  // The value differs in layout too, but only the change of content counts.
  after.levels[0].unknown = {{"\"x-note\"", "{\"a\":\n 2}"}};
  const std::vector<DictChange> changes = DiffDictionaries(before, after);
  // An ASSERT, as changes[0] is read next and must exist.
  ASSERT_EQ(changes.size(), 1u);
  // The JSON form keeps apart the path down to the member and the place inside it ("at"), and
  // gives old and new as JSON values, not as quoted text.
  EXPECT_EQ(FormatChangeJson(changes[0]),
            "{\"path\":[{\"level\":\"LEVEL\"},{\"member\":\"x-note\"}],\"change\":\"changed\","
            "\"at\":\".a\",\"old\":1,\"new\":2}");
  EXPECT_EQ(FormatChange(changes[0]), "level LEVEL member \"x-note\": changed at .a: 1 -> 2");
}

// Every object that carries unknown members: a change of layout inside one
// is no difference, a change of content is one, shown where it is.
TEST(DictDiffTest, UnknownMembersAreComparedAsJsonValuesWhereverTheyStand) {
  struct Place {
    const char* path;  // of the object, down to its member
    // Gives a reference, so that the test assigns into the dictionary itself. The lambdas below
    // spell out their return type because a deduced one would drop the reference and return a
    // copy.
    std::function<UnknownMembers&(CDataDict&)> members;
  };
  const std::string vset = "level LEVEL record RECORD item A value-set A_VS1";
  const Place places[] = {
      {"", [](CDataDict& d) -> UnknownMembers& { return d.unknown; }},
      {"level LEVEL ", [](CDataDict& d) -> UnknownMembers& { return d.levels[0].unknown; }},
      {"level LEVEL head \"\" ", [](CDataDict& d) -> UnknownMembers& { return d.levels[0].head.unknown; }},
      {"level LEVEL record RECORD ",
       [](CDataDict& d) -> UnknownMembers& { return d.levels[0].records[0].unknown; }},
      {"level LEVEL record RECORD item A ",
       [](CDataDict& d) -> UnknownMembers& { return d.levels[0].records[0].items[0].unknown; }},
      {"level LEVEL record RECORD item A value-set A_VS1 ",
       [](CDataDict& d) -> UnknownMembers& { return ValueSetOfA(d).unknown; }},
      {"level LEVEL record RECORD item A value-set A_VS1 value 2 ",
       [](CDataDict& d) -> UnknownMembers& { return ValueSetOfA(d).values[1].unknown; }},
      {"level LEVEL record RECORD item A value-set A_VS1 value 2 pair 1 ",
       [](CDataDict& d) -> UnknownMembers& { return ValueSetOfA(d).values[1].pairs[0].unknown; }},
  };
  // A change in a value, or in a pair of it, ends with that value's description.
  const std::string valueShown = ": \"Two\" from \"2\"";
  for (const Place& place : places) {
    CDataDict before = Base();
    place.members(before) = {{"\"x\"", "{\n \"a\": [1, 2],\n \"b\": \"\\u00e9\"\n}"}};
    CDataDict relaid = Base();
    place.members(relaid) = {{"\"x\"", "{\r\n     \"a\": [1,\r\n 2], \"b\": \"\xC3\xA9\"\r\n}"}};
    EXPECT_EQ(Lines(before, relaid), std::vector<std::string>{}) << place.path;
    // The overload with a callback must also tell, by its result, that nothing differs.
    EXPECT_FALSE(DiffDictionaries(before, relaid, [](const DictChange&) {})) << place.path;

    CDataDict changed = Base();
    place.members(changed) = {{"\"x\"", "{\n \"a\": [1, 3],\n \"b\": \"\\u00e9\"\n}"}};
    // True for the paths of value 2 and of its pair. "value-set" does not match, as a hyphen
    // follows "value" there.
    const bool inValue = std::string(place.path).find("value 2") != std::string::npos;
    // Places inside the JSON count from 0, as in .a[1] for the second element, while values and
    // pairs in the path count from 1.
    EXPECT_EQ(Lines(before, changed),
              std::vector<std::string>{std::string(place.path) + "member \"x\": changed at .a[1]: 2 -> 3" +
                                       (inValue ? valueShown : "")})
        << place.path;
  }
}

// Every change inside an unknown member is a line of its own, its path in
// jq's form.
TEST(DictDiffTest, EveryChangeInsideAnUnknownMemberIsShown) {
  struct Case {
    const char* before;
    const char* after;
    std::vector<std::string> expected;  // after "... item A member "x": "
  };
  // Numbers are shown as written (1.50, not 1.5), and a key that is no plain name is put in
  // brackets. Elements are matched before they are compared: [1, 2, 3] against [1, 3] is one
  // removal, not a change and a removal. When the whole value changes its kind there is no place
  // to name, so the line has no "at".
  const Case cases[] = {
      {R"({"min": 1, "max": 30, "weight": 1.50})",
       R"({"min": 1, "max": 40, "weight": 2.50})",
       {"changed at .max: 30 -> 40", "changed at .weight: 1.50 -> 2.50"}},
      {R"({"min": 1, "max": 30})",
       R"({"min": 1, "max": 40, "weight": 2.50})",
       {"changed at .max: 30 -> 40", "added at .weight: 2.50"}},
      {R"({"a": [1, 2, 3], "b c": {"d": true}})",
       R"({"a": [1, 3], "b c": {"d": false}})",
       {"removed at .a[1]: 2", "changed at .[\"b c\"].d: true -> false"}},
      {R"([{"k": "A"}, {"k": "B"}])", R"([{"k": "B"}, {"k": "A"}])", {"moved at .[1] from 1 of 2 to 2 of 2"}},
      {R"({"a": 1, "b": 2})", R"({"b": 2, "a": 1})", {"moved at .a from 1 of 2 to 2 of 2"}},
      {"[1]", "{}", {"changed [1] -> {}"}},
  };
  const std::string member = "level LEVEL record RECORD item A member \"x\": ";
  for (const Case& c : cases) {
    CDataDict before = Base();
    CDataDict after = Base();
    before.levels[0].records[0].items[0].unknown = {{"\"x\"", c.before}};
    after.levels[0].records[0].items[0].unknown = {{"\"x\"", c.after}};
    std::vector<std::string> expected;
    for (const std::string& line : c.expected) expected.push_back(member + line);
    EXPECT_EQ(Lines(before, after), expected) << c.before;
  }
}

TEST(DictDiffTest, JsonLinesForChangesInsideAnUnknownMember) {
  CDataDict before = Base();
  CDataDict after = Base();
  before.unknown = {{"\"x\"", R"({"a": 1, "b": [1, 2], "c": 3})"}};
  // a and c keep their order, so b is the one that moved, from place 2 of 3 to 4 of 4. It also
  // lost its second element, which gives a further line at .b[1].
  after.unknown = {{"\"x\"", R"({"a": 1, "c": 3, "d": null, "b": [1]})"}};
  std::vector<std::string> lines;
  for (const DictChange& change : DiffDictionaries(before, after)) lines.push_back(FormatChangeJson(change));
  // The parentheses around the vector keep the commas in its braces from splitting it into several
  // macro arguments.
  EXPECT_EQ(
      lines,
      (std::vector<std::string>{
          R"({"path":[{"member":"x"}],"change":"added","at":".d","new":null})",
          R"({"path":[{"member":"x"}],"change":"moved","at":".b","old":2,"new":4,"old-count":3,"new-count":4})",
          R"({"path":[{"member":"x"}],"change":"removed","at":".b[1]","old":2})",
      }));
}

// Every object out of the run that kept its order is shown moved, also one
// that kept its number, so that the new order can be read from the lines.
TEST(DictDiffTest, EveryMoveIsShown) {
  const std::string vset = "level LEVEL record RECORD item A value-set A_VS1 ";
  CDataDict reversed = Base();
  auto& values = ValueSetOfA(reversed).values;
  // One, Two, DK becomes DK, Two, One. DK alone is taken as the run that kept its order, so Two is
  // shown moved although it goes from 2 to 2.
  std::reverse(values.begin(), values.end());
  EXPECT_EQ(Lines(Base(), reversed),
            (std::vector<std::string>{vset + "value 2: moved from 2 of 3 to 2 of 3: \"Two\" from \"2\"",
                                      vset + "value 3: moved from 1 of 3 to 3 of 3: \"One\" from \"1\""}));
  // A B C D against A D C.
  const auto letters = [](const std::string& list) {
    std::vector<CDictValue> values;
    for (const char c : list) values.push_back(Value(std::string(1, c), std::string(1, c)));
    return DictWithItems({Item("A", 1, {VSet("A_VS1", values)})});
  };
  // A and D are the run that kept its order. D goes from 4 to 2 without a line, since the removal
  // of B and the move of C account for it.
  EXPECT_EQ(Lines(letters("ABCD"), letters("ADC")),
            (std::vector<std::string>{vset + "value 2: removed: \"B\" from \"B\"",
                                      vset + "value 3: moved from 3 of 4 to 3 of 3: \"C\" from \"C\""}));
}

// From the old value set and the changes alone, the new order of its values
// can be made again: added and moved values stand where their lines say,
// the others keep their order.
TEST(DictDiffTest, TheNewOrderOfValuesCanBeReadFromTheChanges) {
  std::mt19937 random(29);
  // Gives 0 to count - 1. The count must not be 0, which would divide by zero; the callers check
  // for empty lists first.
  const auto pick = [&random](size_t count) { return static_cast<size_t>(random() % count); };
  const auto dict = [](const std::string& list) {
    std::vector<CDictValue> values;
    for (const char c : list) values.push_back(Value(std::string(1, c), std::string(1, c)));
    return DictWithItems({Item("A", 1, {VSet("A_VS1", values)})});
  };
  for (int round = 0; round < 2000; ++round) {
    std::string before = "ABCDEFGH";
    std::shuffle(before.begin(), before.end(), random);
    // Keeps 0 to 8 of the letters, so an empty old set is tried as well.
    before.resize(pick(before.size() + 1));
    std::string after = before;
    for (size_t edits = pick(4); edits > 0; --edits) {
      // An empty list can only be inserted into; the other two edits need an element to pick.
      switch (after.empty() ? 0 : pick(3)) {
        // New letters are lower case, apart from the upper-case ones of the start, and drawn from
        // only three, so the same value can stand in the list twice.
        case 0: after.insert(pick(after.size() + 1), 1, static_cast<char>('a' + pick(3))); break;
        case 1: after.erase(pick(after.size()), 1); break;
        default: std::swap(after[pick(after.size())], after[pick(after.size())]);
      }
    }
    // Letters by their new place, from added and moved values; `gone` marks the old places that
    // removed and moved values left.
    std::map<size_t, char> placed;
    std::vector<bool> gone(before.size(), false);
    for (const DictChange& change : DiffDictionaries(dict(before), dict(after))) {
      ASSERT_EQ(change.path.back().kind, "value");
      // Numbers in a path count from 1. For a removed value this is the old place, for an added
      // one the new place.
      const size_t position = std::stoul(change.path.back().name) - 1;
      if (change.what == "removed") {
        gone.at(position) = true;
      } else if (change.what == "added") {
        placed[position] = change.value->label[0];
      } else {
        ASSERT_EQ(change.what, "moved");
        // A move counts twice: the value leaves its old place and is set at its new one.
        gone.at(std::stoul(change.before) - 1) = true;
        placed[std::stoul(change.after) - 1] = change.value->label[0];
      }
    }
    std::string rebuilt;
    size_t next = 0;
    // Fills each new place with the value the changes put there, or else with the next old value
    // that is not gone. With ABCD and ADC, B and C are gone and C is placed third: A is taken, B
    // and C are skipped for D, then C is set.
    for (size_t k = 0; k < after.size(); ++k) {
      if (const auto found = placed.find(k); found != placed.end()) {
        rebuilt += found->second;
        continue;
      }
      while (next < before.size() && gone[next]) ++next;
      // Running out of old values means the changes left some new place unexplained.
      ASSERT_LT(next, before.size()) << before << " -> " << after;
      rebuilt += before[next++];
    }
    EXPECT_EQ(rebuilt, after) << before << " -> " << after;
  }
}

// Whatever the edit, the diff is empty exactly when the dictionaries are
// equal, and every change is one line.
TEST(DictDiffTest, EmptyExactlyWhenEqualUnderRandomEdits) {
  const CDataDict example = MustParse(ReadFile(SourcePath("examples/census.json")));
  std::mt19937 random(13);
  const auto pick = [&random](size_t count) { return static_cast<size_t>(random() % count); };
  for (int round = 0; round < 500; ++round) {
    CDataDict edited = example;
    // 0 to 2 edits, so some rounds compare the dictionary with an unchanged copy.
    const int edits = static_cast<int>(pick(3));
    for (int e = 0; e < edits; ++e) {
      // Needs at least one level in the example; empty records, items and value lists are skipped
      // further down.
      CDictLevel& level = edited.levels[pick(edited.levels.size())];
      if (level.records.empty()) continue;
      CDictRecord& record = level.records[pick(level.records.size())];
      if (record.items.empty()) continue;
      CDictItem& item = record.items[pick(record.items.size())];
      // Numbers 3 to 7 all fall to the default, so most draws go to the values.
      switch (pick(8)) {
        case 0: std::swap(record.items.front(), record.items.back()); break;
        case 1: item.length += 1; break;
        case 2: item.unknown.push_back({"\"k\"", "1"}); break;
        default: {
          if (item.valueSets.empty()) break;
          auto& values = item.valueSets[pick(item.valueSets.size())].values;
          if (values.empty()) break;
          CDictValue& value = values[pick(values.size())];
          switch (pick(6)) {
            case 0: std::swap(values.front(), values.back()); break;
            case 1: values.erase(values.begin() + static_cast<long>(pick(values.size()))); break;
            // Makes a second, equal value in the set, which the diff must still tell from the set
            // without it.
            case 2: values.push_back(values.front()); break;
            // Leaves specialCode as it was, so the two members may disagree; equality and diff
            // must still agree.
            case 3: value.isSpecial = !value.isSpecial; break;
            case 4: value.pairs.push_back({"7", "", {}}); break;
            default: value.label += "x";
          }
        }
      }
    }
    const std::vector<DictChange> changes = DiffDictionaries(example, edited);
    // Compared with == and not with the number of edits, because an edit can be skipped, change
    // nothing (a swap of one element with itself) or undo the one before.
    EXPECT_EQ(changes.empty(), example == edited) << "round " << round;
    EXPECT_EQ(DiffDictionaries(edited, example).empty(), example == edited) << "round " << round;
    for (const DictChange& change : changes) {
      EXPECT_EQ(FormatChange(change).find('\n'), std::string::npos);
      EXPECT_EQ(FormatChangeJson(change).find('\n'), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace korva::testing
