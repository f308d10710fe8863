// The one reader of the fixed-width data file a dictionary describes: each
// line one record, told by the type code at the dictionary's `typeStart`
// where the file holds several kinds of record; each item's field at its
// `start`, `length` bytes wide, with `decimals` implied. A level's head record
// begins a case of that level, the records of a level follow its head, and
// levels nest in their order.
//
// The reader takes the file once, in chunks, whatever stands at the path (a
// regular file, a FIFO, standard input as "-"): it holds a chunk and, of a
// line that runs over the chunk's end, only the bytes its widest record
// reads. Each record line goes to a DataVisitor with its fields read (blank,
// number, the value of the first value set it matches), and so does each
// fault the reader finds. `korva-dict check --data`, the codebook and the
// export all read the data through it.
#ifndef KORVA_EDITS_DATA_FILE_H_
#define KORVA_EDITS_DATA_FILE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dictionary/dictionary_file.h"
#include "dictionary/error.h"
#include "dictionary/model.h"

namespace korva {

// A code of an item's first value set, as the reader matches fields with it:
// one pair of one value. A numeric item's codes are numbers read by
// FieldNumber (edits/field_number.h) with the item's decimals, a text item's
// are texts without their trailing blanks. A code that is empty or all blanks
// stands for a blank field, for either kind of item. A numeric code that is no
// number matches no field.
struct DataCode {
  double from = 0;          // numeric items: the number, or the range's first
  double to = 0;            // numeric items: the range's last (`from` for one code)
  uint32_t text = 0;        // text items: where `from` and `to` stand in the layout's
  uint32_t textLength = 0;  // text, `from` first, then `to`
  uint32_t toLength = 0;    // 0: a single code
  int32_t value = 0;        // the value's place in the value set, from 0
  bool blank = false;       // the code stands for a blank field
};

// One item as the data file holds it.
struct DataItem {
  std::string name;
  int32_t record = 0;  // its record's place in DataLayout::records
  int32_t start = 1;   // first column, from 1 (an absent `start` resolved)
  int32_t length = 0;  // bytes; an item 0 bytes wide has no field
  int32_t decimals = 0;
  bool numeric = true;
  // The item has value sets: its fields are matched with the codes of the
  // first (`valueSet` its name, `values` how many values it has).
  bool hasValueSet = false;
  std::string valueSet;
  int32_t values = 0;
  bool blankCode = false;  // a code of the first value set is blank
  // Its codes in DataLayout::codes, [codesBegin, codesEnd), and its values'
  // special codes in DataLayout::specials from `specialsBegin` (0: ordinary).
  uint32_t codesBegin = 0, codesEnd = 0;
  uint32_t specialsBegin = 0;
  // Set by DataLayout::Finish: a long value set's codes, sorted, in the
  // layout's own index; UINT32_MAX: matched one code after the other.
  uint32_t sorted = UINT32_MAX, sortedEnd = 0;
};

struct DataRecord {
  std::string name;
  int32_t level = 0;  // its level's place in DataLayout::levels
  bool head = false;  // the level's head record
  std::string typeCode;
  int32_t firstItem = 0;  // its items in DataLayout::items
  int32_t itemCount = 0;
  // The last column its items (and its type code) reach: a shorter line
  // is read as if blanks followed, a longer one is warned of.
  int32_t width = 0;
};

struct DataLevel {
  std::string name;
  // The place of its head record in DataLayout::records, or -1 where no
  // line can be its head (the head has no type code in a file of several
  // kinds of record): its records then need no head before them.
  int32_t head = -1;
};

// What the reader knows of a dictionary: its levels, records and items, and
// the codes of each item's first value set; no label. Memory: each item's
// name and about 100 bytes, each code of a first value set 40 bytes and its
// text, each value 4.
class DataLayout {
 public:
  std::vector<DataLevel> levels;
  std::vector<DataRecord> records;  // in walk order: each level's head first
  std::vector<DataItem> items;      // in walk order
  std::vector<DataCode> codes;
  std::vector<int32_t> specials;  // each value's special code, 0: ordinary
  std::string texts;              // the text codes
  // Where the type code stands; typeLength 0: the file holds one kind of
  // line, and each line is a record of every record that has items.
  int32_t typeStart = 1;
  int32_t typeLength = 0;

  // The record whose type code `code` is, -1 when none is.
  int32_t RecordOf(std::string_view code) const;
  // The value of the item's first value set whose code `field` matches (the
  // first in the value set's order, where several do), -1 when none does
  // or the item has no value set. `number` is the field's number for a
  // numeric item (none for a blank field or one that is no number).
  int32_t Match(const DataItem& item, std::string_view field, std::optional<double> number) const;
  // The same, with what the reader already knows of the field: whether it
  // is blank, and its number (null: none).
  int32_t MatchField(const DataItem& item, std::string_view field, bool blank, const double* number) const;
  // The special code of the item's value `value` (0: ordinary).
  int32_t Special(const DataItem& item, int32_t value) const {
    return specials[item.specialsBegin + static_cast<uint32_t>(value)];
  }
  // The widest record's width: the most the reader holds of a line.
  int32_t maxWidth = 0;

  // Makes the lookups once the members above are set (MakeDataLayout and
  // ReadDataLayout call it).
  void Finish();

 private:
  // A value set of more codes than this is matched by a binary search.
  static constexpr uint32_t kLinearCodes = 16;
  std::vector<std::pair<std::string, int32_t>> byCode_;  // sorted by code
  std::vector<int32_t> byByte_;  // codes of one byte: the record of each byte, -1 none
  std::vector<uint32_t> order_;  // the codes of long value sets, by `from`
  std::vector<double> reach_;    // the largest `to` up to each of order_
};

// The layout of a dictionary in memory.
Error MakeDataLayout(const CDataDict& dict, DataLayout& layout);
// The layout of the dictionary at `path`, streamed an item at a time (never
// held whole). Besides the reader's own errors, a kRefused one, without a
// line, for a dictionary no data file can follow: records with items of
// which some have a type code and some none, type codes in other columns
// than the first record's, two records with one type code.
Error ReadDataLayout(FileSystem& fs, const std::string& path, DataLayout& layout);
// The same, the stream's other callers (`unknownMember`, say) given by `target`
// (its `place` is the layout's own).
Error ReadDataLayout(FileSystem& fs, const std::string& path, DataLayout& layout, StreamTarget& target);

// What the reader finds wrong in a data file.
enum class DataFaultKind : int32_t {
  kUnknownRecord,  // error: no record has the line's type code
  kBeforeHead,     // error: a record before the head of its level (or a level above)
  kDuplicateId,    // error: a head's identifier met before within its parent case
  kNotNumber,      // error: a numeric field that is not a number
  kBlank,          // error: a blank numeric field, no code of the value set blank
  kNoValue,        // error: a code in no value of the item's first value set
  kShortLine,      // warning: the line is shorter than its record
  kLongLine,       // warning: the line is longer than its record
  kBadUtf8,        // error: a text field that is not valid UTF-8
  kNul,            // error: a NUL byte in the line
  kCrLineEnd,      // error: a line ended by a carriage return alone
  kCount,
};

// The word of a fault's kind in the summary, CSV and JSON: "unknown-record",
// "before-head", "duplicate-id", "not-a-number", "blank", "no-value",
// "short-line", "long-line", "bad-utf8", "nul-byte", "cr-line-end".
const char* DataFaultName(DataFaultKind kind);
bool DataFaultIsError(DataFaultKind kind);

struct DataFault {
  DataFaultKind kind = DataFaultKind::kUnknownRecord;
  int64_t line = 0;    // from 1
  int64_t column = 0;  // from 1, in bytes: where the field starts, or where the
                       // line's fault stands (its type code, its end, the byte)
  // The item (its place in DataLayout::items), or -1 for a fault of the
  // line, whose record is then `record` (-1 where the line is no record's).
  int32_t item = -1;
  int32_t record = -1;
  std::string reason;
};

// A field of a record line, read.
struct DataField {
  const DataItem* item = nullptr;
  int32_t index = 0;             // the item's place in DataLayout::items
  std::string_view text;         // `length` bytes, blanks past a short line's end
  bool blank = false;            // all blanks
  std::optional<double> number;  // numeric items: the field's number
  int32_t value = -1;            // the first value set's value it matches, -1: none
};

// A record line: one record of the file.
struct DataLine {
  int64_t line = 0;
  int32_t record = 0;     // its place in DataLayout::records
  std::string_view text;  // up to the record's width, blanks past a short line's end
  int64_t length = 0;     // the line's whole length, its end left out
};

// What the reader hands each record line, field and fault to. Every method
// has a default that does nothing.
class DataVisitor {
 public:
  virtual ~DataVisitor() = default;
  // Before its fields.
  virtual void Line(const DataLine& line) { (void)line; }
  // Each field of the line's record, in the record's order (items 0 bytes
  // wide left out), after the line's faults and before the field's own.
  virtual void Field(const DataLine& line, const DataField& field) {
    (void)line;
    (void)field;
  }
  // Each fault, in the order of the file; duplicate identifiers found only
  // once the file is read (past the bound of those held in memory) come
  // at the end.
  virtual void Fault(const DataFault& fault) { (void)fault; }
};

struct DataReadResult {
  Error error;                 // the file cannot be opened or read (kNotFound, kUnreadable)
  int64_t lines = 0;           // the lines read
  int64_t records = 0;         // the record lines handed over
  bool finalLineBreak = true;  // the file ends with a line break (or is empty)
};

// Reads the data file at `path` ("-": standard input) once, in chunks,
// against `layout`, handing each record line and its fields and every fault
// to `visit`.
DataReadResult ReadDataFile(FileSystem& fs, const std::string& path, const DataLayout& layout,
                            DataVisitor& visit);
// The same on the open descriptor `fd`, which stays the caller's; `name`
// is what an error says.
DataReadResult ReadDataDescriptor(FileSystem& fs, int fd, const std::string& name, const DataLayout& layout,
                                  DataVisitor& visit);

}  // namespace korva

#endif  // KORVA_EDITS_DATA_FILE_H_
