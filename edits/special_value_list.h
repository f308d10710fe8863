// The listing of every special value of a dictionary file, one row each, for
// reading, for spreadsheets (CSV) and for scripts (JSON lines).
#ifndef KORVA_EDITS_SPECIAL_VALUE_LIST_H_
#define KORVA_EDITS_SPECIAL_VALUE_LIST_H_

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "dictionary/dictionary_file.h"
#include "dictionary/error.h"
#include "dictionary/model.h"

namespace korva {

// One special value (isSpecial set, whatever its code) and where it stands.
struct SpecialValueRow {
  std::string file;
  std::string level;
  std::string record;
  std::string item;
  std::string valueSet;
  CDictValue value;
  bool operator==(const SpecialValueRow&) const = default;
};

// Reads the dictionary at `path` once, in chunks, and calls `row` for each of
// its special values in walk order, as soon as it is known to stand there:
// memory is bounded by the largest value set, not by the file. Returns the
// error of a file that cannot be read or is not a dictionary; the rows before
// a fault found part way have been given out by then.
Error ListSpecialValues(const std::string& path, const std::function<void(const SpecialValueRow&)>& row,
                        FileSystem& fs = FileSystem::Default());

enum class ListFormat { kText, kCsv, kJson };

// "MISSING", "NOTAPPL", "DEFAULT", or any other code in decimal.
std::string SpecialKindName(int32_t code);

// The pairs of a value as a text: each pair FROM or FROM..TO, joined by
// ", "; `quoted` puts each FROM and TO in JSON's quotes, so that blanks show.
std::string PairsText(const CDictValue& value, bool quoted);

// What comes before the rows: the text form's column heads, with the file
// column `fileWidth` wide; CSV's header row; nothing for JSON.
std::string ListHeader(ListFormat format, size_t fileWidth);

// One row with its line end: the text form in columns, CSV by RFC 4180
// (fields quoted where they need it, CRLF), JSON one object on one line.
std::string FormatRow(const SpecialValueRow& row, ListFormat format, size_t fileWidth);

// How many special values of each code were listed.
struct KindCounts {
  std::map<int32_t, int64_t> byCode;
  void Add(const CDictValue& value) { ++byCode[value.specialCode]; }
};

// The counts as the text form ends: a blank line, then one line per kind met
// (MISSING, NOTAPPL and DEFAULT first, other codes after them) and the total.
std::string FormatCounts(const KindCounts& counts);

}  // namespace korva

#endif  // KORVA_EDITS_SPECIAL_VALUE_LIST_H_
