#include "edits/meaning_check.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "edits/field_number.h"
#include "edits/quoted.h"

namespace korva {
namespace {

// Past this many faults held in one record, they are told as found.
constexpr size_t kMostHeld = 4096;

// A hash of texts taken one after the other (FNV-1a, its end mixed).
class Hasher {
 public:
  Hasher& Add(std::string_view text) {
    for (const char c : text) h_ = (h_ ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
    return *this;
  }
  Hasher& Add(char c) { return Add(std::string_view(&c, 1)); }
  uint64_t Done() const {
    uint64_t z = h_;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }

 private:
  uint64_t h_ = 0xcbf29ce484222325ULL;
};

uint64_t Hash(std::string_view text) { return Hasher().Add(text).Done(); }

// A set of hashes in one array (open addressing, 8 bytes a slot, at most
// three in four slots taken): a value set's codes take 11 to 21 bytes each.
class HashSet {
 public:
  // False when `h` was in the set already.
  bool Insert(uint64_t h) {
    h = h == 0 ? 1 : h;  // 0 marks a free slot
    if ((size_ + 1) * 4 > slots_.size() * 3) Grow();
    const size_t mask = slots_.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      if (slots_[i] == h) return false;
      if (slots_[i] == 0) {
        slots_[i] = h;
        ++size_;
        return true;
      }
    }
  }
  // Empties the set; a large one gives its memory back.
  void Clear() {
    if (slots_.size() > kKept) {
      slots_ = std::vector<uint64_t>();
    } else {
      std::fill(slots_.begin(), slots_.end(), 0);
    }
    size_ = 0;
  }

 private:
  static constexpr size_t kKept = 4096;
  void Grow() {
    std::vector<uint64_t> old(std::max<size_t>(16, slots_.size() * 2));
    old.swap(slots_);
    size_ = 0;
    for (const uint64_t h : old) {
      if (h != 0) Insert(h);
    }
  }

  std::vector<uint64_t> slots_;
  size_t size_ = 0;
};

// A name or a code in a message, as every warning shows one.
std::string Shown(std::string_view text) { return Quoted(std::string(text)); }

std::string Columns(int64_t first, int64_t last) {
  return first == last ? "column " + std::to_string(first)
                       : "columns " + std::to_string(first) + "-" + std::to_string(last);
}

std::string_view TrimRight(std::string_view text) {
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

std::string_view Trim(std::string_view text) {
  text = TrimRight(text);
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  return text;
}

// A numeric code taken apart: its sign, its digits before and after the
// point. Nothing for a text that is not a number.
struct NumberText {
  bool negative = false;
  bool point = false;
  std::string_view whole;     // leading zeros left out
  std::string_view fraction;  // as written
};

std::optional<NumberText> Parse(std::string_view text) {
  text = Trim(text);
  NumberText n;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    n.negative = text[0] == '-';
    text.remove_prefix(1);
  }
  size_t point = std::string_view::npos;
  for (size_t k = 0; k < text.size(); ++k) {
    if (text[k] == '.' && point == std::string_view::npos) {
      point = k;
    } else if (text[k] < '0' || text[k] > '9') {
      return std::nullopt;
    }
  }
  if (text.size() == (point == std::string_view::npos ? 0 : 1)) return std::nullopt;  // no digit
  n.point = point != std::string_view::npos;
  n.whole = text.substr(0, point);
  if (n.point) n.fraction = text.substr(point + 1);
  while (!n.whole.empty() && n.whole.front() == '0') n.whole.remove_prefix(1);
  return n;
}

// Whether the whole number `a` is above `b` (both without a point).
bool Above(const NumberText& a, const NumberText& b) {
  const bool aNegative = a.negative && !a.whole.empty();
  const bool bNegative = b.negative && !b.whole.empty();
  if (aNegative != bNegative) return bNegative;
  const bool longer = a.whole.size() != b.whole.size() ? a.whole.size() > b.whole.size() : a.whole > b.whole;
  const bool same = a.whole == b.whole;
  return !same && (aNegative ? !longer : longer);
}

// The hash two codes of one value set share when the data reader reads
// them as the same value: for a numeric item, the number's digits (those
// with a point apart from those without, whose worth waits on the item's
// decimals); else the text, blanks at its end left out.
void AddCodeKey(Hasher& key, std::string_view code, bool numeric) {
  if (!numeric) {
    key.Add('a').Add(TrimRight(code));
    return;
  }
  const std::optional<NumberText> n = Parse(code);
  if (!n) {
    key.Add('?').Add(Trim(code));
    return;
  }
  std::string_view fraction = n->fraction;
  while (!fraction.empty() && fraction.back() == '0') fraction.remove_suffix(1);
  const bool zero = n->whole.empty() && fraction.empty();
  key.Add(n->point ? 'p' : 'u');
  if (n->negative && !zero) key.Add('-');
  key.Add(n->whole);
  if (!fraction.empty()) key.Add('.').Add(fraction);
}

// One item's columns in its record.
struct Span {
  int64_t last = 0;
  std::string name;
  Position at;
};

// A value whose codes are written with a point: checked once the item's
// decimals are known.
struct Pointed {
  Position at;
  std::string from, to;
};

}  // namespace

struct MeaningCheck::State {
  MeaningFaultSink sink;
  std::vector<MeaningFault> held;
  std::optional<MeaningFault> firstError;

  std::unordered_set<uint64_t> levelNames, recordNames, itemNames, valueSetNames, typeCodes;
  HashSet codes;
  std::string levelName;
  Position levelAt, recordAt, itemAt, valueSetAt, valueAt;

  // The record's items, by first column.
  std::multimap<int64_t, Span> spans;
  int64_t spansLast = 0;  // the last column any of them takes
  int64_t nextColumn = 1;
  int recordItems = 0;
  std::vector<Pointed> pointed;

  // The records' type codes, as export needs them.
  std::optional<bool> coded;
  int32_t typeStart = 1;
  size_t typeLength = 0;
  std::string firstRecord;

  void Fault(bool error, Position at, std::string message) {
    held.push_back({error, at.line, at.column, std::move(message)});
    if (held.size() > kMostHeld) Flush();
  }

  void Flush() {
    std::stable_sort(held.begin(), held.end(), [](const MeaningFault& a, const MeaningFault& b) {
      return std::pair(a.line, a.column) < std::pair(b.line, b.column);
    });
    for (const MeaningFault& fault : held) {
      if (fault.error && !firstError) firstError = fault;
      sink(fault);
    }
    held.clear();
  }

  // ---- Names ----

  void Level(const std::string& name) {
    levelName = name;
    if (!name.empty() && !levelNames.insert(Hash(name)).second) {
      Fault(false, levelAt, "two levels are named " + Shown(name));
    }
  }

  void Record(const std::string& name) {
    if (!name.empty() && !recordNames.insert(Hash(name)).second) {
      Fault(false, recordAt, "two records of level " + Shown(levelName) + " are named " + Shown(name));
    }
  }

  void ValueSet(const CDictItem& item, const CDictVSet& vset) {
    codes.Clear();
    if (!vset.name.empty() && !valueSetNames.insert(Hash(vset.name)).second) {
      Fault(false, valueSetAt,
            "two value sets of item " + Shown(item.name) + " are named " + Shown(vset.name));
    }
  }

  // ---- Codes ----

  void Code(const CDictItem& item, std::string_view code, bool special, bool& pointed) {
    if (item.contentType != 0) {
      const size_t width = TrimRight(code).size();
      if (width > static_cast<size_t>(item.length)) Wide(item, code, width);
      return;
    }
    if (Trim(code).empty() && special) return;  // a blank field
    const std::optional<NumberText> n = Parse(code);
    if (!n) {
      Fault(true, valueAt, "code " + Shown(code) + " of item " + Shown(item.name) + " is not a number");
      return;
    }
    if (n->point) {
      pointed = true;
      return;
    }
    const size_t width = Trim(code).size();
    if (width > static_cast<size_t>(item.length)) Wide(item, code, width);
  }

  void Wide(const CDictItem& item, std::string_view code, size_t width, Position* at = nullptr) {
    Fault(true, at ? *at : valueAt,
          "code " + Shown(code) + " of item " + Shown(item.name) + " is " + std::to_string(width) +
              " columns wide; the item has " + std::to_string(item.length));
  }

  void Empty(const CDictItem& item, const CDictVPair& pair, Position at) {
    Fault(true, at,
          "the range from " + Shown(pair.from) + " to " + Shown(pair.to) + " of item " + Shown(item.name) +
              " holds nothing: its 'from' is above its 'to'");
  }

  void Value(const CDictItem& item, const CDictVSet& vset, const CDictValue& value) {
    const bool numeric = item.contentType == 0;
    bool anyPointed = false;
    for (const CDictVPair& pair : value.pairs) {
      bool pointed = false;
      Code(item, pair.from, value.isSpecial, pointed);
      if (!pair.to.empty()) Code(item, pair.to, value.isSpecial, pointed);
      anyPointed = anyPointed || pointed;
      Hasher key;
      AddCodeKey(key, pair.from, numeric);
      if (!pair.to.empty()) {
        AddCodeKey(key.Add('\0'), pair.to, numeric);
        if (!pointed) {
          if (numeric) {
            const std::optional<NumberText> from = Parse(pair.from);
            const std::optional<NumberText> to = Parse(pair.to);
            if (from && to && Above(*from, *to)) Empty(item, pair, valueAt);
          } else if (pair.from > pair.to) {
            Empty(item, pair, valueAt);
          }
        }
      }
      // A blank field stands for no answer: special values of several kinds
      // may each be given it.
      const bool blank = value.isSpecial && Trim(pair.from).empty() && Trim(pair.to).empty();
      if (!blank && !codes.Insert(key.Done())) {
        Fault(true, valueAt,
              (pair.to.empty() ? "code " + Shown(pair.from)
                               : "range " + Shown(pair.from) + "-" + Shown(pair.to)) +
                  " of item " + Shown(item.name) + " is in two values of value set " + Shown(vset.name));
      }
    }
    if (anyPointed) {
      for (const CDictVPair& pair : value.pairs) pointed.push_back({valueAt, pair.from, pair.to});
    }
  }

  // A code with a point, once the item's decimals are known: the field it
  // stands for, its digits with the item's decimals.
  void PointedCode(const CDictItem& item, std::string_view code, Position at) {
    const std::optional<NumberText> n = Parse(code);
    if (!n || !n->point) return;
    if (n->fraction.size() > static_cast<size_t>(item.decimals)) {
      Fault(true, at,
            "code " + Shown(code) + " of item " + Shown(item.name) + " has " +
                std::to_string(n->fraction.size()) + " decimals; the item has " +
                std::to_string(item.decimals));
      return;
    }
    const size_t width = (n->negative ? 1 : 0) + n->whole.size() + static_cast<size_t>(item.decimals);
    if (width > static_cast<size_t>(item.length)) Wide(item, code, width, &at);
  }

  // ---- Items and records ----

  void Item(const CDictItem& item) {
    if (!itemNames.insert(Hash(item.name)).second) {
      Fault(true, itemAt, "two items are named " + Shown(item.name));
    }
    for (Pointed& p : pointed) {
      PointedCode(item, p.from, p.at);
      if (!p.to.empty()) {
        PointedCode(item, p.to, p.at);
        const std::optional<double> from = FieldNumber(p.from, item.decimals);
        const std::optional<double> to = FieldNumber(p.to, item.decimals);
        if (from && to && *from > *to) Empty(item, {p.from, p.to, {}}, p.at);
      }
    }
    pointed.clear();
    const int64_t first = item.start > 0 ? item.start : nextColumn;
    nextColumn = first + item.length;
    if (item.length == 0) return;
    ++recordItems;
    const int64_t last = first + item.length - 1;
    // An earlier item overlaps this one when it starts at or before `last`
    // and ends at or after `first`. Items laid out in column order end
    // before the next begins: then none can, and none is looked at.
    const bool mayOverlap = !spans.empty() && spansLast >= first;
    spansLast = spans.empty() ? last : std::max(spansLast, last);
    for (auto at = spans.begin(); mayOverlap && at != spans.end() && at->first <= last; ++at) {
      if (at->second.last >= first) {
        Fault(true, itemAt,
              "item " + Shown(item.name) + " (" + Columns(first, last) + ") overlaps item " +
                  Shown(at->second.name) + " (" + Columns(at->first, at->second.last) + ")");
        break;
      }
    }
    spans.emplace(first, Span{last, item.name, itemAt});
  }

  void RecordEnd(const CDictRecord& record) {
    const bool hasCode = !record.typeCode.empty();
    const int64_t codeFirst = record.typeStart > 0 ? record.typeStart : 1;
    const int64_t codeLast = codeFirst + static_cast<int64_t>(record.typeCode.size()) - 1;
    if (hasCode) {
      for (const auto& [first, span] : spans) {
        if (first <= codeLast && span.last >= codeFirst) {
          Fault(true, span.at,
                "item " + Shown(span.name) + " (" + Columns(first, span.last) +
                    ") runs over the type code of record " + Shown(record.name) + " (" +
                    Columns(codeFirst, codeLast) + ")");
        }
      }
    }
    // The rules export reads a file of several kinds of record by, in its
    // words: only records with items count.
    if (recordItems > 0) {
      if (!coded) {
        coded = hasCode;
        typeStart = static_cast<int32_t>(codeFirst);
        typeLength = record.typeCode.size();
        firstRecord = record.name;
      } else if (*coded != hasCode) {
        Fault(true, recordAt,
              "record '" + record.name + "' has " + (hasCode ? "a type code" : "no type code") +
                  " and record '" + firstRecord + "' " + (hasCode ? "none" : "one") +
                  ": either every record that has items has a type code, or none has");
      } else if (hasCode && (codeFirst != typeStart || record.typeCode.size() != typeLength)) {
        Fault(true, recordAt,
              "the type code of record '" + record.name + "' stands in other columns than that of record '" +
                  firstRecord + "'");
      }
      if (hasCode && !typeCodes.insert(Hash(record.typeCode)).second) {
        Fault(true, recordAt, "two records have the type code '" + record.typeCode + "'");
      }
    }
    Flush();
  }

  void Opens(Opening what, Position at) {
    switch (what) {
      case Opening::kLevel:
        levelAt = at;
        recordNames.clear();
        levelName.clear();
        break;
      case Opening::kRecord:
        recordAt = at;
        spans.clear();
        nextColumn = 1;
        recordItems = 0;
        break;
      case Opening::kItem:
        itemAt = at;
        valueSetNames.clear();
        pointed.clear();
        break;
      case Opening::kValueSet: valueSetAt = at; break;
      case Opening::kValue: valueAt = at; break;
    }
  }
};

MeaningCheck::MeaningCheck(MeaningFaultSink sink) : state_(std::make_unique<State>()) {
  state_->sink = std::move(sink);
}

MeaningCheck::~MeaningCheck() = default;

void MeaningCheck::Attach(StreamVisitor& visit, StreamTarget& target) {
  State& s = *state_;
  visit.values.value = [&s](const CDictItem& item, const CDictVSet& vset, CDictValue& value, uint32_t&,
                            std::string&) {
    s.Value(item, vset, value);
    return ValueFate::kKeep;
  };
  visit.values.head = [&s](const CDictItem& item, CDictVSet& vset) { s.ValueSet(item, vset); };
  visit.itemEnd = [&s, before = std::move(visit.itemEnd)](const CDictItem& item) {
    if (before) before(item);
    s.Item(item);
  };
  visit.record = [&s, before = std::move(visit.record)](const CDictRecord& record) {
    if (before) before(record);
    s.RecordEnd(record);
  };
  target.place = [&s, before = std::move(target.place)](Place place, const std::string* name,
                                                        std::string& notes) {
    if (before) before(place, name, notes);
    if (name == nullptr) return;
    if (place == Place::kLevel) {
      s.Level(*name);
    } else {
      s.Record(*name);
    }
  };
  target.opens = [&s, before = std::move(target.opens)](Opening what, Position at) {
    if (before) before(what, at);
    s.Opens(what, at);
  };
}

void MeaningCheck::Add(MeaningFault fault) {
  state_->held.push_back(std::move(fault));
  if (state_->held.size() > kMostHeld) state_->Flush();
}

void MeaningCheck::Finish() { state_->Flush(); }

const MeaningFault* MeaningCheck::firstError() const {
  return state_->firstError ? &*state_->firstError : nullptr;
}

Error StreamCheckedDictionaryFile(FileSystem& fs, const std::string& path, const StreamVisitor& visit,
                                  StreamTarget& target,
                                  const std::function<void(const CDictItem&)>& firstSight) {
  MeaningCheck check([](const MeaningFault&) {});
  StreamVisitor checking;
  if (firstSight) checking.itemEnd = firstSight;
  StreamTarget checkTarget;
  check.Attach(checking, checkTarget);
  const SecondReading then{[&check] {
                             check.Finish();
                             return check.firstError() == nullptr;
                           },
                           visit, target};
  const Error error = StreamDictionaryFileTwice(fs, path, checking, checkTarget, then);
  if (!error.ok()) return error;
  if (const MeaningFault* fault = check.firstError()) {
    return {ErrorKind::kRefused, fault->message, fault->line, fault->column};
  }
  return {};
}

}  // namespace korva
