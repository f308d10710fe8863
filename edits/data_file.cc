/*
 * Reads a file of fixed-column lines against a layout made from a dictionary, and hands its lines,
 * fields and faults to a visitor. LayoutBuilder fills the layout, either from a dictionary in
 * memory or from one being streamed, and ends with DataLayout::Finish, which builds the lookup
 * tables that RecordOf and MatchField need. Reader then takes the data in chunks, cuts them into
 * lines, finds the record of each line and checks its fields. Identifiers finds cases met twice;
 * when there are too many for memory it answers only after the last line, so those faults come out
 * of line order.
 */
#include "edits/data_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <new>
#include <set>
#include <unordered_map>
#include <utility>

#include "edits/field_number.h"

namespace korva {

namespace {

// Only the space counts as blank, not a tab, and an empty text is blank too.
bool IsBlank(std::string_view text) {
  for (const char c : text) {
    if (c != ' ') return false;
  }
  return true;
}

std::string_view TrimRight(std::string_view text) {
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

// Whether `text` is UTF-8: no stray continuation byte, no overlong form, no
// surrogate, nothing past U+10FFFF, no character cut at the end.
bool IsUtf8(std::string_view text) {
  // Unsigned bytes are needed here: a plain char may be negative from 0x80 on, and the range tests
  // below would fail.
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  while (p < end) {
    if (*p < 0x80) {
      ++p;
      // ASCII, the usual text, eight bytes at a time.
      for (uint64_t eight; end - p >= 8; p += 8) {
        std::memcpy(&eight, p, 8);
        // A set top bit marks a byte that is not ASCII. p stays at the start of these eight bytes,
        // and the outer loop goes through them one by one.
        if ((eight & 0x8080808080808080ULL) != 0) break;
      }
      continue;
    }
    int more;
    uint32_t c;
    // A lead byte of 0xC0 or 0xC1 could only start an overlong form, so two-byte characters begin
    // at 0xC2.
    if (*p >= 0xC2 && *p <= 0xDF) {
      more = 1;
      c = *p & 0x1F;
    } else if (*p >= 0xE0 && *p <= 0xEF) {
      more = 2;
      c = *p & 0x0F;
    } else if (*p >= 0xF0 && *p <= 0xF4) {
      more = 3;
      c = *p & 0x07;
    } else {
      return false;
    }
    // The character takes more + 1 bytes; this test keeps the loop below from reading past the
    // end.
    if (end - p <= more) return false;
    for (int k = 1; k <= more; ++k) {
      if ((p[k] & 0xC0) != 0x80) return false;
      c = (c << 6) | (p[k] & 0x3F);
    }
    // The lead byte alone does not rule out all bad forms: E0 80 80 decodes to 0, below 0x800, and
    // ED A0 80 decodes to the surrogate 0xD800. Both are turned down here.
    if ((more == 2 && (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF))) ||
        (more == 3 && (c < 0x10000 || c > 0x10FFFF)))
      return false;
    p += more + 1;
  }
  return true;
}

// A field or code in a reason, in single quotes: control bytes, and every
// byte of 0x80 and above where the text is not UTF-8, as \xHH, so that the
// reason is UTF-8 whatever the data hold.
std::string Shown(std::string_view text) {
  // Decided once for the whole text: a single bad byte makes every byte from 0x80 on appear
  // escaped, even those of well-formed characters.
  const bool utf8 = IsUtf8(text);
  std::string shown = "'";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f || (byte >= 0x80 && !utf8)) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      shown += escaped;
    } else {
      shown += c;
    }
  }
  return shown + "'";
}

// 10 to the power of 0 to 22: each a double exactly, as std::pow gives it.
constexpr double kPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                   1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// The field's number by FieldNumber's rule, without its copy for the usual
// field of blanks and at most 15 digits: such digits are a double exactly, as
// strtod reads them, and the implied decimals divide them as FieldNumber does.
// Returns false for a field that is no number.
bool ReadNumber(std::string_view field, int32_t decimals, double& number) {
  const char* p = field.data();
  const char* const end = p + field.size();
  while (p < end && *p == ' ') ++p;
  bool negative = false;
  // The sign must come right before the digits; a blank between them leaves no digit at first, and
  // the field goes to FieldNumber.
  if (p < end && (*p == '-' || *p == '+')) negative = *p++ == '-';
  const char* const first = p;
  int64_t n = 0;
  // The cast makes a character below '0' wrap to a large value, so one comparison tests both ends
  // of the digit range. Fifteen digits stay below 2 to the power of 53, so n converts to a double
  // without rounding.
  while (p < end && static_cast<unsigned char>(*p - '0') <= 9 && p - first < 15) {
    n = n * 10 + (*p - '0');
    ++p;
  }
  const char* q = p;
  while (q < end && *q == ' ') ++q;
  // No digit, a sixteenth digit, a decimal point or any other character after the digits leaves
  // the decision to FieldNumber. number is left untouched when that finds none.
  if (p == first || q != end) {
    const std::optional<double> slow = FieldNumber(field, decimals);
    if (slow) number = *slow;
    return slow.has_value();
  }
  double value = static_cast<double>(n);
  // The sign is applied to the double and not to n, so that "-0" keeps its sign.
  if (negative) value = -value;
  // With 2 decimals the field " -1250" gives n = 1250, then -1250, then -12.5.
  if (decimals > 0) value /= decimals <= 22 ? kPowersOfTen[decimals] : std::pow(10.0, decimals);
  number = value;
  return true;
}

// A record's members as the layout is built, before its end.
class LayoutBuilder {
 public:
  // The calls follow the dictionary's order: BeginLevel, then for each record BeginRecord, its
  // Items and EndRecord, and Finish once at the end. The layout is filled in place and must
  // outlive the builder.
  explicit LayoutBuilder(DataLayout& layout) : layout_(layout) {}

  void BeginLevel() {
    DataLevel& level = layout_.levels.emplace_back();
    (void)level;
    // The next record begun becomes the head of this level.
    firstInLevel_ = true;
  }
  void LevelName(const std::string& name) { layout_.levels.back().name = name; }

  void BeginRecord() {
    // A record that comes before any level gets a level of its own, so that its level place is
    // never negative.
    if (layout_.levels.empty()) BeginLevel();
    DataRecord& record = layout_.records.emplace_back();
    record.level = static_cast<int32_t>(layout_.levels.size()) - 1;
    record.head = firstInLevel_;
    firstInLevel_ = false;
    // The items of a record stand together in layout_.items; this place and the count set by
    // EndRecord are all that ties them to it.
    record.firstItem = static_cast<int32_t>(layout_.items.size());
    nextColumn_ = 1;
  }

  void Item(const CDictItem& source) {
    DataItem item;
    item.name = source.name;
    item.record = static_cast<int32_t>(layout_.records.size()) - 1;
    // An item without a start follows the one before it: after an item at column 5 of length 3,
    // the next stands at column 8.
    item.start = source.start > 0 ? source.start : nextColumn_;
    item.length = source.length;
    item.decimals = source.decimals;
    item.numeric = source.contentType == 0;
    nextColumn_ = item.start + item.length;
    // Both ends are set even without a value set, which leaves an empty range of codes.
    item.codesBegin = item.codesEnd = static_cast<uint32_t>(layout_.codes.size());
    item.specialsBegin = static_cast<uint32_t>(layout_.specials.size());
    // Only the first value set is taken; fields are not checked against further ones.
    if (!source.valueSets.empty()) {
      const CDictVSet& vset = source.valueSets.front();
      item.hasValueSet = true;
      item.valueSet = vset.name;
      item.values = vset.valueCount();
      for (int v = 0; v < vset.valueCount(); ++v) {
        const CDictValue& value = vset.values[static_cast<size_t>(v)];
        // One entry for each value, 0 for an ordinary one, so that specialsBegin plus the value's
        // place finds it.
        layout_.specials.push_back(value.isSpecial ? value.specialCode : 0);
        for (const CDictVPair& pair : value.pairs) {
          DataCode code;
          // Codes are added value after value, so their value places never go down within an item.
          // MatchField relies on this when it returns the first match.
          code.value = v;
          code.blank = IsBlank(pair.from);
          if (item.numeric) {
            if (!code.blank) {
              const std::optional<double> from = FieldNumber(pair.from, item.decimals);
              if (!from) continue;  // no number: matches nothing
              code.from = code.to = *from;
              // A blank upper end means a single value, already set as from = to. An upper end
              // that is no number also leaves the code at that single value.
              if (!IsBlank(pair.to)) {
                const std::optional<double> to = FieldNumber(pair.to, item.decimals);
                if (to) code.to = *to;
              }
            }
          } else if (!code.blank) {
            const std::string_view from = TrimRight(pair.from);
            const std::string_view to = TrimRight(pair.to);
            // Both ends go into one shared string, back to back: "A" to "F" adds "AF" with lengths
            // 1 and 1. A toLength of 0 marks a single value.
            code.text = static_cast<uint32_t>(layout_.texts.size());
            code.textLength = static_cast<uint32_t>(from.size());
            code.toLength = static_cast<uint32_t>(to.size());
            layout_.texts.append(from).append(to);
          }
          item.blankCode = item.blankCode || code.blank;
          layout_.codes.push_back(code);
        }
      }
      item.codesEnd = static_cast<uint32_t>(layout_.codes.size());
    }
    layout_.items.push_back(std::move(item));
  }

  // The name and type code are taken here and not in BeginRecord, because a streamed dictionary
  // hands over the record only after its items.
  void EndRecord(const CDictRecord& source) {
    DataRecord& record = layout_.records.back();
    record.name = source.name;
    record.typeCode = source.typeCode;
    record.itemCount = static_cast<int32_t>(layout_.items.size()) - record.firstItem;
    bool fields = false;
    for (int32_t k = record.firstItem; k < record.firstItem + record.itemCount; ++k) {
      const DataItem& item = layout_.items[static_cast<size_t>(k)];
      // An item of length 0 takes no bytes of the line, so it neither widens the record nor counts
      // as a field.
      if (item.length == 0) continue;
      fields = true;
      // Columns count from 1, so the width is the last column used: start 5 and length 3 give 7.
      record.width = std::max(record.width, item.start + item.length - 1);
    }
    const bool coded = !source.typeCode.empty();
    const int32_t typeStart = source.typeStart > 0 ? source.typeStart : 1;
    const auto typeLength = static_cast<int32_t>(source.typeCode.size());
    // The type code may stand past the last item, and the line must reach that far as well.
    if (coded) record.width = std::max(record.width, typeStart + typeLength - 1);
    // Kept for Finish, in case no record with fields settles where the type code stands.
    if (coded && !firstCodedStart_) firstCodedStart_ = typeStart;
    if (!fields) return;  // a record without fields decides nothing
    // The first record with fields sets the rule for the whole file; each later one is compared
    // with it.
    if (!mixed_) {
      mixed_ = coded;
      layout_.typeStart = typeStart;
      layout_.typeLength = coded ? typeLength : 0;
      firstRecord_ = source.name;
    } else if (*mixed_ != coded) {
      Refuse("record '" + source.name + "' has " + (coded ? "a type code" : "no type code") +
             " and record '" + firstRecord_ + "' " + (coded ? "none" : "one") +
             ": either every record that has items has a type code, or none has");
    } else if (coded && (typeStart != layout_.typeStart || typeLength != layout_.typeLength)) {
      Refuse("the type code of record '" + source.name + "' stands in other columns than that of record '" +
             firstRecord_ + "'");
    }
  }

  Error Finish() {
    // Records without fields but with a type code still name their lines.
    if (!mixed_) {
      // Reached when no record had fields: the first record with a type code then gives the code's
      // length.
      for (const DataRecord& record : layout_.records) {
        if (record.typeCode.empty()) continue;
        mixed_ = true;
        layout_.typeStart = firstCodedStart_.value_or(1);
        layout_.typeLength = static_cast<int32_t>(record.typeCode.size());
        break;
      }
    }
    if (mixed_.value_or(false)) {
      std::set<std::string> codes;
      for (DataRecord& record : layout_.records) {
        if (record.typeCode.empty()) continue;
        // EndRecord returns early for a record without fields and does not compare its code, so
        // the length is checked here for every coded record.
        if (static_cast<int32_t>(record.typeCode.size()) != layout_.typeLength) {
          Refuse("the type code of record '" + record.name +
                 "' stands in other columns than that of record '" + firstRecord_ + "'");
        } else if (!codes.insert(record.typeCode).second) {
          // A code must lead to one record only, or RecordOf could not tell which one a line
          // belongs to.
          Refuse("two records have the type code '" + record.typeCode + "'");
        }
        if (record.head)
          layout_.levels[static_cast<size_t>(record.level)].head =
              static_cast<int32_t>(&record - layout_.records.data());
      }
    } else {
      // A length of 0 tells the reader that lines carry no type code.
      layout_.typeLength = 0;
      for (size_t r = 0; r < layout_.records.size(); ++r) {
        const DataRecord& record = layout_.records[r];
        // Without type codes a head counts only if it has a width, since a record of no width has
        // no fields to read from the line.
        if (record.head && record.width > 0)
          layout_.levels[static_cast<size_t>(record.level)].head = static_cast<int32_t>(r);
      }
    }
    // The tables are built even when the layout is refused; the refusal is returned after that.
    layout_.Finish();
    if (!refusal_.empty()) return {ErrorKind::kRefused, refusal_};
    return {};
  }

 private:
  void Refuse(std::string why) {
    // The first reason stays, as later ones may only follow from it.
    if (refusal_.empty()) refusal_ = std::move(why);
  }

  DataLayout& layout_;
  bool firstInLevel_ = true;
  int32_t nextColumn_ = 1;
  // Unset until a record with fields has ended; then whether that record had a type code.
  std::optional<bool> mixed_;
  std::optional<int32_t> firstCodedStart_;
  std::string firstRecord_;
  std::string refusal_;
};

}  // namespace

// Rebuilds the lookup tables from records, items and codes. They hold places into those vectors,
// so this must run again after any change to them; it clears the old tables first.
void DataLayout::Finish() {
  byCode_.clear();
  // The type code counts towards the width, since the reader keeps only this many bytes of a line
  // and needs the code among them.
  maxWidth = typeLength > 0 ? typeStart + typeLength - 1 : 0;
  for (size_t r = 0; r < records.size(); ++r) {
    maxWidth = std::max(maxWidth, records[r].width);
    if (!records[r].typeCode.empty()) byCode_.emplace_back(records[r].typeCode, static_cast<int32_t>(r));
  }
  std::sort(byCode_.begin(), byCode_.end());
  byByte_.clear();
  // One-byte codes get a table with an entry for each byte value, -1 where no record has it, which
  // spares the binary search on each line.
  if (typeLength == 1) {
    byByte_.assign(256, -1);
    for (const auto& [code, record] : byCode_) byByte_[static_cast<unsigned char>(code[0])] = record;
  }
  // The codes of a long value set, sorted for a binary search.
  order_.clear();
  reach_.clear();
  for (DataItem& item : items) {
    // This mark means that the item's codes are walked one by one: the list is short, or the item
    // is not numeric.
    item.sorted = UINT32_MAX;
    if (!item.numeric || item.codesEnd - item.codesBegin <= kLinearCodes) continue;
    item.sorted = static_cast<uint32_t>(order_.size());
    for (uint32_t k = item.codesBegin; k < item.codesEnd; ++k) {
      // Blank codes are left out, as they have no number to sort by; MatchField looks for them in
      // the full list.
      if (!codes[k].blank) order_.push_back(k);
    }
    // Taken only now because push_back may move the vector's memory and would leave an earlier
    // iterator invalid.
    const auto begin = order_.begin() + item.sorted;
    std::sort(begin, order_.end(), [this](uint32_t a, uint32_t b) {
      return codes[a].from < codes[b].from || (codes[a].from == codes[b].from && a < b);
    });
    item.sortedEnd = static_cast<uint32_t>(order_.size());
    // The highest upper end among this code and those sorted before it. Ranges 1-10, 3-4 and 6-7
    // give 10, 10, 10. One entry is added for each of order_, so both vectors share their places.
    double reach = -HUGE_VAL;
    for (uint32_t k = item.sorted; k < item.sortedEnd; ++k) {
      reach = std::max(reach, codes[order_[k]].to);
      reach_.push_back(reach);
    }
  }
}

int32_t DataLayout::RecordOf(std::string_view code) const {
  if (!byByte_.empty() && code.size() == 1) return byByte_[static_cast<unsigned char>(code[0])];
  // byCode_ is sorted by Finish, and comparing views avoids a copy of the code. The match is
  // exact, blanks included; -1 means that no record has it.
  const auto at = std::lower_bound(byCode_.begin(), byCode_.end(), code,
                                   [](const std::pair<std::string, int32_t>& e, std::string_view c) {
                                     return std::string_view(e.first) < c;
                                   });
  if (at == byCode_.end() || at->first != code) return -1;
  return at->second;
}

// For callers that have only the field and its number. A numeric item whose field is not blank
// matches nothing unless the number is given.
int32_t DataLayout::Match(const DataItem& item, std::string_view field, std::optional<double> number) const {
  if (!item.hasValueSet) return -1;
  return MatchField(item, field, IsBlank(field), number ? &*number : nullptr);
}

// Returns the place of the first value that takes in the field, or -1. The caller states whether
// the field is blank, which saves a second look at its bytes.
int32_t DataLayout::MatchField(const DataItem& item, std::string_view field, bool blank,
                               const double* number) const {
  if (!item.hasValueSet) return -1;
  int32_t found = -1;
  // The sorted codes are not in value order, so the search cannot stop at its first hit and keeps
  // the lowest value place instead.
  const auto better = [&found](int32_t value) {
    if (found < 0 || value < found) found = value;
  };
  if (blank) {
    for (uint32_t k = item.codesBegin; k < item.codesEnd; ++k) {
      if (codes[k].blank) return codes[k].value;  // codes are in value order
    }
    return -1;
  }
  if (item.numeric) {
    if (number == nullptr) return -1;
    const double x = *number;
    if (item.sorted == UINT32_MAX) {
      for (uint32_t k = item.codesBegin; k < item.codesEnd; ++k) {
        const DataCode& c = codes[k];
        // Both ends belong to the range, and the first hit is also the lowest value, as the codes
        // are in value order here.
        if (!c.blank && c.from <= x && x <= c.to) return c.value;
      }
      return -1;
    }
    // The last code starting at or before x, then back while a code before
    // may still reach x.
    const auto begin = order_.begin() + item.sorted;
    const auto end = order_.begin() + item.sortedEnd;
    // Gives the first code that starts above x; from there on none can hold it.
    auto at = std::upper_bound(begin, end, x, [this](double v, uint32_t k) { return v < codes[k].from; });
    for (auto k = at; k != begin;) {
      --k;
      // No code from here back reaches x. With ranges 1-10, 3-4 and 6-7, x = 12 stops at once
      // because 12 is above 10, while x = 8 goes back past 6-7 and 3-4 and finds 1-10.
      if (reach_[static_cast<size_t>(k - order_.begin())] < x) break;
      const DataCode& c = codes[*k];
      if (c.from <= x && x <= c.to) better(c.value);
    }
    return found;
  }
  // Blanks at the end do not count, as they were also cut from the codes when the layout was
  // built.
  const std::string_view text = TrimRight(field);
  for (uint32_t k = item.codesBegin; k < item.codesEnd; ++k) {
    const DataCode& c = codes[k];
    if (c.blank) continue;
    const std::string_view from(texts.data() + c.text, c.textLength);
    if (c.toLength == 0) {
      if (text == from) return c.value;
    } else {
      const std::string_view to(texts.data() + c.text + c.textLength, c.toLength);
      // Compared byte by byte and not by length: "B12" lies in the range "A" to "F", while "FA"
      // comes after "F" and does not.
      if (from <= text && text <= to) return c.value;
    }
  }
  return -1;
}

Error MakeDataLayout(const CDataDict& dict, DataLayout& layout) {
  layout = DataLayout();
  LayoutBuilder build(layout);
  for (const CDictLevel& level : dict.levels) {
    build.BeginLevel();
    build.LevelName(level.name);
    // The head record comes first and the loop then goes on from 0, since BeginRecord takes the
    // first record of a level for its head.
    for (int r = HEAD_RECORD_INDEX; r < level.recordCount(); r = r == HEAD_RECORD_INDEX ? 0 : r + 1) {
      const CDictRecord& record = level.GetRecord(r);
      build.BeginRecord();
      for (const CDictItem& item : record.items) build.Item(item);
      build.EndRecord(record);
    }
  }
  return build.Finish();
}

// For callers with no use for the stream target.
Error ReadDataLayout(FileSystem& fs, const std::string& path, DataLayout& layout) {
  StreamTarget target;
  return ReadDataLayout(fs, path, layout, target);
}

Error ReadDataLayout(FileSystem& fs, const std::string& path, DataLayout& layout, StreamTarget& target) {
  layout = DataLayout();
  try {
    LayoutBuilder build(layout);
    StreamVisitor visit;
    visit.item.wants = [](std::string_view) { return true; };
    visit.item.visit = [&build](CDictItem& item, std::string&) {
      build.Item(item);
      return false;
    };
    visit.record = [&build](const CDictRecord& record) { build.EndRecord(record); };
    // A call without a name begins a level or a record, and a later one brings the name. A
    // record's name is passed over here, as EndRecord takes it from the finished record.
    target.place = [&build](Place place, const std::string* name, std::string&) {
      if (place == Place::kLevel) {
        if (name == nullptr) {
          build.BeginLevel();
        } else {
          build.LevelName(*name);
        }
      } else if (name == nullptr) {
        build.BeginRecord();
      }
    };
    // After such an error the layout may hold the part read so far, without its lookup tables, and
    // should not be used.
    if (Error error = StreamDictionaryFile(fs, path, visit, target); !error.ok()) return error;
    return build.Finish();
  } catch (const std::bad_alloc&) {
    // Lets go of the half-built layout before the message needs memory of its own.
    layout = DataLayout();
    return {ErrorKind::kUnreadable, "not enough memory to read '" + path + "'"};
  }
}

// These words are written out in the CSV and JSON forms, so scripts may depend on them. kCount is
// no kind of its own and gives an empty name.
const char* DataFaultName(DataFaultKind kind) {
  switch (kind) {
    case DataFaultKind::kUnknownRecord: return "unknown-record";
    case DataFaultKind::kBeforeHead: return "before-head";
    case DataFaultKind::kDuplicateId: return "duplicate-id";
    case DataFaultKind::kNotNumber: return "not-a-number";
    case DataFaultKind::kBlank: return "blank";
    case DataFaultKind::kNoValue: return "no-value";
    case DataFaultKind::kShortLine: return "short-line";
    case DataFaultKind::kLongLine: return "long-line";
    case DataFaultKind::kBadUtf8: return "bad-utf8";
    case DataFaultKind::kNul: return "nul-byte";
    case DataFaultKind::kCrLineEnd: return "cr-line-end";
    case DataFaultKind::kCount: break;
  }
  return "";
}

// A line of the wrong length can still be read, so it is only a warning; all other kinds are
// errors.
bool DataFaultIsError(DataFaultKind kind) {
  return kind != DataFaultKind::kShortLine && kind != DataFaultKind::kLongLine;
}

namespace {

// The identifiers of the cases met: a 64-bit hash of each (its level, its
// parent case's hash, its head's fields) with its line, in an open-addressed
// table of kSlots slots kept at most half full (16 MiB). Past that, every
// identifier goes, 16 bytes each, to one of kParts private temporary files
// by the top bits of its hash (64 KiB of each held in memory), and each file
// is gone through once the data are read, in as many passes as it takes for
// each pass's share to fit the table.
class Identifiers {
 public:
  // Must stay a power of two, because Insert wraps around with a mask, and its shift by 44 leaves
  // just the 20 bits needed.
  static constexpr size_t kSlots = size_t{1} << 20;
  static constexpr size_t kParts = 64;

  explicit Identifiers(FileSystem& fs) : fs_(fs) {}

  // The line the identifier was met at before, or 0; past the table's bound
  // the answer waits for Finish.
  int64_t Add(uint64_t hash, int64_t line, int32_t level) {
    // Setting the lowest bit keeps the hash from being 0, which marks an empty slot.
    const Entry entry{hash | 1, Pack(line, level)};
    if (!parts_.empty()) {
      Spill(entry);
      return 0;
    }
    if (table_.empty()) table_.assign(kSlots, Entry{});
    if (const int64_t before = Insert(entry)) return before;
    // At 524288 entries the table is half full. It goes over to the files at this point, so that
    // searches stay short and always meet an empty slot.
    if (++held_ >= kSlots / 2) {
      std::vector<Entry> held;
      held.reserve(held_);
      for (const Entry& e : table_) {
        if (e.hash != 0) held.push_back(e);
      }
      std::sort(held.begin(), held.end(), [](const Entry& a, const Entry& b) { return a.where < b.where; });
      for (size_t k = 0; k < kParts; ++k) parts_.emplace_back(fs_, size_t{64} << 10);
      counts_.assign(kParts, 0);
      // The held entries are written before any later one, so that Finish meets the earlier line
      // first and reports the later one as the duplicate.
      for (const Entry& e : held) Spill(e);
      // Emptied but kept at full size, since Finish uses it again for each pass.
      table_.assign(kSlots, Entry{});
      held_ = 0;
    }
    return 0;
  }

  // For identifiers that went to the files: calls `duplicate(line, level,
  // before)` for each met before. Returns a file's error, empty if none.
  std::string Finish(const std::function<void(int64_t, int32_t, int64_t)>& duplicate) {
    for (size_t part = 0; part < parts_.size(); ++part) {
      // The number of passes is rounded up: 1300000 entries at 524288 a pass take 3. A part with
      // no entries still gets one pass.
      const uint64_t passes = std::max<uint64_t>(1, (counts_[part] + kSlots / 2 - 1) / (kSlots / 2));
      for (uint64_t pass = 0; pass < passes; ++pass) {
        std::fill(table_.begin(), table_.end(), Entry{});
        std::string partial;
        const auto take = [&](const char* bytes) {
          Entry e;
          std::memcpy(&e, bytes, sizeof e);
          // Equal hashes fall into the same pass, so no pair is missed. The hash is multiplied
          // first because all entries of a part share its top bits.
          if (passes > 1 && (e.hash * 0xD6E8FEB86659FD93ULL >> 32) % passes != pass) return;
          if (const int64_t before = Insert(e)) duplicate(Line(e.where), Level(e.where), before);
        };
        // The entries are taken from the pieces as they come; only one cut
        // between two pieces is copied.
        const bool ok = parts_[part].ReadBack([&](std::string_view piece) {
          if (!partial.empty()) {
            // If a piece ended 10 bytes into a 16-byte entry, the first 6 bytes of the next piece
            // complete it.
            const size_t more = std::min(piece.size(), sizeof(Entry) - partial.size());
            partial.append(piece.substr(0, more));
            piece.remove_prefix(more);
            // Even this piece was too short to complete the entry; the next one goes on with it.
            if (partial.size() < sizeof(Entry)) return true;
            take(partial.data());
            partial.clear();
          }
          size_t k = 0;
          for (; k + sizeof(Entry) <= piece.size(); k += sizeof(Entry)) take(piece.data() + k);
          partial.assign(piece.substr(k));
          return true;
        });
        if (!ok) return parts_[part].error();
      }
      parts_[part] = SpillBuffer(fs_, 0);
    }
    return {};
  }

 private:
  struct Entry {
    uint64_t hash = 0;   // 0: an empty slot
    uint64_t where = 0;  // the line, and the level above bit 40
  };
  static uint64_t Pack(int64_t line, int32_t level) {
    return static_cast<uint64_t>(line) | (static_cast<uint64_t>(level) << 40);
  }
  static int64_t Line(uint64_t where) { return static_cast<int64_t>(where & ((uint64_t{1} << 40) - 1)); }
  static int32_t Level(uint64_t where) { return static_cast<int32_t>(where >> 40); }

  // Returns the line of an entry with the same hash, or stores this one and returns 0. Lines count
  // from 1, so 0 cannot be mistaken for one. The table must have a free slot, or the search would
  // not end.
  int64_t Insert(const Entry& entry) {
    size_t slot = static_cast<size_t>((entry.hash * 0x9E3779B97F4A7C15ULL) >> 44) & (kSlots - 1);
    while (table_[slot].hash != 0) {
      if (table_[slot].hash == entry.hash) return Line(table_[slot].where);
      slot = (slot + 1) & (kSlots - 1);
    }
    table_[slot] = entry;
    return 0;
  }

  void Spill(const Entry& entry) {
    // The top six bits give 0 to 63, one for each of the kParts files, and equal hashes go to the
    // same file.
    const size_t part = static_cast<size_t>(entry.hash >> 58);
    ++counts_[part];
    parts_[part].Append(std::string_view(reinterpret_cast<const char*>(&entry), sizeof entry));
  }

  FileSystem& fs_;
  std::vector<Entry> table_;
  size_t held_ = 0;
  std::vector<SpillBuffer> parts_;
  std::vector<uint64_t> counts_;
};

// The outcome depends on the order of the calls, so the same values in another order give another
// hash.
uint64_t Mix(uint64_t h, uint64_t v) {
  h ^= v + 0x9E3779B97F4A7C15ULL + (h << 6) + (h >> 2);
  h *= 0xBF58476D1CE4E5B9ULL;
  return h ^ (h >> 31);
}

uint64_t HashBytes(uint64_t h, std::string_view bytes) {
  size_t k = 0;
  for (; k + 8 <= bytes.size(); k += 8) {
    uint64_t v;
    std::memcpy(&v, bytes.data() + k, 8);
    h = Mix(h, v);
  }
  uint64_t tail = 0;
  std::memcpy(&tail, bytes.data() + k, bytes.size() - k);
  // The count of bytes left over, 0 to 7, goes into the top byte, so that a tail of "a" differs
  // from "a" followed by a NUL byte.
  return Mix(h, tail ^ (static_cast<uint64_t>(bytes.size() - k) << 56));
}

enum class LineEnd { kLf, kCrLf, kCr, kNone };

class Reader {
 public:
  Reader(FileSystem& fs, const DataLayout& layout, DataVisitor& visit)
      : layout_(layout),
        visit_(visit),
        ids_(fs),
        open_(layout.levels.size(), 0),
        caseKey_(layout.levels.size(), 0),
        inCase_(layout.levels.size()),
        inCaseGlobal_(layout.levels.size(), false) {
    // Only this many bytes of a line are held, however long it is; its full length is counted
    // apart.
    keep_ = static_cast<size_t>(std::max(layout.maxWidth, 1));
  }

  // Takes the data to their end, then closes the last line, then has the waiting duplicates
  // reported. The totals are set only if all of this succeeds. The descriptor stays open.
  Error Read(FileSystem& fs, int fd, const std::string& name, DataReadResult& result) {
    std::vector<char> buffer(kChunk);
    bool any = false;
    char last = '\n';
    for (;;) {
      const ssize_t n = fs.Read(fd, buffer.data(), buffer.size());
      // A signal broke off the read before any data came, so it is simply tried again.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return {ErrorKind::kUnreadable, "cannot read '" + name + "': " + std::strerror(errno)};
      if (n == 0) break;
      any = true;
      last = buffer[static_cast<size_t>(n) - 1];
      Chunk(buffer.data(), buffer.data() + n);
    }
    // A carriage return as the very last byte has no line feed to wait for, so it ends its line
    // alone.
    if (pendingCr_) {
      pendingCr_ = false;
      EndCarried(LineEnd::kCr);
    } else if (carryLength_ > 0) {
      // A last line without a break still counts as a line, but nothing is added after a final
      // break.
      EndCarried(LineEnd::kNone);
    }
    // Empty data count as ending with a line break.
    result.finalLineBreak = !any || last == '\n' || last == '\r';
    const std::string failed =
        ids_.Finish([this](int64_t line, int32_t level, int64_t before) { Duplicate(line, level, before); });
    if (!failed.empty()) return {ErrorKind::kUnreadable, failed};
    result.lines = line_;
    result.records = records_;
    return {};
  }

 private:
  static constexpr size_t kChunk = size_t{1} << 20;

  void Chunk(const char* p, const char* const end) {
    // The chunk before ended in a carriage return, and only the first byte of this one tells
    // whether a line feed belongs to it. Chunks are never empty, so *p can be read.
    if (pendingCr_) {
      pendingCr_ = false;
      if (*p == '\n') {
        EndCarried(LineEnd::kCrLf);
        ++p;
      } else {
        EndCarried(LineEnd::kCr);
      }
    }
    // The next carriage return and NUL byte, each looked for once in a run
    // of lines rather than in each line: both are rare.
    const char* cr = Find(p, end, '\r');
    const char* nul = Find(p, end, '\0');
    while (p < end) {
      // Looked for again only once p has gone past the last one found.
      if (cr < p) cr = Find(p, end, '\r');
      if (nul < p) nul = Find(p, end, '\0');
      const auto* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
      const char* const segmentEnd = nl ? nl : end;
      if (cr < segmentEnd) {
        // In "a\r\nb\rc\n" the first return stands right before the line feed and ends "a" as CR
        // LF; the second does not and ends "b" alone; "c" then ends with the line feed.
        if (cr + 1 == nl) {
          Piece(p, cr, LineEnd::kCrLf, nul);
          p = nl + 1;
        } else if (cr + 1 == end) {
          // The line stays open until the next chunk or the end of the data shows what follows the
          // return.
          Piece(p, cr, LineEnd::kNone, nul);
          pendingCr_ = true;
          p = end;
        } else {
          Piece(p, cr, LineEnd::kCr, nul);
          p = cr + 1;
        }
      } else if (nl) {
        Piece(p, nl, LineEnd::kLf, nul);
        p = nl + 1;
      } else {
        // The buffer is overwritten by the next read, so the start of the unfinished line has to
        // be carried over.
        Piece(p, end, LineEnd::kNone, nul);
        p = end;
      }
    }
  }

  // The first `c` in [p, end), or `end`.
  static const char* Find(const char* p, const char* end, char c) {
    const auto* at = static_cast<const char*>(std::memchr(p, c, static_cast<size_t>(end - p)));
    return at ? at : end;
  }

  // The bytes [p, q) of the current line, ended by `how` (kNone: not yet);
  // `nul` the first NUL byte at or after p (q or past it: none in the piece).
  void Piece(const char* p, const char* q, LineEnd how, const char* nul) {
    const auto size = static_cast<size_t>(q - p);
    const bool hasNul = nul < q;
    // The usual case: the whole line lies in this chunk and is passed on as a view, with no copy.
    if (carryLength_ == 0 && !carrying_ && how != LineEnd::kNone) {
      Line(std::string_view(p, std::min(size, keep_)), static_cast<int64_t>(size), hasNul ? nul - p + 1 : 0,
           how);
      return;
    }
    // Bytes past keep_ are not copied, but carryLength_ goes on counting them for the faults about
    // length.
    if (carry_.size() < keep_) carry_.append(p, std::min(size, keep_ - carry_.size()));
    // Needs carryLength_ before this piece is added: with 10 bytes carried, a NUL byte at offset 2
    // of the piece is at column 13.
    if (carryNul_ == 0 && hasNul) carryNul_ = carryLength_ + (nul - p) + 1;
    carryLength_ += static_cast<int64_t>(size);
    carrying_ = true;
    if (how != LineEnd::kNone) EndCarried(how);
  }

  void EndCarried(LineEnd how) {
    // Line gets a view of carry_, so the clearing has to wait until it returns.
    Line(carry_, carryLength_, carryNul_, how);
    carry_.clear();
    carryLength_ = 0;
    carryNul_ = 0;
    carrying_ = false;
  }

  // The line number is taken from line_ and not from an argument; Duplicate relies on this.
  void Emit(DataFaultKind kind, int64_t column, int32_t item, int32_t record, std::string reason) {
    DataFault fault;
    fault.kind = kind;
    fault.line = line_;
    fault.column = column;
    fault.item = item;
    fault.record = record;
    fault.reason = std::move(reason);
    visit_.Fault(fault);
  }

  // A whole line: its first bytes (at most keep_), its length, the column of
  // its first NUL byte (0: none), its end.
  void Line(std::string_view head, int64_t length, int64_t nul, LineEnd how) {
    ++line_;
    int32_t record = -1;
    if (layout_.typeLength > 0) {
      const auto at = static_cast<size_t>(layout_.typeStart - 1);
      const auto wide = static_cast<size_t>(layout_.typeLength);
      std::string_view code;
      std::string padded;
      // A line too short for its type code is filled up with blanks: with the code at columns 3
      // and 4, "ab7" is looked up as "7 ".
      if (head.size() >= at + wide) {
        code = head.substr(at, wide);
      } else {
        padded = head.size() > at ? std::string(head.substr(at)) : std::string();
        padded.resize(wide, ' ');
        code = padded;
      }
      record = layout_.RecordOf(code);
      if (record < 0) {
        Emit(DataFaultKind::kUnknownRecord, layout_.typeStart, -1, -1,
             "no record has the type code " + Shown(code));
      }
    } else if (!layout_.records.empty()) {
      record = Widest();
    }
    if (nul > 0) Emit(DataFaultKind::kNul, nul, -1, record, "a NUL byte");
    if (how == LineEnd::kCr)
      Emit(DataFaultKind::kCrLineEnd, length + 1, -1, record,
           "the line ends with a carriage return alone; read as a line break");
    // A line of no known record has no fields to check, but its NUL byte and line end have been
    // reported by now.
    if (record < 0) return;
    if (layout_.typeLength > 0) {
      Record(head, length, record);
    } else {
      // Without type codes each record that has a width is read from the same line, so the record
      // count may exceed the line count. Only the widest reports a wrong length, which keeps that
      // fault to one a line.
      for (size_t r = 0; r < layout_.records.size(); ++r) {
        if (layout_.records[r].width > 0 || r == static_cast<size_t>(record))
          Record(head, length, static_cast<int32_t>(r), r == static_cast<size_t>(record));
      }
    }
  }

  // The widest record: in a file of one kind of line, the one a line's
  // length is told against.
  int32_t Widest() {
    // Worked out at the first line and then kept; of several equally wide records the first one
    // wins.
    if (widest_ < 0) {
      widest_ = 0;
      for (size_t r = 0; r < layout_.records.size(); ++r) {
        if (layout_.records[r].width > layout_.records[static_cast<size_t>(widest_)].width)
          widest_ = static_cast<int32_t>(r);
      }
    }
    return widest_;
  }

  void Record(std::string_view head, int64_t length, int32_t r, bool lengthFaults = true) {
    const DataRecord& record = layout_.records[static_cast<size_t>(r)];
    ++records_;
    const auto width = static_cast<size_t>(record.width);
    // Bytes past the record's width are left out, so that fields and visitor see the record's own
    // columns only.
    std::string_view text = head.substr(0, std::min(head.size(), width));
    if (text.size() < width) {
      padded_.assign(text);
      // Blanks fill the text up to the full width, so the substr of each field stays in range. The
      // view in text holds only until padded_ is next written.
      padded_.resize(width, ' ');
      text = padded_;
    }
    if (lengthFaults && length < record.width) {
      // The column is the first one missing: a line of 12 bytes against a width of 20 is reported
      // at column 13.
      Emit(DataFaultKind::kShortLine, length + 1, -1, r,
           "the line is " + std::to_string(length) + " bytes long, shorter than record " +
               Shown(record.name) + " (" + std::to_string(record.width) +
               " bytes): the rest is read as blanks");
    } else if (lengthFaults && length > record.width) {
      Emit(DataFaultKind::kLongLine, record.width + 1, -1, r,
           "the line is " + std::to_string(length) + " bytes long, longer than record " + Shown(record.name) +
               " (" + std::to_string(record.width) + " bytes)");
    }
    // Goes before the visitor's Line, so faults about the record's place and identifier reach the
    // visitor before the line itself, unless they wait for the end.
    Order(record, r, text);
    DataLine line;
    line.line = line_;
    line.record = r;
    line.text = text;
    line.length = length;
    visit_.Line(line);
    for (int32_t k = record.firstItem; k < record.firstItem + record.itemCount; ++k) {
      const DataItem& item = layout_.items[static_cast<size_t>(k)];
      if (item.length == 0) continue;
      Field(line, item, k);
    }
  }

  // Where the record stands among the levels' cases.
  void Order(const DataRecord& record, int32_t r, std::string_view text) {
    const auto level = static_cast<size_t>(record.level);
    for (size_t k = 0; k <= level; ++k) {
      const DataLevel& above = layout_.levels[k];
      // A level is passed over if it has no head or a case of it is open; a head record does not
      // need its own level open.
      if (above.head < 0 || open_[k] || (k == level && record.head)) continue;
      Emit(DataFaultKind::kBeforeHead, 1, -1, r,
           "record " + Shown(record.name) + " comes before the head of level " + Shown(above.name) +
               " (record " + Shown(layout_.records[static_cast<size_t>(above.head)].name) + ")");
      // One missing head is enough: the topmost is reported and the levels below it are not.
      break;
    }
    // Any record of this level, head or not, closes the levels below, so their records need a new
    // head after it.
    for (size_t k = level + 1; k < open_.size(); ++k) open_[k] = 0;
    if (!record.head || layout_.levels[level].head != r) return;
    open_[level] = 1;
    // Starting from the parent case's hash keeps apart equal identifiers under different parents.
    uint64_t hash = Mix(level == 0 ? 0x243F6A8885A308D3ULL : caseKey_[level - 1], level);
    // All fields of the head together form the identifier.
    for (int32_t k = record.firstItem; k < record.firstItem + record.itemCount; ++k) {
      const DataItem& item = layout_.items[static_cast<size_t>(k)];
      if (item.length == 0) continue;
      hash =
          HashBytes(hash, text.substr(static_cast<size_t>(item.start - 1), static_cast<size_t>(item.length)));
    }
    caseKey_[level] = hash;
    // A new case: the cases of the levels below start afresh.
    for (size_t k = level + 1; k < inCase_.size(); ++k) {
      inCase_[k].clear();
      inCaseGlobal_[k] = false;
    }
    // The first level has no parent case, so its identifiers are compared across the whole file
    // from the start.
    if (level == 0 || inCaseGlobal_[level]) {
      if (const int64_t before = ids_.Add(hash, line_, record.level)) Duplicate(line_, record.level, before);
      return;
    }
    // Below the first level an identifier need be told apart only from those
    // of the same parent case, which stand together: they are held while the
    // parent case lasts, up to kInCase, past which they join the file's.
    auto [at, fresh] = inCase_[level].try_emplace(hash, line_);
    if (!fresh) {
      Duplicate(line_, record.level, at->second);
    } else if (inCase_[level].size() > kInCase) {
      // The 65537th distinct identifier brings this about. Each keeps the line it was first met
      // at.
      for (const auto& [h, line] : inCase_[level]) ids_.Add(h, line, record.level);
      inCase_[level].clear();
      inCaseGlobal_[level] = true;
    }
  }

  void Duplicate(int64_t line, int32_t level, int64_t before) {
    const DataLevel& l = layout_.levels[static_cast<size_t>(level)];
    const DataRecord& head = layout_.records[static_cast<size_t>(l.head)];
    int32_t item = -1;
    int64_t column = 1;
    // The fault points at the head's first field; a head without fields gives column 1 and no
    // item.
    for (int32_t k = head.firstItem; k < head.firstItem + head.itemCount; ++k) {
      if (layout_.items[static_cast<size_t>(k)].length > 0) {
        item = k;
        column = layout_.items[static_cast<size_t>(k)].start;
        break;
      }
    }
    // Emit reports at line_, which may be far past this case by now. The old value must come back,
    // as it goes on counting lines and ends up as the total in Read.
    const int64_t saved = line_;
    line_ = line;
    Emit(DataFaultKind::kDuplicateId, column, item, l.head,
         "the identifier of this case of level " + Shown(l.name) + " was met before, at line " +
             std::to_string(before));
    line_ = saved;
  }

  void Field(const DataLine& line, const DataItem& item, int32_t index) {
    DataField field;
    field.item = &item;
    field.index = index;
    field.text = line.text.substr(static_cast<size_t>(item.start - 1), static_cast<size_t>(item.length));
    field.blank = IsBlank(field.text);
    // A field reports at most one fault, the first one found.
    DataFaultKind fault = DataFaultKind::kCount;  // kCount: none
    double number = 0;
    bool isNumber = false;
    if (item.numeric) {
      // A blank numeric field is not a bad number; it becomes a fault only if the value set has no
      // blank value.
      if (!field.blank) {
        isNumber = ReadNumber(field.text, item.decimals, number);
        if (!isNumber) fault = DataFaultKind::kNotNumber;
      }
    } else if (!IsUtf8(field.text)) {
      fault = DataFaultKind::kBadUtf8;
    }
    // A field that is already faulty is not looked up, so a bad number is not reported as missing
    // from the value set too.
    if (item.hasValueSet && fault == DataFaultKind::kCount) {
      if (isNumber && item.sorted == UINT32_MAX) {
        // MatchField's walk of a short value set's codes, here in the loop.
        field.value = -1;
        for (uint32_t k = item.codesBegin; k < item.codesEnd; ++k) {
          const DataCode& c = layout_.codes[k];
          if (!c.blank && c.from <= number && number <= c.to) {
            field.value = c.value;
            break;
          }
        }
      } else {
        field.value = layout_.MatchField(item, field.text, field.blank, isNumber ? &number : nullptr);
      }
      if (field.value < 0) fault = field.blank ? DataFaultKind::kBlank : DataFaultKind::kNoValue;
    }
    if (isNumber) field.number = number;
    // The visitor gets the field even if it is faulty, and before the fault itself.
    visit_.Field(line, field);
    if (fault != DataFaultKind::kCount) FieldFault(fault, field, line.record);
  }

  void FieldFault(DataFaultKind fault, const DataField& field, int32_t record) {
    const DataItem& item = *field.item;
    std::string reason;
    switch (fault) {
      case DataFaultKind::kNotNumber: reason = Shown(field.text) + " is not a number"; break;
      case DataFaultKind::kBadUtf8: reason = Shown(field.text) + " is not valid UTF-8"; break;
      case DataFaultKind::kBlank:
        reason = "a blank field, and no value of value set " + Shown(item.valueSet) + " is blank";
        break;
      // Only kNoValue is left at this point.
      default: reason = Shown(field.text) + " is in no value of value set " + Shown(item.valueSet); break;
    }
    Emit(fault, item.start, field.index, record, std::move(reason));
  }

  const DataLayout& layout_;
  DataVisitor& visit_;
  Identifiers ids_;
  // Nonzero for each level that has a case open.
  std::vector<uint8_t> open_;  // bytes, not bits: read at every line
  // The hash of the latest case of each level, from which the hashes of the cases below it are
  // made.
  std::vector<uint64_t> caseKey_;
  static constexpr size_t kInCase = size_t{1} << 16;
  // For each level, the hashes met within the present parent case, with the line of the first
  // meeting.
  std::vector<std::unordered_map<uint64_t, int64_t>> inCase_;
  std::vector<bool> inCaseGlobal_;
  size_t keep_ = 1;
  int64_t line_ = 0;
  int64_t records_ = 0;
  std::string carry_;
  int64_t carryLength_ = 0;
  int64_t carryNul_ = 0;
  bool carrying_ = false;
  // Set while a carriage return at the end of a chunk waits for the byte after it.
  bool pendingCr_ = false;
  std::string padded_;
  int32_t widest_ = -1;
};

}  // namespace

// Leaves the descriptor open for the caller. If memory runs out this is returned as an error, but
// what the visitor was given before then stands.
DataReadResult ReadDataDescriptor(FileSystem& fs, int fd, const std::string& name, const DataLayout& layout,
                                  DataVisitor& visit) {
  DataReadResult result;
  try {
    Reader reader(fs, layout, visit);
    result.error = reader.Read(fs, fd, name, result);
  } catch (const std::bad_alloc&) {
    result.error = {ErrorKind::kUnreadable, "not enough memory to read '" + name + "'"};
  }
  return result;
}

DataReadResult ReadDataFile(FileSystem& fs, const std::string& path, const DataLayout& layout,
                            DataVisitor& visit) {
  // A path of "-" means standard input, which is not closed afterwards.
  if (path == "-") return ReadDataDescriptor(fs, 0, "standard input", layout, visit);
  DataReadResult result;
  const int fd = fs.Open(path, O_RDONLY | O_NOCTTY | O_CLOEXEC, 0);
  if (fd < 0) {
    // Saved at once, because building the message may change errno.
    const int saved = errno;
    result.error = {saved == ENOENT ? ErrorKind::kNotFound : ErrorKind::kUnreadable,
                    "cannot open '" + path + "': " + std::strerror(saved)};
    return result;
  }
  // Opening a directory for reading succeeds and only the read would fail, so it is told apart
  // here with a clearer message. If Fstat fails, the reading is tried all the same.
  if (struct stat st; fs.Fstat(fd, st) == 0 && S_ISDIR(st.st_mode)) {
    fs.Close(fd);
    result.error = {ErrorKind::kUnreadable, "cannot read '" + path + "': it is a directory"};
    return result;
  }
  result = ReadDataDescriptor(fs, fd, path, layout, visit);
  fs.Close(fd);
  return result;
}

}  // namespace korva
