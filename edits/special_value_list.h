// The listing of every special value of a dictionary file, one row each, for
// reading, for spreadsheets (CSV) and for scripts (JSON lines).
#ifndef KORVA_EDITS_SPECIAL_VALUE_LIST_H_
#define KORVA_EDITS_SPECIAL_VALUE_LIST_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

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

// How many columns of a terminal `text` takes: each character of UTF-8 as
// the C library's C.UTF-8 locale has it (a wide East Asian character 2, a
// combining mark 0; 1 each where that locale is missing), each byte that is
// not part of a UTF-8 character 1.
size_t DisplayWidth(std::string_view text);

// The text form's columns are as wide as their widest cell, so its rows wait
// as their cells: TextCells gives a row's, each as shown, joined by
// kCellEnd and ended by a line feed (no cell holds either).
inline constexpr char kCellEnd = '\x1f';
std::string TextCells(const SpecialValueRow& row);

// How wide each column of the text form is on screen, the label's (the
// last, never padded) aside: at first as wide as its head.
struct TextWidths {
  static constexpr size_t kPadded = 8;
  std::array<size_t, kPadded> columns;
  TextWidths();
  // Widens the columns for a row's cells (TextCells) or another's widths.
  void Add(std::string_view cells);
  void Add(const TextWidths& other);
};

// A row of the text form from its cells, with its line end.
std::string TextLine(std::string_view cells, const TextWidths& widths);

// What comes before the rows: the text form's column heads, the columns
// `widths` wide; CSV's header row; nothing for JSON.
std::string ListHeader(ListFormat format, const TextWidths& widths = {});

// One row with its line end: the text form in columns `widths` wide, CSV by
// RFC 4180 (fields quoted where they need it, CRLF), JSON one object on one
// line. A file name that is not UTF-8 is written in JSON with U+FFFD for
// each byte that is not part of a character, and its bytes whole, in
// base64, in a member "file-bytes" after "file" (absent for a name in UTF-8).
std::string FormatRow(const SpecialValueRow& row, ListFormat format, const TextWidths& widths = {});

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
