// The differences between two dictionaries as the model sees them, for
// reviewing what an edit did: one change per difference, in the order of the
// dictionary walk, each naming the object it concerns from its level down.
//
// How objects are paired between the old and the new dictionary:
// - levels by name, records of a level by name (the head records with each
//   other), items of a record by name; a name given twice pairs its first
//   occurrences, then its second, and so on;
// - value sets of an item by name, and those left over on both sides in
//   order, as renamed;
// - values of a value set first when they are equal in everything, then,
//   among those left, when their pairs (from and to) are the same, so that a
//   value whose label, keyword or kind changed is one value that changed and
//   not one removed and one added;
// - unknown members of an object by key; their values are compared as JSON
//   values (json_compare.h), so a change of layout alone is none.
// Of the paired objects of one list, the longest run that kept its order
// stays in place and every other one is reported as moved, also one that
// kept its number: the objects not reported keep their order, and the moved
// and added ones stand at the positions given, so the new order can be read
// from the changes. What is not paired was removed or added. Inside an
// unknown member's value every difference is reported, one change each
// (json_compare.h).
//
// The result is empty exactly when the two dictionaries are equal, their
// unknown members compared as JSON values.
#ifndef KORVA_EDITS_DIFF_H_
#define KORVA_EDITS_DIFF_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "dictionary/model.h"

namespace korva {

// One step of the way from the dictionary down to an object: its kind
// ("level", "head", "record", "item", "value-set", "value", "pair",
// "member") and its name, or for values and pairs their 1-based position.
struct DiffStep {
  std::string kind;
  std::string name;
  bool operator==(const DiffStep&) const = default;
};

struct DictChange {
  // Down to the object concerned; empty for the dictionary itself. A value's
  // position is its place in the new value set, in the old one when it was
  // removed.
  std::vector<DiffStep> path;
  // added, removed, moved, renamed, relabelled, resized, content-type,
  // keyword, special, changed (an unknown member's value).
  std::string what;
  // The value before and after: texts as they are, numbers and words in
  // decimal or by name, unknown members as their JSON text compacted. Empty
  // when the change has none (added, removed). For a change inside an
  // unknown member's value, the value found at `at` (for moved, its
  // positions).
  std::string before;
  std::string after;
  // For a change inside an unknown member's value: the path down to it in
  // jq's form (.a[2], .["b c"]); empty when it is the whole value.
  std::string at;
  enum class Form { kNone, kText, kWord, kNumber, kJson } form = Form::kNone;
  // For moved: the lengths of the old and the new list. Positions count in
  // their own list, so an object can move and keep its number when objects
  // before it went.
  int64_t beforeCount = 0;
  int64_t afterCount = 0;
  // For added and removed objects other than values: what the object held.
  std::string summary;
  // For changes of a value: the value concerned, as it is after the change
  // (before it, when it was removed), without its unknown members.
  std::optional<CDictValue> value;
  bool operator==(const DictChange&) const = default;
};

// Reports each change as it is found, so that many changes inside one large
// member need no more memory than one; returns whether there were any.
bool DiffDictionaries(const CDataDict& before, const CDataDict& after,
                      const std::function<void(const DictChange&)>& report);

// Every change, in a list.
std::vector<DictChange> DiffDictionaries(const CDataDict& before, const CDataDict& after);

// The changes inside one item, or one value set, whose path (its level, its
// record, the item, for a value set the value set, named as after the
// change) is `path`: those DiffDictionaries reports, in its order, for two
// dictionaries that differ in that object alone. An edit that works an item
// or a value set at a time, renaming no item, lists what it changes with
// these as it goes, holding one object and not the file.
bool DiffItems(const std::vector<DiffStep>& path, const CDictItem& before, const CDictItem& after,
               const std::function<void(const DictChange&)>& report);
bool DiffValueSets(const std::vector<DiffStep>& path, const CDictVSet& before, const CDictVSet& after,
                   const std::function<void(const DictChange&)>& report);

// One line without its newline, e.g.
//   level PERSON record DEMOGRAPHY item AGE value-set AGE_VS1 value 4: removed: "Don't know" MISSING from
//   "999"
std::string FormatChange(const DictChange& change);

// One JSON object on one line.
std::string FormatChangeJson(const DictChange& change);

// A text as it is written in a change line: in double quotes, with `"`, `\`
// and control characters escaped as in JSON.
std::string QuoteText(const std::string& text);

}  // namespace korva

#endif  // KORVA_EDITS_DIFF_H_
