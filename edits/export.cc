#include "edits/export.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <new>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "edits/export_ddi.h"
#include "edits/field_number.h"
#include "edits/meaning_check.h"
#include "edits/quoted.h"
#include "edits/utf8.h"

namespace korva {
namespace {

// ---- Texts ------------------------------------------------------------------

std::string Upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

bool IsBlank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c == ' '; });
}

std::string_view TrimRight(std::string_view text) {
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

// The longest head of `text` of at most `bytes` bytes that ends at a
// character's boundary.
std::string CutUtf8(std::string_view text, size_t bytes) {
  if (text.size() <= bytes) return std::string(text);
  size_t end = bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

// A text from the dictionary put in a comment of one line: control
// characters become blanks.
std::string OneLine(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  return out;
}

// A number as the targets' syntax writes it: an integer plainly, else the
// shortest text that reads back the same.
std::string NumberText(double value) {
  if (value == std::floor(value) && std::fabs(value) < 1e15) {
    char digits[32];
    const auto end = std::to_chars(digits, digits + sizeof digits, static_cast<int64_t>(value)).ptr;
    return std::string(digits, end);
  }
  char digits[64];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  return std::string(digits, end);
}

// ---- What an item holds, as the targets see it -------------------------------

// One code of a value: a number, a text, or a blank field (a code that is
// empty or only blanks: the field as the data file leaves it empty).
struct Code {
  bool blank = false;
  std::optional<double> number;  // set for a numeric item's code written as a number
  std::string text;
};

// A pair of a value: one code, or a range of codes.
struct Entry {
  Code from;
  std::optional<Code> to;
  std::string label;
  bool special = false;
  int32_t kind = 0;  // the special value's code
};

// A numeric item's code is read as the data reader reads its field
// (FieldNumber): without a decimal point its digits carry the item's
// implied decimals ("9999999" with 2 decimals is 99999.99), with one it is
// the number as written. Every target declares that number.
Code MakeCode(const std::string& text, bool numeric, int32_t decimals) {
  Code code;
  code.text = text;
  code.blank = IsBlank(text);
  if (numeric && !code.blank) code.number = FieldNumber(text, decimals);
  return code;
}

// The pairs of the item's first value set, which gives its labels and its
// missing values: in the dictionary the first value set is the item's own,
// the others are other ways of grouping its codes (age groups beside
// single years), whose labels would contradict the first's. They are put
// in a SpillBuffer as the values stream by (`PutEntry`), and read back
// (`EntryList`) as often as the item needs, one at a time: a value set of
// any length is never held.
void PutU32(std::string& out, size_t n) {
  const uint32_t v = static_cast<uint32_t>(n);
  out.append(reinterpret_cast<const char*>(&v), sizeof v);
}

bool PutEntry(SpillBuffer& to, const CDictValue& value, const CDictVPair& pair) {
  std::string head;
  head.push_back(value.isSpecial ? 1 : 0);
  head.push_back(pair.to.empty() ? 0 : 1);
  PutU32(head, static_cast<uint32_t>(value.specialCode));
  PutU32(head, pair.from.size());
  PutU32(head, pair.to.size());
  PutU32(head, value.label.size());
  return to.Append(head) && to.Append(pair.from) && to.Append(pair.to) && to.Append(value.label);
}

class EntryList {
 public:
  EntryList() = default;
  EntryList(SpillBuffer* from, bool numeric, int32_t decimals, std::string* error)
      : from_(from), numeric_(numeric), decimals_(decimals), error_(error) {}
  // Entries `skip` says yes to are passed over.
  void Skip(std::function<bool(const Entry&)> skip) { skip_ = std::move(skip); }
  bool empty() const { return from_ == nullptr || from_->empty(); }

  struct End {};
  class Iterator {
   public:
    Iterator(const EntryList& list) : list_(list) { Next(); }  // NOLINT
    const Entry& operator*() const { return entry_; }
    Iterator& operator++() {
      Next();
      return *this;
    }
    bool operator!=(End) const { return !done_; }

   private:
    static constexpr size_t kHead = 2 + 4 * 4;
    static constexpr size_t kWindow = 64 << 10;

    // Makes `n` bytes stand in the window from `pos_`; false at the end.
    bool Need(size_t n) {
      if (window_.size() - pos_ >= n) return true;
      window_.erase(0, pos_);
      pos_ = 0;
      while (window_.size() < n) {
        const size_t want = std::max(kWindow, n - window_.size());
        const size_t had = window_.size();
        window_.resize(had + want);
        size_t got = 0;
        if (!list_.from_->ReadAt(offset_, window_.data() + had, want, got)) {
          if (list_.error_ != nullptr && list_.error_->empty()) {
            *list_.error_ = std::string("cannot read back a value set: ") + std::strerror(errno);
          }
          got = 0;
        }
        window_.resize(had + got);
        offset_ += got;
        if (got == 0) return false;
      }
      return true;
    }
    uint32_t U32(size_t at) const {
      uint32_t v;
      std::memcpy(&v, window_.data() + pos_ + at, sizeof v);
      return v;
    }
    void Next() {
      do {
        NextEntry();
      } while (!done_ && list_.skip_ && list_.skip_(entry_));
    }
    void NextEntry() {
      if (list_.from_ == nullptr || !Need(kHead)) {
        done_ = true;
        return;
      }
      const bool special = window_[pos_] != 0, ranged = window_[pos_ + 1] != 0;
      const int32_t kind = static_cast<int32_t>(U32(2));
      const size_t from = U32(6), to = U32(10), label = U32(14);
      if (!Need(kHead + from + to + label)) {
        done_ = true;
        return;
      }
      const char* at = window_.data() + pos_ + kHead;
      entry_.from = MakeCode(std::string(at, from), list_.numeric_, list_.decimals_);
      if (ranged) {
        entry_.to = MakeCode(std::string(at + from, to), list_.numeric_, list_.decimals_);
      } else {
        entry_.to.reset();
      }
      entry_.label.assign(at + from + to, label);
      entry_.special = special;
      entry_.kind = kind;
      pos_ += kHead + from + to + label;
    }

    const EntryList& list_;
    std::string window_;
    size_t pos_ = 0;
    uint64_t offset_ = 0;  // of the window's end in the buffer
    Entry entry_;
    bool done_ = false;
  };
  Iterator begin() const { return Iterator(*this); }
  End end() const { return {}; }

 private:
  SpillBuffer* from_ = nullptr;
  bool numeric_ = false;
  int32_t decimals_ = 0;
  std::string* error_ = nullptr;
  std::function<bool(const Entry&)> skip_;
};

// A list that holds each element once, in the order first added: a table
// of places in it (4 bytes a slot, at most three quarters full) finds an
// element by its hash, so that no element is compared with all those
// before it.
template <class T>
class OnceList {
 public:
  // Adds `element` unless the list holds it; whether it was added.
  bool Add(const T& element) {
    if ((items_.size() + 1) * 4 > slots_.size() * 3) Grow();
    const size_t mask = slots_.size() - 1;
    for (size_t k = Mix(HashOf(element)) & mask;; k = (k + 1) & mask) {
      if (slots_[k] == 0) {
        items_.push_back(element);
        slots_[k] = static_cast<uint32_t>(items_.size());
        return true;
      }
      if (items_[slots_[k] - 1] == element) return false;
    }
  }
  std::deque<T>& items() { return items_; }

 private:
  static size_t Mix(uint64_t key) {
    key ^= key >> 33;
    key *= 0xff51afd7ed558ccdULL;
    key ^= key >> 33;
    return static_cast<size_t>(key);
  }
  // A number by its bits, 0 and -0 as one.
  static uint64_t HashOf(double number) {
    if (number == 0) number = 0;
    uint64_t bits;
    std::memcpy(&bits, &number, sizeof bits);
    return bits;
  }
  static uint64_t HashOf(const std::string& text) { return std::hash<std::string>()(text); }
  void Grow() {
    std::vector<uint32_t> more(slots_.empty() ? 16 : slots_.size() * 2, 0);
    const size_t mask = more.size() - 1;
    for (size_t place = 0; place < items_.size(); ++place) {
      size_t k = Mix(HashOf(items_[place])) & mask;
      while (more[k] != 0) k = (k + 1) & mask;
      more[k] = static_cast<uint32_t>(place + 1);
    }
    slots_.swap(more);
  }
  std::deque<T> items_;  // a deque: no copy as it grows
  std::vector<uint32_t> slots_;
};

// ---- Names ------------------------------------------------------------------

struct NameRules {
  size_t maxBytes;
  bool dots;                               // '.' may stand inside a name
  std::vector<std::string_view> reserved;  // upper case
};

const NameRules& RulesOf(ExportTarget target) {
  static const NameRules spss{
      64, true, {"ALL", "AND", "BY", "EQ", "GE", "GT", "LE", "LT", "NE", "NOT", "OR", "TO", "WITH"}};
  static const NameRules r{
      10000,
      true,
      {"IF", "ELSE", "REPEAT", "WHILE", "FUNCTION", "FOR", "NEXT", "BREAK", "TRUE", "FALSE", "NULL", "INF",
       "NAN", "NA", "NA_INTEGER_", "NA_REAL_", "NA_CHARACTER_", "NA_COMPLEX_", "IN"}};
  static const NameRules stata{32,
                               false,
                               {"_ALL", "_B", "BYTE", "_COEF", "_CONS", "DOUBLE", "FLOAT", "IF", "IN", "INT",
                                "LONG", "_N", "_PI", "_PRED", "_RC", "_SKIP", "STRL", "USING", "WITH"}};
  switch (target) {
    case ExportTarget::kSpss: return spss;
    case ExportTarget::kR: return r;
    case ExportTarget::kStata: return stata;
    case ExportTarget::kDdi: break;  // ExportDdiFile
  }
  return spss;
}

// Gives each item a name valid in the target, unique ignoring case. Every
// name the items ask for is told first (`Wants`, in the check's reading of
// the file, before the export): an item keeps its name unless the target reserves it or an
// item before it took it. Any other is renamed: its name made valid (cut at
// the target's longest, say), or that with the next suffix of the name's own
// counter (_1, _2, ...), the first that no item asks for as a valid name and
// none was given, so that a rename never takes the name of an item after it.
// Names are kept as hashes (8 bytes a name asked for, about 40 a name
// given): two names of one hash are taken for the same, which at worst
// renames one that needed no renaming, or skips a suffix.
class Namer {
 public:
  explicit Namer(const NameRules& rules) : rules_(rules) {}

  // An item asks for `wanted`: when that is a valid name, no other item is
  // renamed to it.
  void Wants(std::string_view wanted) {
    const std::string base = Base(wanted);
    if (base == wanted && !Reserved(base)) wanted_.push_back(Hash(base));
  }

  std::string Name(std::string_view wanted) {
    if (!sorted_) {
      std::sort(wanted_.begin(), wanted_.end());
      wanted_.erase(std::unique(wanted_.begin(), wanted_.end()), wanted_.end());
      wanted_.shrink_to_fit();
      sorted_ = true;
    }
    const std::string base = Base(wanted);
    const uint64_t key = Hash(base);
    if (!Reserved(base) && (base == wanted || !std::binary_search(wanted_.begin(), wanted_.end(), key)) &&
        given_.insert(key).second) {
      return base;
    }
    uint64_t& n = next_.try_emplace(key, 1).first->second;
    for (;; ++n) {
      std::string suffix(1, '_');
      suffix += std::to_string(n);
      std::string name = base.substr(0, rules_.maxBytes - suffix.size()) + suffix;
      const uint64_t hash = Hash(name);
      if (std::binary_search(wanted_.begin(), wanted_.end(), hash) || !given_.insert(hash).second) continue;
      ++n;
      return name;
    }
  }

 private:
  // The name asked for made valid in the target.
  std::string Base(std::string_view wanted) const {
    std::string base;
    for (size_t k = 0; k < wanted.size(); ++k) {
      const unsigned char c = static_cast<unsigned char>(wanted[k]);
      if (std::isalnum(c) || c == '_' || (c == '.' && rules_.dots)) {
        base.push_back(static_cast<char>(c));
      } else if (c < 0x80 || (c & 0xC0) == 0xC0) {
        base.push_back('_');  // one for each character, not each byte
      }
    }
    if (base.empty() || !std::isalpha(static_cast<unsigned char>(base[0]))) base.insert(0, "V");
    // Cut first: a name may not end in '.', which SPSS reads as the end of
    // the command.
    base = base.substr(0, rules_.maxBytes);
    while (rules_.dots && base.back() == '.') base.back() = '_';
    return base;
  }

  bool Reserved(const std::string& name) const {
    const std::string upper = Upper(name);
    return std::find(rules_.reserved.begin(), rules_.reserved.end(), upper) != rules_.reserved.end();
  }

  static uint64_t Hash(std::string_view name) { return std::hash<std::string>()(Upper(name)); }
  const NameRules& rules_;
  std::vector<uint64_t> wanted_;  // sorted once the names are given
  bool sorted_ = false;
  std::unordered_set<uint64_t> given_;
  std::unordered_map<uint64_t, uint64_t> next_;  // a renamed name's next suffix
};

// ---- Warnings ---------------------------------------------------------------

enum class Limit {
  kRenamed,
  kLabelCut,
  kRangeLabel,
  kTooManyMissing,
  kMissingLeftOut,
  kLongStringMissing,
  kStringRange,
  kNotANumber,
  kNonInteger,
  kStringLabels,
  kBlankUnknown,
  kLineBreak,
  kWideNumber,
  kCodeTooWide,
  kSameCode,
  kTextCut,
  kStataQuote,
  kCount
};

const char* LimitText(Limit limit, ExportTarget target) {
  switch (limit) {
    case Limit::kRenamed:
      return "names not valid in the target, or the same as another ignoring case, renamed";
    case Limit::kLabelCut: return "labels longer than the target holds, cut at a character's boundary";
    case Limit::kRangeLabel: return "labels on ranges of codes, which no target holds, left out";
    case Limit::kTooManyMissing:
      return target == ExportTarget::kSpss
                 ? "more missing codes than SPSS holds (three, or a range and one), "
                   "folded into a range that holds no valid code"
                 : "more missing ranges than R holds (one), folded into one range "
                   "that holds no valid code";
    case Limit::kMissingLeftOut: return "special values the target cannot make missing, left valid";
    case Limit::kLongStringMissing: return "missing text codes longer than 8 bytes, which SPSS cannot hold";
    case Limit::kStringRange: return "ranges of missing codes on text items, which the target cannot hold";
    case Limit::kNotANumber: return "codes of numeric items that are not numbers, left out";
    case Limit::kNonInteger: return "codes that are not integers, which Stata cannot label";
    case Limit::kStringLabels: return "labels and missing codes of text items, which Stata cannot hold";
    case Limit::kBlankUnknown:
      return "special values whose code is a blank field, which data already read cannot tell from "
             "any other missing value";
    case Limit::kLineBreak: return "line breaks in labels, which a Stata label cannot hold, made blanks";
    case Limit::kStataQuote:
      return "labels holding \"' or `\", which would end or open a Stata compound quote, split by a blank";
    case Limit::kWideNumber:
      return "numeric items of more than 15 digits, which a number cannot hold exactly, read as text";
    case Limit::kCodeTooWide: return "codes wider than their item, which no field holds, left out";
    case Limit::kSameCode: return "codes that stand for the same value as another code, labelled once";
    case Limit::kTextCut:
      return target == ExportTarget::kSpss ? "text items longer than SPSS holds (32767 bytes), read up to it"
                                           : "text items longer than Stata's str2045, read up to 2045 bytes";
    case Limit::kCount: break;
  }
  return "";
}

// ---- The export -------------------------------------------------------------

// A numeric item's blank field stands for a special value: it is read as a
// number out of the field's reach (one more digit than the field holds), so
// that it stays apart from other missing values and carries its label.
double BlankStandIn(const CDictItem& item) {
  return std::pow(10.0, std::max(1, item.length - item.decimals));
}

// The variable made from an item.
struct Variable {
  std::string name;
  bool numeric = true;
  int32_t start = 1;  // first column
  int32_t length = 0;
  int32_t decimals = 0;
  std::string label;
  EntryList entries;
  bool blankSpecial = false;  // a special value's code is a blank field
  int index = 0;              // the variable's place, from 1
};

// Missing codes as SPSS and R hold them.
struct MissingSet {
  std::deque<double> values;
  std::optional<std::pair<double, double>> range;
  std::deque<std::string> texts;
};

class Exporter {
 public:
  Exporter(const ExportRequest& request, FileSystem& fs)
      : request_(request),
        target_(request.target),
        fs_(fs),
        namer_(RulesOf(request.target)),
        data_(fs, kBound),
        declare_(fs, kBound),
        convert_(fs, kBound),
        record_(fs, kBound),
        labels_(fs, kBound),
        notes_(fs, kBound),
        direct_(fs, kBound),
        directBlank_(fs, kBound),
        scratch_(fs, kBound),
        scratchDeclare_(fs, kBound),
        entries_(fs, kBound),
        decode_(fs, kBound),
        valueLabels_(fs, kBound),
        parts_(fs, kBound) {}

  // The first reading, the check's: an item asks for its name.
  void Wants(std::string_view name) { namer_.Wants(name); }

  // A record begins: its items follow from column 1.
  void BeginRecord() {
    nextColumn_ = 1;
    recordItems_ = 0;
  }

  // A value of the current item streams by: the first value set's go
  // to its entries.
  void Value(const CDictValue& value) {
    if (sets_ != 0) return;
    for (const CDictVPair& pair : value.pairs) PutEntry(entries_, value, pair);
  }
  void EndValueSet() { ++sets_; }

  // The item's end: its members are all known, its first value set's
  // pairs wait in `entries_`.
  void EndItem(const CDictItem& item) {
    Item(item);
    entries_ = SpillBuffer(fs_, kBound);
    sets_ = 0;
  }

  void Item(const CDictItem& item) {
    Variable v;
    v.index = ++count_;
    current_ = item.name;
    v.name = namer_.Name(item.name);
    if (v.name != item.name) {
      Note(Limit::kRenamed, "'" + OneLine(item.name) + "' is named " + v.name);
    }
    v.numeric = item.contentType == 0;
    v.start = item.start > 0 ? item.start : nextColumn_;
    v.length = item.length;
    v.decimals = item.decimals;
    nextColumn_ = v.start + item.length;
    v.label = item.label;
    v.entries = EntryList(&entries_, v.numeric, v.decimals, &readError_);
    if (v.numeric && v.length - v.decimals > 15) {
      // Identifiers mostly; a double holds 15 digits exactly, and a blank
      // field's stand-in would grow past what the targets write.
      v.numeric = false;
      v.decimals = 0;
      Note(Limit::kWideNumber,
           "'" + OneLine(item.name) + "' has " + std::to_string(v.length) + " digits and is read as text");
      v.entries = EntryList(&entries_, false, 0, &readError_);
    }
    // A code no field of the item can hold never stands in the data: noted
    // here, passed over each time the entries are read again.
    const auto wide = [shape = ToItem(v), numeric = v.numeric](const Entry& e) {
      return TooWide(e.from, numeric, shape) || (e.to && TooWide(*e.to, numeric, shape));
    };
    for (const Entry& e : v.entries) {
      if (wide(e)) {
        Note(Limit::kCodeTooWide, "'" + OneLine(item.name) + "': the code '" + OneLine(e.from.text) +
                                      (e.to ? "' to '" + OneLine(e.to->text) : std::string()) +
                                      "' is wider than the item and left out");
      }
    }
    v.entries.Skip(wide);
    for (const Entry& e : v.entries) {
      if (e.special && (e.from.blank || (e.to && e.to->blank))) v.blankSpecial = true;
    }
    if (v.length == 0) {
      Note(Limit::kMissingLeftOut, "'" + OneLine(item.name) + "' is 0 columns wide and is not read");
      return;
    }
    ++recordItems_;
    switch (target_) {
      case ExportTarget::kSpss: Spss(v); break;
      case ExportTarget::kR: R(v); break;
      case ExportTarget::kStata: Stata(v); break;
      case ExportTarget::kDdi: break;  // ExportDdiFile
    }
  }

  // A record ends: what of its items depends on its type code goes out.
  void EndRecord(const CDictRecord& record) {
    ClosePart();
    if (recordItems_ == 0) return;
    const bool coded = !record.typeCode.empty();
    if (!mixed_) {
      mixed_ = coded;
      typeStart_ = record.typeStart > 0 ? record.typeStart : 1;
      typeLength_ = static_cast<int32_t>(record.typeCode.size());
      firstRecord_ = record.name;
      if (coded) codes_.insert(record.typeCode);
    } else if (*mixed_ != coded) {
      Refuse("record " + Quoted(record.name) + " has " + (coded ? "a type code" : "no type code") +
             " and record " + Quoted(firstRecord_) + " " + (coded ? "none" : "one") +
             ": either every record that has items has a type code, or none has");
    } else if (coded && ((record.typeStart > 0 ? record.typeStart : 1) != typeStart_ ||
                         static_cast<int32_t>(record.typeCode.size()) != typeLength_)) {
      Refuse("the type code of record " + Quoted(record.name) +
             " stands in other columns than that of record " + Quoted(firstRecord_));
    } else if (coded && !codes_.insert(record.typeCode).second) {
      Refuse("two records have the type code " + Quoted(record.typeCode));
    }
    if (target_ == ExportTarget::kSpss && !request_.dataPath.empty()) {
      if (coded) {
        Copy(scratch_, data_);
        Copy(scratchDeclare_, declare_);
        Put(convert_, "DO IF (#rt = " + SpssString(record.typeCode) + ").\n");
        Copy(record_, convert_);
        Put(convert_, "END IF.\n");
      } else {
        Copy(direct_, data_);
        Copy(directBlank_, convert_);
      }
      for (SpillBuffer* left : {&scratch_, &scratchDeclare_, &record_, &direct_, &directBlank_}) {
        *left = SpillBuffer(fs_, kBound);
      }
      return;
    }
    if (!coded || request_.dataPath.empty()) {
      // Data already read holds no type code to tell records apart, and a
      // file of one kind of record needs none. Stata's lines of a record say
      // which lines are its own: none here.
      if (target_ == ExportTarget::kStata) record_ = SpillBuffer(fs_, kBound);
      Copy(record_, convert_);
      return;
    }
    const std::string code = record.typeCode;
    switch (target_) {
      case ExportTarget::kSpss:
        Put(convert_, "DO IF (#rt = " + SpssString(code) + ").\n");
        Copy(record_, convert_);
        Put(convert_, "END IF.\n");
        break;
      case ExportTarget::kR:
        Put(convert_, "  keep <- raw[[\"rt\"]] == " + RString(code) + "\n");
        Copy(record_, convert_);
        break;
      case ExportTarget::kStata: {
        // Each line ends with the record's code, known only now.
        const std::string quoted = StataString(code);
        record_.ReadBack([&](std::string_view piece) {
          std::string text;
          for (const char c : piece) {
            if (c == kCodeHere) {
              text += quoted;
            } else {
              text.push_back(c);
            }
          }
          return convert_.Append(text);
        });
        record_ = SpillBuffer(fs_, kBound);
        break;
      }
      case ExportTarget::kDdi: break;
    }
  }

  // The whole text, once the dictionary has been read.
  bool Finish(const TextOutput& out, const std::string& inputName) {
    if (count_ == 0 && refusal_.empty()) Refuse("the dictionary has no items to export");
    if (!refusal_.empty() || !readError_.empty()) return false;
    const bool data = !request_.dataPath.empty();
    const bool mixed = data && mixed_.value_or(false);
    std::string top;
    top += Comment("Written by korva-dict export from " + inputName);
    top += Comment("Each special value (MISSING, NOTAPPL, DEFAULT) is a missing value with its label");
    if (!out(top) || !notes_.ReadBack(out.put)) return false;
    switch (target_) {
      case ExportTarget::kSpss: {
        if (data) {
          std::string list =
              "DATA LIST FIXED FILE=" + SpssString(request_.dataPath) + " ENCODING='UTF-8' NOTABLE /\n";
          if (mixed) list += "  #rt " + Columns(typeStart_, typeLength_) + " (A)\n";
          if (!out(list) || !data_.ReadBack(out.put) || !out(".\n")) return false;
        }
        if (!declare_.ReadBack(out.put) || !convert_.ReadBack(out.put)) return false;
        if (!labels_.ReadBack(out.put)) return false;
        return out("EXECUTE.\n");
      }
      case ExportTarget::kR: {
        if (!out(kRHelpers)) return false;
        if (!out("# The items are read by functions of " + std::to_string(kPartItems) +
                 " items at most, run with R's compiler off:\n"
                 "# compiling them (and the list of columns) would take far longer than\n"
                 "# running them once.\n")) {
          return false;
        }
        if (!parts_.ReadBack(out.put)) return false;
        const std::string noCompiler =
            "  jit <- compiler::enableJIT(0)\n  on.exit(compiler::enableJIT(jit))\n";
        if (data) {
          std::string read =
              "korva_read_fields <- function(path) {\n  raw <- readr::read_fwf(path, readr::fwf_cols(\n";
          if (mixed)
            read += "    rt = c(" + std::to_string(typeStart_) + ", " +
                    std::to_string(typeStart_ + typeLength_ - 1) + "),\n";
          if (!out(read) || !data_.ReadBack(out.put)) return false;
          read =
              "\n  ), col_types = readr::cols(.default = readr::col_character()), trim_ws = FALSE,\n"
              "    skip_empty_rows = FALSE,\n"
              "    na = character(), locale = readr::locale(encoding = \"UTF-8\"), progress = FALSE)\n"
              "  data <- list()\n  keep <- TRUE\n";
          if (!out(read)) return false;
        } else {
          if (!out("korva_label_fields <- function(data) {\n  raw <- data\n  keep <- TRUE\n")) return false;
        }
        if (!convert_.ReadBack(out.put) || !out("  tibble::as_tibble(data)\n}\n")) return false;
        if (data) {
          // "-": standard input, which readr reads from a connection.
          const std::string path =
              request_.dataPath == "-" ? std::string("file(\"stdin\")") : RString(request_.dataPath);
          return out("korva_read <- function(path = " + path + ") {\n" + noCompiler +
                     "  korva_read_fields(path)\n}\n");
        }
        return out("korva_label <- function(data) {\n" + noCompiler + "  korva_label_fields(data)\n}\n");
      }
      case ExportTarget::kStata: {
        if (data) {
          std::string list = "infix ///\n";
          if (mixed)
            list += "    str" + std::to_string(typeLength_) + " _rt " + Columns(typeStart_, typeLength_) +
                    " ///\n";
          if (!out(list) || !data_.ReadBack(out.put)) return false;
          if (!out("    using " + StataString(request_.dataPath) + ", clear\n")) return false;
        }
        if (!convert_.ReadBack(out.put) || !labels_.ReadBack(out.put)) return false;
        return !mixed || out("drop _rt\n");
      }
      case ExportTarget::kDdi: break;
    }
    return false;
  }

  const std::string& refusal() const { return refusal_; }
  std::string bufferError() const {
    if (!readError_.empty()) return readError_;
    for (const SpillBuffer* b :
         {&data_, &declare_, &convert_, &record_, &labels_, &notes_, &direct_, &directBlank_, &scratch_,
          &scratchDeclare_, &entries_, &decode_, &valueLabels_, &parts_}) {
      if (!b->error().empty()) return b->error();
    }
    return {};
  }

  std::vector<ExportWarning> Warnings() const {
    std::vector<ExportWarning> out;
    for (size_t k = 0; k < static_cast<size_t>(Limit::kCount); ++k) {
      if (met_[k].items == 0) continue;
      ExportWarning w = met_[k];
      w.what = LimitText(static_cast<Limit>(k), target_);
      out.push_back(std::move(w));
    }
    return out;
  }

 private:
  static constexpr size_t kBound = 256 << 10;
  // Stands, in Stata's lines of a record, for its type code.
  static constexpr char kCodeHere = '\x01';

  void Refuse(std::string why) {
    if (refusal_.empty()) refusal_ = std::move(why);
  }

  void Put(SpillBuffer& to, std::string_view text) { to.Append(text); }
  void Copy(SpillBuffer& from, SpillBuffer& to) {
    from.ReadBack([&to](std::string_view piece) { return to.Append(piece); });
    from = SpillBuffer(fs_, kBound);
  }

  // A limit met by the current item: a comment in the output, and a count
  // toward the one warning of its kind.
  void Note(Limit limit, const std::string& text) {
    ExportWarning& w = met_[static_cast<size_t>(limit)];
    if (lastItem_[static_cast<size_t>(limit)] != count_ || w.items == 0) {
      if (w.items == 0) w.firstItem = current_;
      ++w.items;
      lastItem_[static_cast<size_t>(limit)] = count_;
    }
    Put(notes_, Comment(text));
  }

  // A comment of one line. Stata may expand a macro anywhere in a line, a
  // comment's too: its $ and ` are escaped.
  std::string Comment(std::string_view text) const {
    std::string line;
    for (const char c : OneLine(text)) {
      if (target_ == ExportTarget::kStata && (c == '$' || c == '`')) line.push_back('\\');
      line.push_back(c);
    }
    return CommentStart() + line + CommentEnd() + "\n";
  }

  std::string CommentStart() const { return target_ == ExportTarget::kR ? "# " : "* "; }
  std::string CommentEnd() const { return target_ == ExportTarget::kSpss ? "." : ""; }

  static std::string Columns(int32_t start, int32_t length) {
    return std::to_string(start) + "-" + std::to_string(start + length - 1);
  }

  // A label cut to `bytes`, with a note when it was longer.
  std::string Limited(const std::string& label, size_t bytes, const std::string& what) {
    if (label.size() <= bytes) return label;
    Note(Limit::kLabelCut, what + " is cut to " + std::to_string(bytes) + " bytes");
    return CutUtf8(label, bytes);
  }

  // The missing codes of a variable, within what SPSS (`spss`) or R holds.
  // Codes that are folded or left out are noted.
  MissingSet Missing(const Variable& v, bool spss) {
    MissingSet set;
    const std::string item = "'" + OneLine(current_) + "'";
    if (!v.numeric) {
      OnceList<std::string> texts;
      for (const Entry& e : v.entries) {
        if (!e.special) continue;
        if (e.to) {
          Note(Limit::kStringRange, item + ": the missing range " + OneLine(e.from.text) + " to " +
                                        OneLine(e.to->text) + " is left valid");
          continue;
        }
        std::string code(TrimRight(e.from.text));
        if (spss && code.size() > 8) {
          Note(Limit::kLongStringMissing, item + ": the missing code '" + OneLine(code) + "' is left valid");
          continue;
        }
        if (spss && texts.items().size() == 3) {
          Note(Limit::kMissingLeftOut,
               item + ": SPSS holds three missing codes; '" + OneLine(code) + "' is left valid");
          continue;
        }
        texts.Add(code);
      }
      set.texts = std::move(texts.items());
      return set;
    }
    // Each code or range as numbers, low to high: those that are not
    // numbers are noted with the labels. The entries are read again for
    // what is asked of the valid codes and of the ranges past the first.
    const auto codes = [&](const auto& take) {
      for (const Entry& e : v.entries) {
        const auto value = [&](const Code& c) -> std::optional<double> {
          if (c.blank) return e.special ? std::optional<double>(BlankStandIn(ToItem(v))) : std::nullopt;
          return c.number;
        };
        const std::optional<double> from = value(e.from);
        const std::optional<double> to = e.to ? value(*e.to) : from;
        if (!from || !to) continue;
        take(e.special, std::min(*from, *to), std::max(*from, *to));
      }
    };
    OnceList<double> once;
    std::deque<double>& points = once.items();  // each once, in the dictionary's order
    struct {
      size_t count = 0;
      std::pair<double, double> first, span{HUGE_VAL, -HUGE_VAL};
      size_t size() const { return count; }
      bool empty() const { return count == 0; }
    } ranges;
    codes([&](bool special, double lo, double hi) {
      if (!special) return;
      if (lo == hi) {
        once.Add(lo);
        return;
      }
      if (ranges.count++ == 0) ranges.first = {lo, hi};
      ranges.span = {std::min(ranges.span.first, lo), std::max(ranges.span.second, hi)};
    });
    const auto holdsValid = [&](double lo, double hi) {
      bool holds = false;
      codes([&](bool special, double from, double to) {
        holds = holds || (!special && from <= hi && to >= lo);
      });
      return holds;
    };
    const auto fits = [&] {
      if (!spss) return ranges.size() <= 1;
      return ranges.empty() ? points.size() <= 3 : ranges.size() == 1 && points.size() <= 1;
    };
    if (fits()) {
      set.values = std::move(points);
      if (!ranges.empty()) set.range = ranges.first;
      return set;
    }
    // Fold: every code into one range, or all but one value, where the
    // range takes in no valid code.
    const auto span = [&](std::optional<double> without) {
      double lo = HUGE_VAL, hi = -HUGE_VAL;
      for (double p : points) {
        if (without && p == *without) continue;
        lo = std::min(lo, p), hi = std::max(hi, p);
      }
      lo = std::min(lo, ranges.span.first), hi = std::max(hi, ranges.span.second);
      return std::make_pair(lo, hi);
    };
    // R keeps every single value beside its range: one try.
    std::vector<std::optional<double>> tries = {std::nullopt};
    if (spss && !points.empty()) {
      tries.push_back(*std::min_element(points.begin(), points.end()));
      tries.push_back(*std::max_element(points.begin(), points.end()));
    }
    for (const std::optional<double>& single : tries) {
      const auto [lo, hi] = span(single);
      if (lo > hi || holdsValid(lo, hi)) continue;
      set.range = std::make_pair(lo, hi);
      if (spss) {
        if (single) set.values.push_back(*single);
      } else {
        for (double p : points) {
          if (p < lo || p > hi) set.values.push_back(p);
        }
      }
      Note(Limit::kTooManyMissing,
           item + ": missing codes folded into the range " + NumberText(lo) + " to " + NumberText(hi));
      return set;
    }
    // No range would do: keep what fits, in the dictionary's order.
    if (!ranges.empty()) set.range = ranges.first;
    const size_t room = spss ? (set.range ? 1 : 3) : points.size();
    for (double p : points) {
      if (set.values.size() < room) {
        set.values.push_back(p);
      } else {
        Note(Limit::kMissingLeftOut, item + ": the missing code " + NumberText(p) + " is left valid");
      }
    }
    size_t k = 0;
    codes([&](bool special, double lo, double hi) {
      if (!special || lo == hi || k++ == 0) return;
      Note(Limit::kMissingLeftOut,
           item + ": the missing range " + NumberText(lo) + " to " + NumberText(hi) + " is left valid");
    });
    return set;
  }

  // The labels of a variable as (code, label) pairs; ranges and codes that
  // are not numbers are noted and left out. `Labels` notes them all first,
  // as the entries go by once, and gives the labels as they are read again,
  // one at a time.
  struct Label {
    Code code;
    double number = 0;  // a numeric item's code, the blank stand-in for a blank field
    std::string text;
    bool special = false;
    int32_t kind = 0;
  };
  // Whether the entry is a label, made in `label`; noted when `note`.
  bool MakeLabel(const Variable& v, const Entry& e, Label& label, bool note) {
    const std::string item = "'" + OneLine(current_) + "'";
    if (e.to) {
      // Stata labels a range of special codes on its extended missing value.
      if (note && (!e.special || target_ != ExportTarget::kStata)) {
        Note(Limit::kRangeLabel, item + ": the label '" + OneLine(e.label) + "' of " + OneLine(e.from.text) +
                                     " to " + OneLine(e.to->text) + " is left out" +
                                     (e.special ? " (the codes stay missing)" : ""));
      }
      return false;
    }
    label.code = e.from;
    label.text = e.label;
    label.special = e.special;
    label.kind = e.kind;
    if (v.numeric) {
      if (e.from.blank) {
        if (!e.special) return false;  // a blank field reads as no value
        label.number = BlankStandIn(ToItem(v));
      } else if (e.from.number) {
        label.number = *e.from.number;
      } else {
        if (note)
          Note(Limit::kNotANumber, item + ": the code '" + OneLine(e.from.text) + "' is not a number");
        return false;
      }
    }
    return true;
  }
  // A label's value, by which 1 and 01, or A and "A ", are one.
  static uint64_t ValueKey(const Variable& v, const Label& label) {
    if (!v.numeric) return std::hash<std::string_view>()(TrimRight(label.code.text));
    double number = label.number == 0 ? 0 : label.number;
    uint64_t bits;
    std::memcpy(&bits, &number, sizeof bits);
    return bits;
  }
  class LabelList {
   public:
    LabelList(Exporter& exporter, const Variable& v, std::vector<size_t> again)
        : exporter_(exporter), v_(v), again_(std::move(again)) {}
    class Iterator {
     public:
      Iterator(const LabelList& list) : list_(list), at_(list.v_.entries.begin()) { Skip(); }  // NOLINT
      const Label& operator*() const { return label_; }
      Iterator& operator++() {
        ++at_;
        ++place_;
        Skip();
        return *this;
      }
      bool operator!=(EntryList::End end) const { return at_ != end; }

     private:
      void Skip() {
        for (; at_ != EntryList::End(); ++at_, ++place_) {
          while (again_ < list_.again_.size() && list_.again_[again_] < place_) ++again_;
          if (again_ < list_.again_.size() && list_.again_[again_] == place_) continue;
          if (list_.exporter_.MakeLabel(list_.v_, *at_, label_, false)) return;
        }
      }
      const LabelList& list_;
      EntryList::Iterator at_;
      size_t place_ = 0;  // of *at_ among the entries
      size_t again_ = 0;  // the next of list_.again_ to pass
      Label label_;
    };
    Iterator begin() const { return Iterator(*this); }
    EntryList::End end() const { return {}; }
    bool empty() const { return !(begin() != end()); }

   private:
    Exporter& exporter_;
    const Variable& v_;
    std::vector<size_t> again_;  // the places of entries whose value an entry before had
  };
  // The labels, noted as the entries go by once: a code that stands for the
  // same value as one before keeps that one's label, which a target gives
  // once. The values met are held by hash (8 bytes each) while the item is
  // made; the places of the codes passed over, in order.
  LabelList Labels(const Variable& v) {
    Label label;
    std::unordered_set<uint64_t> seen;
    std::vector<size_t> again;
    size_t place = 0;
    const std::string item = "'" + OneLine(current_) + "'";
    for (const Entry& e : v.entries) {
      if (MakeLabel(v, e, label, true) && !seen.insert(ValueKey(v, label)).second) {
        Note(Limit::kSameCode, item + ": the code '" + OneLine(e.from.text) +
                                   "' stands for the same value as another and keeps that one's label");
        again.push_back(place);
      }
      ++place;
    }
    return LabelList(*this, v, std::move(again));
  }

  // Whether a code is wider than the item's field: a text longer than it,
  // a number at or past the blank stand-in (one digit more than it holds).
  static bool TooWide(const Code& code, bool numeric, const CDictItem& shape) {
    if (code.blank) return false;
    if (!numeric) return TrimRight(code.text).size() > static_cast<size_t>(shape.length);
    return code.number && std::fabs(*code.number) >= BlankStandIn(shape);
  }

  static CDictItem ToItem(const Variable& v) {
    CDictItem item;
    item.length = v.length;
    item.decimals = v.decimals;
    return item;
  }

  // ---- SPSS -----------------------------------------------------------------

  // A text in SPSS syntax: apostrophes doubled; a line break or another
  // control character, which a quoted string cannot hold, joined in as a
  // hexadecimal string.
  static std::string SpssString(std::string_view text) {
    std::string out = "'";
    for (const char c : text) {
      const unsigned char u = static_cast<unsigned char>(c);
      if (u < 0x20 || u == 0x7f) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "' + X'%02X' + '", u);
        out += hex;
      } else {
        if (c == '\'') out.push_back('\'');
        out.push_back(c);
      }
    }
    return out + "'";
  }

  void Spss(const Variable& given) {
    const bool data = !request_.dataPath.empty();
    Variable v = given;
    if (!v.numeric && v.length > 32767) {
      Note(Limit::kTextCut, "'" + OneLine(current_) + "' is " + std::to_string(v.length) +
                                " bytes wide; its first 32767 are read");
      v.length = 32767;
    }
    const std::string scratch = "#k" + std::to_string(v.index);
    const std::string format =
        v.numeric ? "F" + std::to_string(std::max(v.length, 1)) + "." + std::to_string(v.decimals)
                  : "A" + std::to_string(v.length);
    // Wide enough to show a blank field's stand-in, one digit more.
    const std::string shown = v.numeric && v.blankSpecial ? "F" + std::to_string(std::max(v.length, 1) + 1) +
                                                                "." + std::to_string(v.decimals)
                                                          : format;
    if (data) {
      // Whether the record has a type code is known at its end: both ways
      // of reading wait with it. In a file of one kind of record the item
      // is read as it is, with its format; in one of several kinds every
      // field is read as text and made a number in its record's turn, as
      // another record's text stands in the same columns.
      const std::string columns = Columns(v.start, v.length);
      const std::string blank = v.numeric && v.blankSpecial ? "IF (" + scratch + " = '') " + v.name + " = " +
                                                                  NumberText(BlankStandIn(ToItem(v))) + ".\n"
                                                            : std::string();
      std::string direct = "  " + v.name + " " + columns;
      if (!v.numeric) direct += " (A)";
      if (v.numeric && v.decimals > 0) direct += " (" + std::to_string(v.decimals) + ")";
      Put(direct_, direct + "\n");
      if (!blank.empty()) {
        Put(direct_, "  " + scratch + " " + columns + " (A)\n");
        Put(directBlank_, blank + "FORMATS " + v.name + " (" + shown + ").\n");
      }
      Put(scratch_, "  " + scratch + " " + columns + " (A)\n");
      Put(scratchDeclare_, (v.numeric ? "NUMERIC " : "STRING ") + v.name + " (" + shown + ").\n");
      if (v.numeric) {
        Put(record_, "COMPUTE " + v.name + " = NUMBER(" + scratch + ", " + format + ").\n" + blank);
      } else {
        Put(record_, "COMPUTE " + v.name + " = " + scratch + ".\n");
      }
    } else if (v.blankSpecial && v.numeric) {
      Note(Limit::kBlankUnknown, "'" + OneLine(current_) +
                                     "': a blank field is system-missing in data already read, and cannot be "
                                     "told from other missing values");
    }
    if (!v.label.empty()) {
      Put(labels_, "VARIABLE LABELS " + v.name + " " +
                       SpssString(Limited(v.label, 255, "the label of '" + OneLine(current_) + "'")) + ".\n");
    }
    bool labelled = false;
    for (const Label& l : Labels(v)) {
      const std::string code = v.numeric ? NumberText(l.number) : SpssString(l.code.text);
      if (!labelled) Put(labels_, "VALUE LABELS " + v.name + "\n");
      labelled = true;
      Put(labels_, "  " + code + " " +
                       SpssString(Limited(
                           l.text, 120, "the label of " + OneLine(l.code.text) + " of '" + current_ + "'")) +
                       "\n");
    }
    if (labelled) Put(labels_, ".\n");
    const MissingSet missing = Missing(v, true);
    std::vector<std::string> codes;
    if (missing.range)
      codes.push_back(NumberText(missing.range->first) + " THRU " + NumberText(missing.range->second));
    for (double p : missing.values) codes.push_back(NumberText(p));
    for (const std::string& t : missing.texts) codes.push_back(SpssString(t));
    if (!codes.empty()) {
      std::string line = "MISSING VALUES " + v.name + " (";
      for (size_t k = 0; k < codes.size(); ++k) line += (k ? ", " : "") + codes[k];
      Put(labels_, line + ").\n");
    }
  }

  // ---- R --------------------------------------------------------------------

  static constexpr const char* kRHelpers =
      "# A field read as text made a number: implied decimals where the field has\n"
      "# no decimal point; a blank field is NA, or `blank` when that stands for a\n"
      "# special value. Matched by bytes: a field of another kind of record may\n"
      "# cut a character in two.\n"
      "korva_number <- function(x, decimals = 0, blank = NA_real_) {\n"
      "  if (!is.character(x)) return(as.numeric(x))\n"
      "  n <- suppressWarnings(as.numeric(x))\n"
      "  scaled <- !grepl(\".\", x, fixed = TRUE, useBytes = TRUE)\n"
      "  n[scaled] <- n[scaled] / 10^decimals\n"
      "  n[grepl(\"^ *$\", x, useBytes = TRUE)] <- blank\n"
      "  n\n"
      "}\n";

  // A text as an R string literal: every character outside ASCII as a
  // \u escape, so that the script reads the same in any locale.
  // R's parser refuses a literal of more than 10000 characters: a longer
  // text is joined with paste0 from pieces of at most 4096.
  static std::string RString(std::string_view text) {
    std::string out = "\"";
    std::vector<std::string> pieces;
    for (size_t k = 0; k < text.size(); ++k) {
      if (out.size() > 4096) {
        pieces.push_back(out + "\"");
        out = "\"";
      }
      const unsigned char c = static_cast<unsigned char>(text[k]);
      char buf[16];
      if (c == '"' || c == '\\') {
        out.push_back('\\');
        out.push_back(static_cast<char>(c));
      } else if (c == '\n') {
        out += "\\n";
      } else if (c < 0x20 || c == 0x7f) {
        std::snprintf(buf, sizeof buf, "\\x%02x", c);
        out += buf;
      } else if (c < 0x80) {
        out.push_back(static_cast<char>(c));
      } else {
        // Decode one UTF-8 character (the reader checked the text).
        int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : 1;
        uint32_t cp = c & (0x3F >> extra);
        for (int i = 0; i < extra && k + 1 < text.size(); ++i) {
          cp = (cp << 6) | (static_cast<unsigned char>(text[++k]) & 0x3F);
        }
        std::snprintf(buf, sizeof buf, "\\U{%x}", cp);
        out += buf;
      }
    }
    if (pieces.empty()) return out + "\"";
    std::string joined = "paste0(";
    for (const std::string& piece : pieces) joined += piece + ", ";
    return joined + out + "\")";
  }

  void R(const Variable& v) {
    const bool data = !request_.dataPath.empty();
    const std::string column = data ? "k" + std::to_string(v.index) : v.name;
    if (data) {
      Put(data_, std::string(columns_++ > 0 ? ",\n" : "") + "    " + column + " = c(" +
                     std::to_string(v.start) + ", " + std::to_string(v.start + v.length - 1) + ")");
    }
    std::string x = "raw[[" + RString(column) + "]]";
    std::string value;
    if (v.numeric) {
      value = "korva_number(" + x + ", " + std::to_string(v.decimals) +
              (v.blankSpecial ? ", " + NumberText(BlankStandIn(ToItem(v))) : std::string()) + ")";
      if (v.blankSpecial && !data) {
        Note(Limit::kBlankUnknown,
             "'" + OneLine(current_) +
                 "': a blank field read as a number is NA, and cannot be told from other "
                 "missing values; read the column as text to keep it apart");
      }
    } else {
      value = "as.character(" + x + ")";
    }
    const LabelList labels = Labels(v);
    const MissingSet missing = Missing(v, false);
    OpenPart();
    std::string line = "  x <- " + value + "\n";
    if (data) line += "  x[!keep] <- NA\n";
    line += "  data[[" + RString(v.name) + "]] <- haven::labelled_spss(x";
    // The lists of codes go out a code at a time.
    const auto list = [&](const auto& codes, const auto& text) {
      Put(parts_, line);
      line.clear();
      bool first = true;
      for (const auto& code : codes) {
        Put(parts_, (first ? "" : ", ") + text(code));
        first = false;
      }
    };
    if (!labels.empty()) {
      line += ",\n    labels = stats::setNames(c(";
      list(labels, [&](const Label& l) {
        return v.numeric ? NumberText(l.number) : RString(Padded(l.code.text, v));
      });
      line += "), c(";
      list(labels, [&](const Label& l) { return RString(l.text); });
      line += "))";
    }
    if (!missing.values.empty() || !missing.texts.empty()) {
      line += ",\n    na_values = c(";
      list(missing.values, [](double p) { return NumberText(p); });
      if (!missing.values.empty() && !missing.texts.empty()) line += ", ";
      list(missing.texts, [&](const std::string& t) { return RString(Padded(t, v)); });
      line += ")";
    }
    if (missing.range) {
      line += ",\n    na_range = c(" + NumberText(missing.range->first) + ", " +
              NumberText(missing.range->second) + ")";
    }
    if (!v.label.empty()) line += ",\n    label = " + RString(v.label);
    line += ")\n";
    Put(parts_, line);
    if (++partItems_ == kPartItems) ClosePart();
  }

  // R compiles a function the first time it is called, at a cost that grows
  // faster than its length: the items are read in functions of at most
  // kPartItems items each (korva_part_1, ...), each called in its turn with
  // the data so far and which lines are its record's.
  static constexpr int kPartItems = 50;
  void OpenPart() {
    if (partItems_ != 0) return;
    const std::string name = "korva_part_" + std::to_string(++partCount_);
    Put(parts_, name + " <- function(raw, data, keep) {\n");
    Put(record_, "  data <- " + name + "(raw, data, keep)\n");
  }
  void ClosePart() {
    if (partItems_ == 0) return;
    Put(parts_, "  data\n}\n");
    partItems_ = 0;
  }

  // A text code as it stands in the data read: the field's width, blanks
  // after it.
  static std::string Padded(const std::string& code, const Variable& v) {
    std::string out(TrimRight(code));
    if (out.size() < static_cast<size_t>(v.length))
      out.append(static_cast<size_t>(v.length) - out.size(), ' ');
    return out;
  }

  // ---- Stata ----------------------------------------------------------------

  // A text in Stata's compound quotes; a macro's $ and ` are escaped so
  // that they stay as written. Line breaks cannot stand in a label.
  std::string StataString(std::string_view text) {
    std::string out = "`\"";
    bool broke = false, split = false;
    char before = 0;
    for (const char c : text) {
      const unsigned char u = static_cast<unsigned char>(c);
      // "' would end the compound quote and `" open another: a blank
      // between keeps the label inside.
      if ((before == '"' && c == '\'') || (before == '`' && c == '"')) {
        split = true;
        out.push_back(' ');
      }
      if (c == '$' || c == '`') out.push_back('\\');
      if (u < 0x20 || u == 0x7f) {
        broke = true;
        out.push_back(' ');
      } else {
        out.push_back(c);
      }
      before = c;
    }
    if (broke)
      Note(Limit::kLineBreak, "'" + OneLine(current_) + "': a line break in a label is made a blank");
    if (split)
      Note(Limit::kStataQuote,
           "'" + OneLine(current_) + "': a label's \"' or `\" is written with a blank between");
    return out + "\"'";
  }

  // The storage type of a numeric item by its width: never float, which
  // holds only 7 digits; codes past 9 digits, identifiers mostly, as text.
  static std::string StataType(const Variable& v) {
    if (!v.numeric || v.length > 9) return "str" + std::to_string(std::min(v.length, 2045));
    // A field with a decimal point (1.50) is read as written.
    bool point = false;
    for (const Entry& e : v.entries) {
      if (e.from.text.find('.') != std::string::npos || (e.to && e.to->text.find('.') != std::string::npos)) {
        point = true;
        break;
      }
    }
    if (v.decimals > 0 || point) return "double";
    if (v.length <= 2) return "byte";
    if (v.length <= 4) return "int";
    return "long";
  }

  void Stata(const Variable& v) {
    const bool data = !request_.dataPath.empty();
    const std::string type = StataType(v);
    const bool numeric = type.rfind("str", 0) != 0;
    const std::string item = "'" + OneLine(current_) + "'";
    // The field as text beside the number: to tell a blank field, and, for
    // implied decimals, a field written with its point.
    const bool asText = numeric && (v.blankSpecial || v.decimals > 0);
    if (data) {
      int32_t length = v.length;
      if (!numeric && length > 2045) {
        Note(Limit::kTextCut,
             item + " is " + std::to_string(length) + " bytes wide; its first 2045 are read");
        length = 2045;
      }
      Put(data_, "    " + type + " " + v.name + " " + Columns(v.start, length) + " ///\n");
      if (asText) {
        Put(data_, "    str" + std::to_string(v.length) + " _k" + std::to_string(v.index) + " " +
                       Columns(v.start, v.length) + " ///\n");
      }
      Put(record_, "replace " + v.name + " = " + (numeric ? "." : "\"\"") + " if _rt != " + kCodeHere + "\n");
    }
    if (!v.label.empty()) {
      Put(convert_, "label variable " + v.name + " " +
                        StataString(Limited(v.label, 80, "the label of " + item)) + "\n");
    }
    if (!numeric) {
      if (!v.entries.empty()) {
        Note(Limit::kStringLabels, item + (v.numeric ? " is read as text (more than 9 digits); " : ": ") +
                                       "its labels and missing codes are left out");
      }
      return;
    }
    if (v.decimals > 0 && data) {
      // Implied decimals only where the field has no point, as SPSS and R
      // read it; the special codes are decoded after, on the value read.
      Put(convert_, "replace " + v.name + " = " + v.name + " / 10^" + std::to_string(v.decimals) +
                        " if strpos(_k" + std::to_string(v.index) + ", \".\") == 0\n");
    }
    // Extended missing values: .a MISSING, .b NOTAPPL, .c DEFAULT for the
    // first code of each kind; each further special code the next of .d to
    // .z; past .z, its kind's own.
    std::map<int32_t, char> first;
    char next = 'd';
    const auto letter = [&](int32_t kind) {
      char standard = kind == MISSING ? 'a' : kind == NOTAPPL ? 'b' : kind == DEFAULT ? 'c' : 0;
      if (standard != 0 && first.count(kind) == 0) return first[kind] = standard;
      if (next <= 'z') return next++;
      return standard != 0 ? standard : 'z';
    };
    // The lines wait in decode_ and valueLabels_, a value set of any length
    // never held.
    for (const Entry& e : v.entries) {
      if (!e.special) continue;
      const char l = letter(e.kind);
      const std::string mv = std::string(".") + l;
      if (e.from.blank && !e.to) {
        if (data) {
          const std::string k = "_k" + std::to_string(v.index);
          Put(decode_,
              "replace " + v.name + " = " + mv + " if trim(" + k + ") == \"\" & " + v.name + " == .\n");
        } else {
          Note(Limit::kBlankUnknown, item +
                                         ": a blank field is . in data already read, and cannot be told from "
                                         "other missing values");
        }
      } else if (e.from.number && (!e.to || e.to->number)) {
        if (e.to) {
          Put(decode_, "replace " + v.name + " = " + mv + " if inrange(" + v.name + ", " +
                           NumberText(*e.from.number) + ", " + NumberText(*e.to->number) + ")\n");
        } else {
          Put(decode_, "mvdecode " + v.name + ", mv(" + NumberText(*e.from.number) + " = " + mv + ")\n");
        }
      } else {
        Note(Limit::kNotANumber, item + ": the code '" + OneLine(e.from.text) + "' is not a number");
        continue;
      }
      Put(valueLabels_, "label define " + v.name + " " + mv + " " + StataString(e.label) + ", add\n");
    }
    for (const Label& l : Labels(v)) {
      if (l.special) continue;
      if (l.number != std::floor(l.number)) {
        Note(Limit::kNonInteger, item + ": the code " + NumberText(l.number) + " is not labelled");
        continue;
      }
      Put(valueLabels_,
          "label define " + v.name + " " + NumberText(l.number) + " " + StataString(l.text) + ", add\n");
    }
    if (data && asText) Put(decode_, "drop _k" + std::to_string(v.index) + "\n");
    Copy(decode_, convert_);
    if (!valueLabels_.empty()) {
      Copy(valueLabels_, labels_);
      Put(labels_, "label values " + v.name + " " + v.name + "\n");
    }
  }

  const ExportRequest& request_;
  const ExportTarget target_;
  FileSystem& fs_;
  Namer namer_;
  SpillBuffer data_, declare_, convert_, record_, labels_, notes_;
  // SPSS: a record's items read as they are (with the fields read as text
  // for a blank special code, and what makes those numbers), or as text.
  SpillBuffer direct_, directBlank_, scratch_, scratchDeclare_;
  // The current item's first value set, as its pairs (PutEntry), and how
  // many of its value sets went by; Stata: its decoding and labels lines.
  SpillBuffer entries_;
  int sets_ = 0;
  std::string readError_;
  SpillBuffer decode_, valueLabels_;
  // R: the functions that read the items, and how many items the last one
  // has so far (0: closed).
  SpillBuffer parts_;
  int partCount_ = 0, partItems_ = 0;
  int count_ = 0;
  int columns_ = 0;  // R: the columns read so far
  int recordItems_ = 0;
  int32_t nextColumn_ = 1;
  std::string current_;
  std::optional<bool> mixed_;
  int32_t typeStart_ = 1, typeLength_ = 0;
  std::string firstRecord_;
  std::unordered_set<std::string> codes_;
  std::string refusal_;
  ExportWarning met_[static_cast<size_t>(Limit::kCount)];
  int lastItem_[static_cast<size_t>(Limit::kCount)] = {};
};

}  // namespace

std::string DataFileName(ExportTarget target, const std::string& path, std::string& why) {
  const std::string shown = "the data file's name " + Quoted(path);
  const std::string output = std::string(ExportTargetName(target)) + " output";
  if (path == "-") {
    if (target == ExportTarget::kR) return path;
    why =
        std::string("standard input ('-') cannot be read by the ") + output + "; only the R script reads it";
    return {};
  }
  if (path.empty()) {
    why = "the data file's name is empty";
    return {};
  }
  if (!IsUtf8(path)) {
    why = shown + " is not UTF-8 text, which the " + output + " cannot name exactly";
    return {};
  }
  if (std::any_of(path.begin(), path.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    why = shown + " holds a line break or another control character, which the " + output +
          " cannot name exactly";
    return {};
  }
  if (target == ExportTarget::kSpss && path.back() == '|') {
    why = shown + " ends in '|', which PSPP would run as a command";
    return {};
  }
  if (target == ExportTarget::kStata && path.find('"') != std::string::npos) {
    why = shown + " holds a double quote, which a Stata do-file cannot quote exactly";
    return {};
  }
  std::string name = path;
  // A relative name that a target reads as something else gets "./" in
  // front: PSPP runs a name beginning with '|' and reads "stdin" and "-" as
  // standard input, R expands a leading '~' and fetches a name holding
  // "://", a leading '-' or blank is read as an option or trimmed.
  const bool special = name[0] == '|' || name[0] == '~' || name[0] == '-' || name[0] == ' ' ||
                       name == "stdin" || name.find("://") != std::string::npos;
  if (name[0] != '/' && special) name = "./" + name;
  // Stata adds ".raw" to a name without an extension; a final '.' says
  // there is none.
  if (target == ExportTarget::kStata && name.substr(name.rfind('/') + 1).find('.') == std::string::npos)
    name += '.';
  return name;
}

const char* ExportTargetName(ExportTarget target) {
  switch (target) {
    case ExportTarget::kSpss: return "SPSS";
    case ExportTarget::kR: return "R";
    case ExportTarget::kStata: return "Stata";
    case ExportTarget::kDdi: return "DDI";
  }
  return "";
}

ExportOutcome ExportDictionaryFile(const ExportRequest& request, const std::string& inputPath,
                                   const std::string& outputPath, int fd, FileSystem& fs) {
  ExportOutcome outcome;
  ExportRequest named = request;
  if (!request.dataPath.empty()) {
    std::string why;
    named.dataPath = DataFileName(request.target, request.dataPath, why);
    if (named.dataPath.empty()) {
      outcome.error = {ErrorKind::kRefused, why};
      outcome.dataPathFault = true;
      return outcome;
    }
  }
  // An output that is the dictionary or the data file would replace what it
  // is made from.
  struct stat out;
  const bool outStated = outputPath.empty() ? fs.Fstat(fd, out) == 0 : fs.Stat(outputPath, out) == 0;
  if (outStated && S_ISREG(out.st_mode)) {
    const std::pair<const std::string*, const char*> sources[] = {{&inputPath, "the dictionary"},
                                                                  {&request.dataPath, "the data file"}};
    for (const auto& [path, what] : sources) {
      struct stat in;
      if (path->empty() || *path == "-" || fs.Stat(*path, in) != 0) continue;
      if (in.st_dev == out.st_dev && in.st_ino == out.st_ino) {
        outcome.error = {ErrorKind::kRefused,
                         "the output " +
                             (outputPath.empty() ? std::string("(standard output)") : Quoted(outputPath)) +
                             " is " + what + " " + Quoted(*path) + " itself"};
        outcome.outputFault = true;
        return outcome;
      }
    }
  }
  if (request.target == ExportTarget::kDdi) return ExportDdiFile(inputPath, outputPath, fd, fs);
  try {
    Exporter exporter(named, fs);
    // Items stream, never held: the values of their value sets one at a
    // time, the rest at their end.
    StreamVisitor visit;
    visit.values.value = [&exporter](const CDictItem&, const CDictVSet&, CDictValue& value, uint32_t&,
                                     std::string&) {
      exporter.Value(value);
      return ValueFate::kKeep;
    };
    visit.values.end = [&exporter](const CDictItem&, const CDictVSet&, uint32_t, std::vector<CDictValue>&,
                                   std::string&) { exporter.EndValueSet(); };
    visit.itemEnd = [&exporter](const CDictItem& item) { exporter.EndItem(item); };
    visit.itemEndLabel = true;
    visit.record = [&exporter](const CDictRecord& record) { exporter.EndRecord(record); };
    StreamTarget target;
    target.place = [&exporter](Place place, const std::string* name, std::string&) {
      if (place == Place::kRecord && name == nullptr) exporter.BeginRecord();
    };
    // Every name asked for is known before the first is given: the first
    // reading, the check's, tells each item's name.
    outcome.error = StreamCheckedDictionaryFile(
        fs, inputPath, visit, target, [&exporter](const CDictItem& item) { exporter.Wants(item.name); });
    if (!outcome.error.ok()) return outcome;
    const TextProducer produce = [&](const TextOutput& out) { return exporter.Finish(out, inputPath); };
    if (!exporter.refusal().empty()) {
      outcome.error = {ErrorKind::kRefused, exporter.refusal()};
      outcome.dictionaryFault = true;
      return outcome;
    }
    outcome.warnings = exporter.Warnings();
    if (outputPath.empty()) {
      SpillBuffer text(fs);
      if (!produce(TextOutput{[&](std::string_view piece) { return text.Append(piece); },
                              [&](std::string& piece) {
                                const bool ok = text.Append(piece);
                                piece.clear();
                                return ok;
                              }})) {
        outcome.error = {ErrorKind::kCannotSave,
                         text.error().empty() ? exporter.bufferError() : text.error()};
        return outcome;
      }
      text.ReadBack([&](std::string_view piece) {
        outcome.error = WriteWhole(fs, fd, piece);
        return outcome.error.ok();
      });
      return outcome;
    }
    outcome.error = ReplaceFileAtomically(outputPath, produce, fs);
  } catch (const std::bad_alloc&) {
    outcome.error = {ErrorKind::kUnreadable, "not enough memory to export '" + inputPath + "'"};
  }
  return outcome;
}

}  // namespace korva
