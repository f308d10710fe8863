/*
 * Walks two dictionary models side by side from the top down and hands each difference to a
 * callback as one change, then can turn a change into a text line or a JSON line. Each list goes
 * through the same steps in the same order: build keys, pair the objects, mark the moved ones,
 * visit the pairing, and compare paired objects one level deeper. The walk shares a current path
 * and, inside a value, a current value; these are set before an object is compared, undone after
 * it, and copied into a change when it is reported. The public functions return early when the
 * inputs are equal, and otherwise wrap the callback to learn whether the walk reported anything.
 */
#include "edits/diff.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include "edits/json_compare.h"
#include "edits/pairing.h"

namespace korva {
namespace {

// Visits a pairing in the order of the new list (VisitOrder).
template <class Removed, class Added, class Paired>
void VisitPairing(const Pairing& pairing, Removed&& removed, Added&& added, Paired&& paired) {
  // Positions are 0-based indexes: a removed object has one in the old list, an added one in the
  // new list, a paired one in both.
  for (const PairingStep& step : VisitOrder(pairing)) {
    switch (step.kind) {
      case PairingStep::Kind::kRemoved: removed(step.oldPos); break;
      case PairingStep::Kind::kAdded: added(step.newPos); break;
      case PairingStep::Kind::kPaired: paired(step.oldPos, step.newPos, step.moved); break;
    }
  }
}

// Makes one key per element in list order, so key k stands for element k and the positions in a
// pairing can index the list directly.
template <class T, class KeyOf>
std::vector<std::string> Keys(const std::vector<T>& list, KeyOf&& keyOf) {
  std::vector<std::string> keys;
  keys.reserve(list.size());
  for (const T& element : list) keys.push_back(keyOf(element));
  return keys;
}

// The length in front keeps neighbouring fields from running together: "ab" then "c" gives
// 2:ab1:c, while "a" then "bc" gives 1:a2:bc. Without it both would give abc and two different
// objects would be paired as equal.
void AppendField(std::string& key, std::string_view field) {
  key += std::to_string(field.size());
  key += ':';
  key += field;
}

// Key for the second pass in Values. Label, keyword, special code and unknown members are left
// out, so a value that changed only in those keeps its key. A single pair from "1" with an empty
// end gives 1:10:, and a value without pairs gives the empty key.
std::string PairsKey(const CDictValue& value) {
  std::string key;
  for (const CDictVPair& pair : value.pairs) {
    AppendField(key, pair.from);
    AppendField(key, pair.to);
  }
  return key;
}

// The count comes first so that the fields after a list cannot be taken for more of its members.
// Keys and values go in compacted, so layout does not matter, but the order of the members does.
void AppendMembers(std::string& key, const UnknownMembers& members) {
  key += std::to_string(members.size());
  key += '|';
  for (const UnknownMember& member : members) {
    AppendField(key, CompactJson(member.key));
    AppendField(key, CompactJson(member.value));
  }
}

// Key for the first pass in Values: it holds all that Value compares, including the code of a
// value that is not special, so values that share it have nothing left to report except perhaps
// nothing but layout.
std::string WholeValueKey(const CDictValue& value) {
  std::string key;
  AppendField(key, value.label);
  AppendField(key, value.keyword);
  key += value.isSpecial ? 's' : 'o';
  AppendField(key, std::to_string(value.specialCode));
  key += std::to_string(value.pairs.size());
  key += '|';
  for (const CDictVPair& pair : value.pairs) {
    AppendField(key, pair.from);
    AppendField(key, pair.to);
    AppendMembers(key, pair.unknown);
  }
  AppendMembers(key, value.unknown);
  return key;
}

std::string Plural(size_t count, const char* noun) {
  return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

// A code left on a value that is not special stays visible, as in "none (code 5)". Value compares
// these words, so a change of that code alone still gives two different words and is reported.
std::string SpecialWord(const CDictValue& value) {
  if (!value.isSpecial)
    return value.specialCode == 0 ? "none" : "none (code " + std::to_string(value.specialCode) + ")";
  switch (value.specialCode) {
    case MISSING: return "MISSING";
    case NOTAPPL: return "NOTAPPL";
    case DEFAULT: return "DEFAULT";
    default: return "code " + std::to_string(value.specialCode);
  }
}

// Codes other than 0 and 1 keep their number in the text, because Item compares the words and not
// the codes: 2 against 3 must give different words to be reported.
std::string ContentTypeWord(int32_t contentType) {
  if (contentType == 0) return "numeric";
  if (contentType == 1) return "alpha";
  return "alpha (code " + std::to_string(contentType) + ")";
}

// An empty end of a pair is left out, so the pairs "1" to "5" and "9" with no end read: from "1"
// to "5", from "9".
std::string DescribeValue(const CDictValue& value) {
  std::string text = QuoteText(value.label);
  if (value.isSpecial) text += " " + SpecialWord(value);
  if (!value.keyword.empty()) text += " keyword " + QuoteText(value.keyword);
  if (value.pairs.empty()) return text + " no pairs";
  for (size_t k = 0; k < value.pairs.size(); ++k) {
    text += k == 0 ? " from " : ", from ";
    text += QuoteText(value.pairs[k].from);
    if (!value.pairs[k].to.empty()) text += " to " + QuoteText(value.pairs[k].to);
  }
  return text;
}

// A value as a change shows it: without its unknown members, which the
// lines do not show and which may be large.
CDictValue AsShown(const CDictValue& value) {
  CDictValue shown;
  shown.label = value.label;
  shown.keyword = value.keyword;
  shown.isSpecial = value.isSpecial;
  shown.specialCode = value.specialCode;
  shown.pairs.reserve(value.pairs.size());
  for (const CDictVPair& pair : value.pairs) shown.pairs.push_back({pair.from, pair.to, {}});
  return shown;
}

// Holds the state of one walk. A method that compares two objects expects path_ to lead to them
// already, and leaves it as it found it.
class Differ {
 public:
  // Only a reference to the function is kept, so it must outlive the Differ. The public functions
  // hold theirs in a named local for the whole walk.
  explicit Differ(const std::function<void(const DictChange&)>& report) : report_(report) {}

  void Dictionary(const CDataDict& a, const CDataDict& b) {
    Text("renamed", a.name, b.name);
    Text("relabelled", a.label, b.label);
    Pairing pairing(a.levels.size(), b.levels.size());
    // Only names pair levels, with no second pass as for value sets, so a level under a new name
    // is reported as one removed and one added.
    PairByKey(Names(a.levels), Names(b.levels), pairing);
    Named(
        "level", a.levels, b.levels, pairing, [](const CDictLevel& level) { return LevelSummary(level); },
        [this](const CDictLevel& x, const CDictLevel& y) { Level(x, y); });
    Members(a.unknown, b.unknown);
  }

  // One item, or one value set, at `path` (down to the object itself), as
  // Dictionary reports it when that is all that differs.
  void ItemAt(std::vector<DiffStep> path, const CDictItem& a, const CDictItem& b) {
    path_ = std::move(path);
    Item(a, b);
  }
  void ValueSetAt(std::vector<DiffStep> path, const CDictVSet& a, const CDictVSet& b) {
    path_ = std::move(path);
    ValueSet(a, b);
  }

 private:
  const std::function<void(const DictChange&)>& report_;
  // Each step pushed is popped in the same method or callback, so that the next sibling starts
  // from the path of their parent.
  std::vector<DiffStep> path_;
  std::optional<CDictValue> value_;  // the value whose changes are being reported

  template <class T>
  static std::vector<std::string> Names(const std::vector<T>& list) {
    return Keys(list, [](const T& element) { return element.name; });
  }

  static std::string LevelSummary(const CDictLevel& level) {
    return QuoteText(level.label) + ", " + Plural(level.records.size(), "record");
  }
  static std::string RecordSummary(const CDictRecord& record) {
    return QuoteText(record.label) + ", " + Plural(record.items.size(), "item");
  }
  // For example: "Age", length 3, numeric, 1 value set.
  static std::string ItemSummary(const CDictItem& item) {
    return QuoteText(item.label) + ", length " + std::to_string(item.length) + ", " +
           ContentTypeWord(item.contentType) + ", " + Plural(item.valueSets.size(), "value set");
  }
  static std::string ValueSetSummary(const CDictVSet& vset) {
    return QuoteText(vset.label) + ", " + Plural(vset.values.size(), "value");
  }

  static DictChange Change(std::string what, DictChange::Form form, std::string before, std::string after) {
    DictChange change;
    change.what = std::move(what);
    change.form = form;
    change.before = std::move(before);
    change.after = std::move(after);
    return change;
  }
  // Stamps the change with the place the walk has reached. This is how a change found deep inside
  // a value, even in the unknown members of one of its pairs, still carries the whole value. The
  // change lives only for the call, so a receiver that wants to keep it must copy it.
  void Report(DictChange&& change) {
    change.path = path_;
    change.value = value_;
    report_(change);
  }
  void Emit(std::string what, DictChange::Form form, std::string before, std::string after) {
    Report(Change(std::move(what), form, std::move(before), std::move(after)));
  }

  // Text, Number and Word differ in the form they set, which later decides the quoting: texts are
  // quoted in both outputs, numbers in neither, words only in JSON.
  void Text(const char* what, const std::string& a, const std::string& b) {
    if (a != b) Emit(what, DictChange::Form::kText, a, b);
  }
  void Number(const char* what, int64_t a, int64_t b) {
    if (a != b) Emit(what, DictChange::Form::kNumber, std::to_string(a), std::to_string(b));
  }
  void Word(const char* what, const std::string& a, const std::string& b) {
    if (a != b) Emit(what, DictChange::Form::kWord, a, b);
  }
  // Every object out of the run that kept its order is shown moved, also one
  // that kept its number: without it the new order could not be read.
  void Moved(int oldPos, size_t oldCount, int newPos, size_t newCount) {
    // Takes 0-based positions and reports 1-based ones: index 0 in a list of 3 and index 2 in a
    // list of 4 become 1 of 3 and 3 of 4.
    DictChange change =
        Change("moved", DictChange::Form::kNumber, std::to_string(oldPos + 1), std::to_string(newPos + 1));
    change.beforeCount = static_cast<int64_t>(oldCount);
    change.afterCount = static_cast<int64_t>(newCount);
    Report(std::move(change));
  }

  // Reports the objects of a paired list of named objects of one kind.
  template <class T, class Summary, class Compare>
  void Named(const char* kind, const std::vector<T>& a, const std::vector<T>& b, Pairing& pairing,
             Summary&& summary, Compare&& compare) {
    // Comes after all pairing passes, since the longest run that kept its order can be chosen only
    // once the pairs are final, and before the visit, which hands the moved flag on.
    MarkMoved(pairing);
    const auto enter = [&](const std::string& name) { path_.push_back({kind, name}); };
    VisitPairing(
        pairing,
        [&](int i) {
          enter(a[i].name);
          DictChange change = Change("removed", DictChange::Form::kNone, "", "");
          change.summary = summary(a[i]);
          Report(std::move(change));
          path_.pop_back();
        },
        [&](int j) {
          enter(b[j].name);
          DictChange change = Change("added", DictChange::Form::kNone, "", "");
          change.summary = summary(b[j]);
          Report(std::move(change));
          path_.pop_back();
        },
        [&](int i, int j, bool moved) {
          // The path takes the new name, so a renamed value set appears under it and the old name
          // shows in the renamed change. A move is reported before the changes inside the object.
          enter(b[j].name);
          if (moved) Moved(i, a.size(), j, b.size());
          compare(a[i], b[j]);
          path_.pop_back();
        });
  }

  void Level(const CDictLevel& a, const CDictLevel& b) {
    Text("relabelled", a.label, b.label);
    // The two heads are compared with each other whatever their names, so no pairing is needed and
    // a new name is a rename, not a removal and an addition.
    path_.push_back({"head", b.head.name});
    Text("renamed", a.head.name, b.head.name);
    Record(a.head, b.head);
    path_.pop_back();
    Pairing pairing(a.records.size(), b.records.size());
    PairByKey(Names(a.records), Names(b.records), pairing);
    Named("record", a.records, b.records, pairing, RecordSummary,
          [this](const CDictRecord& x, const CDictRecord& y) { Record(x, y); });
    Members(a.unknown, b.unknown);
  }

  // Does not compare the names: records from the list were paired because their names are equal,
  // and Level has already compared those of the heads.
  void Record(const CDictRecord& a, const CDictRecord& b) {
    Text("relabelled", a.label, b.label);
    Text("type-code", a.typeCode, b.typeCode);
    Number("type-start", a.typeStart, b.typeStart);
    Pairing pairing(a.items.size(), b.items.size());
    PairByKey(Names(a.items), Names(b.items), pairing);
    Named("item", a.items, b.items, pairing, ItemSummary,
          [this](const CDictItem& x, const CDictItem& y) { Item(x, y); });
    Members(a.unknown, b.unknown);
  }

  void Item(const CDictItem& a, const CDictItem& b) {
    Text("relabelled", a.label, b.label);
    Number("start", a.start, b.start);
    Number("resized", a.length, b.length);
    Number("decimals", a.decimals, b.decimals);
    Word("content-type", ContentTypeWord(a.contentType), ContentTypeWord(b.contentType));
    Pairing pairing(a.valueSets.size(), b.valueSets.size());
    PairByKey(Names(a.valueSets), Names(b.valueSets), pairing);
    // Must follow the pairing by name, or a set could be matched by place while its own name still
    // stands elsewhere. With old A, B and new A, C, the sets A pair by name and B pairs with C,
    // which ValueSet reports as renamed. A surplus on one side stays unpaired and is reported as
    // removed or added.
    PairLeftoversInOrder(pairing);
    Named("value-set", a.valueSets, b.valueSets, pairing, ValueSetSummary,
          [this](const CDictVSet& x, const CDictVSet& y) { ValueSet(x, y); });
    Members(a.unknown, b.unknown);
  }

  void ValueSet(const CDictVSet& a, const CDictVSet& b) {
    Text("renamed", a.name, b.name);
    Text("relabelled", a.label, b.label);
    // Saves building four lists of keys when the values are untouched.
    if (a.values != b.values) Values(a.values, b.values);
    Members(a.unknown, b.unknown);
  }

  void Values(const std::vector<CDictValue>& a, const std::vector<CDictValue>& b) {
    Pairing pairing(a.size(), b.size());
    // Equal values must pair first. Take an old "Yes" for 1, and a new list with "Maybe" for 1,
    // then "Yes" for 1: this pass pairs the two "Yes", and "Maybe" is added. By pairs alone, the
    // old "Yes" would meet "Maybe" and show as relabelled.
    PairByKey(Keys(a, WholeValueKey), Keys(b, WholeValueKey), pairing);
    PairByKey(Keys(a, PairsKey), Keys(b, PairsKey), pairing);
    MarkMoved(pairing);
    // Values have no name, so their 1-based position is the step. value_ must be reset along with
    // the path, or later changes outside the value would carry it too.
    const auto enter = [&](int position, const CDictValue& value) {
      path_.push_back({"value", std::to_string(position + 1)});
      value_ = AsShown(value);
    };
    const auto leave = [&] {
      path_.pop_back();
      value_.reset();
    };
    VisitPairing(
        pairing,
        [&](int i) {
          enter(i, a[i]);
          Emit("removed", DictChange::Form::kNone, "", "");
          leave();
        },
        [&](int j) {
          enter(j, b[j]);
          Emit("added", DictChange::Form::kNone, "", "");
          leave();
        },
        [&](int i, int j, bool moved) {
          // Position and value come from the new side; the old position shows only in a moved
          // change.
          enter(j, b[j]);
          if (moved) Moved(i, a.size(), j, b.size());
          Value(a[i], b[j]);
          leave();
        });
  }

  // REQUIRES: the two values have the same pairs, from and to.
  void Value(const CDictValue& a, const CDictValue& b) {
    Text("relabelled", a.label, b.label);
    Text("keyword", a.keyword, b.keyword);
    Word("special", SpecialWord(a), SpecialWord(b));
    // From and to are equal by the precondition, so only the unknown members of the pairs remain
    // to be compared.
    for (size_t k = 0; k < a.pairs.size() && k < b.pairs.size(); ++k) {
      path_.push_back({"pair", std::to_string(k + 1)});
      Members(a.pairs[k].unknown, b.pairs[k].unknown);
      path_.pop_back();
    }
    Members(a.unknown, b.unknown);
  }

  // Every difference inside the values of one member.
  void MemberValue(const std::string& a, const std::string& b) {
    // Each difference keeps the path of the member, while its `at` leads on inside the member's
    // value. Positions are passed on as they come, with no 1 added as Moved does.
    DiffJson(a, b, [this](JsonChange&& difference) {
      DictChange change;
      change.what = std::move(difference.what);
      change.at = std::move(difference.at);
      if (change.what == "moved") {
        change.form = DictChange::Form::kNumber;
        change.before = std::to_string(difference.oldPosition);
        change.after = std::to_string(difference.newPosition);
        change.beforeCount = difference.oldCount;
        change.afterCount = difference.newCount;
      } else {
        change.form = DictChange::Form::kJson;
        change.before = std::move(difference.before);
        change.after = std::move(difference.after);
      }
      Report(std::move(change));
    });
  }

  // Members are paired by their names and compared as JSON values.
  void Members(const UnknownMembers& a, const UnknownMembers& b) {
    if (a == b) return;
    const auto keyOf = [](const UnknownMember& member) { return CompactJson(member.key); };
    const std::vector<std::string> oldKeys = Keys(a, keyOf);
    const std::vector<std::string> newKeys = Keys(b, keyOf);
    Pairing pairing(a.size(), b.size());
    PairByKey(oldKeys, newKeys, pairing);
    MarkMoved(pairing);
    // The key is already a JSON string with its quotes, so PathText and FormatChangeJson write it
    // as it is.
    const auto enter = [&](const std::string& key) { path_.push_back({"member", key}); };
    VisitPairing(
        pairing,
        [&](int i) {
          enter(oldKeys[i]);
          Emit("removed", DictChange::Form::kJson, CompactJson(a[i].value), "");
          path_.pop_back();
        },
        [&](int j) {
          enter(newKeys[j]);
          Emit("added", DictChange::Form::kJson, "", CompactJson(b[j].value));
          path_.pop_back();
        },
        [&](int i, int j, bool moved) {
          enter(newKeys[j]);
          if (moved) Moved(i, a.size(), j, b.size());
          // Identical text skips the JSON comparison. Text that differs only in layout goes
          // through it and yields no change.
          if (a[i].value != b[j].value) MemberValue(a[i].value, b[j].value);
          path_.pop_back();
        });
  }
};

// Accepts ASCII letters, digits and three signs, whatever the locale. Names with spaces or
// non-ASCII letters are quoted, and so is the empty name, which would otherwise vanish from the
// line.
bool IsPlainName(const std::string& name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.';
  });
}

// An unquoted name cannot hold a space or a colon, so the steps stay apart: level PERSON item "A
// B".
std::string PathText(const std::vector<DiffStep>& path) {
  if (path.empty()) return "dictionary";
  std::string text;
  for (const DiffStep& step : path) {
    if (!text.empty()) text += ' ';
    text += step.kind;
    text += ' ';
    // Positions are numbers and members' keys are already JSON strings.
    const bool asIs = step.kind == "value" || step.kind == "pair" || step.kind == "member";
    text += asIs || IsPlainName(step.name) ? step.name : QuoteText(step.name);
  }
  return text;
}

std::string Shown(DictChange::Form form, const std::string& text) {
  switch (form) {
    case DictChange::Form::kText: return QuoteText(text);
    default: return text;
  }
}

bool OneSided(const DictChange& change) { return change.what == "added" || change.what == "removed"; }

// Numbers and compacted JSON are valid JSON as they stand. Words need quotes here, though Shown
// writes them bare.
std::string JsonShown(DictChange::Form form, const std::string& text) {
  switch (form) {
    case DictChange::Form::kNumber:
    case DictChange::Form::kJson: return text;
    default: return QuoteText(text);
  }
}

std::string ValueJson(const CDictValue& value) {
  std::string json =
      "{\"label\":" + QuoteText(value.label) + ",\"keyword\":" + QuoteText(value.keyword) + ",\"special\":";
  // The special entry takes three shapes: null, a word as a string, or a bare number for a code
  // without a word. A code left on a value that is not special does not appear.
  if (!value.isSpecial) {
    json += "null";
  } else if (value.specialCode >= MISSING && value.specialCode <= DEFAULT) {
    json += "\"" + SpecialWord(value) + "\"";
  } else {
    json += std::to_string(value.specialCode);
  }
  json += ",\"pairs\":[";
  for (size_t k = 0; k < value.pairs.size(); ++k) {
    if (k > 0) json += ',';
    json += "{\"from\":" + QuoteText(value.pairs[k].from) + ",\"to\":" + QuoteText(value.pairs[k].to) + "}";
  }
  return json + "]}";
}

}  // namespace

bool DiffDictionaries(const CDataDict& before, const CDataDict& after,
                      const std::function<void(const DictChange&)>& report) {
  if (before == after) return false;
  // Models that differ only in their members' layout have no change.
  bool any = false;
  // The result follows what was reported and not the inequality above, so it stays false when the
  // walk finds nothing to report.
  const std::function<void(const DictChange&)> counted = [&](const DictChange& change) {
    any = true;
    report(change);
  };
  Differ(counted).Dictionary(before, after);
  return any;
}

// Names of the two items are not compared, so a pair that differs in name alone gives no change
// and returns false.
bool DiffItems(const std::vector<DiffStep>& path, const CDictItem& before, const CDictItem& after,
               const std::function<void(const DictChange&)>& report) {
  if (before == after) return false;
  bool any = false;
  const std::function<void(const DictChange&)> counted = [&](const DictChange& change) {
    any = true;
    report(change);
  };
  Differ(counted).ItemAt(path, before, after);
  return any;
}

// Unlike with items, a new name is reported here, because ValueSet compares the names itself.
bool DiffValueSets(const std::vector<DiffStep>& path, const CDictVSet& before, const CDictVSet& after,
                   const std::function<void(const DictChange&)>& report) {
  if (before == after) return false;
  bool any = false;
  const std::function<void(const DictChange&)> counted = [&](const DictChange& change) {
    any = true;
    report(change);
  };
  Differ(counted).ValueSetAt(path, before, after);
  return any;
}

std::vector<DictChange> DiffDictionaries(const CDataDict& before, const CDataDict& after) {
  std::vector<DictChange> changes;
  // The change is copied because the reference is good only during the call.
  DiffDictionaries(before, after, [&changes](const DictChange& change) { changes.push_back(change); });
  return changes;
}

std::string QuoteText(const std::string& text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string quoted = "\"";
  for (const char c : text) {
    // Where char is signed, bytes from 0x80 up are negative and would count as control characters.
    // As unsigned they pass through, which keeps UTF-8 text intact.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': quoted += "\\\""; break;
      case '\\': quoted += "\\\\"; break;
      case '\n': quoted += "\\n"; break;
      case '\r': quoted += "\\r"; break;
      case '\t': quoted += "\\t"; break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          quoted += "\\u00";
          quoted += kHex[byte >> 4];
          quoted += kHex[byte & 0xf];
        } else {
          quoted += c;
        }
    }
  }
  return quoted + "\"";
}

// For example, a longer item ends in "item AGE: resized 2 -> 3", and a change inside a member
// reads: member "x": changed at .a[2]: 1 -> 2.
std::string FormatChange(const DictChange& change) {
  std::string line = PathText(change.path) + ": " + change.what;
  if (!change.at.empty()) line += " at " + change.at;
  if (OneSided(change)) {
    // Added and removed members carry their JSON text here. Other objects have the form kNone and
    // are described by the summary or the value at the end of the line.
    if (change.form != DictChange::Form::kNone) {
      line += ": " + Shown(change.form, change.what == "added" ? change.after : change.before);
    }
  } else if (change.what == "moved") {
    line += " from " + change.before + " of " + std::to_string(change.beforeCount) + " to " + change.after +
            " of " + std::to_string(change.afterCount);
  } else {
    if (!change.at.empty()) line += ":";
    line += " " + Shown(change.form, change.before) + " -> " + Shown(change.form, change.after);
  }
  // The walk sets at most one of the two: the summary for named objects, the value inside a value
  // set.
  if (!change.summary.empty()) line += ": " + change.summary;
  if (change.value) line += ": " + DescribeValue(*change.value);
  return line;
}

std::string FormatChangeJson(const DictChange& change) {
  std::string json = "{\"path\":[";
  // The path is an array with one small object per step, which keeps the order of the steps.
  for (size_t k = 0; k < change.path.size(); ++k) {
    const DiffStep& step = change.path[k];
    if (k > 0) json += ',';
    // Positions come out as bare numbers and member keys as the JSON strings they already are;
    // quoting them again would change both.
    const bool asIs = step.kind == "value" || step.kind == "pair" || step.kind == "member";
    json += "{\"" + step.kind + "\":" + (asIs ? step.name : QuoteText(step.name)) + "}";
  }
  json += "],\"change\":\"" + change.what + "\"";
  // An added member gets only "new", a removed one only "old", and an added or removed level
  // neither, as its form is kNone.
  const bool hasBefore = change.form != DictChange::Form::kNone && change.what != "added";
  const bool hasAfter = change.form != DictChange::Form::kNone && change.what != "removed";
  if (!change.at.empty()) json += ",\"at\":" + QuoteText(change.at);
  if (hasBefore) json += ",\"old\":" + JsonShown(change.form, change.before);
  if (hasAfter) json += ",\"new\":" + JsonShown(change.form, change.after);
  if (change.what == "moved") {
    json += ",\"old-count\":" + std::to_string(change.beforeCount) +
            ",\"new-count\":" + std::to_string(change.afterCount);
  }
  // The summary is itself plain text with quoted labels, so its quotes are escaped once more here.
  if (!change.summary.empty()) json += ",\"summary\":" + QuoteText(change.summary);
  if (change.value) json += ",\"value\":" + ValueJson(*change.value);
  return json + "}";
}

}  // namespace korva
