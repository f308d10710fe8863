// The dictionary file's format, stated once: for each kind of object, its
// known members in the order of the layout, each with whether the file must
// have it, what kind of value it holds, and what stands for it when the file
// has none. The reader (json_stream.cc), the writer (json_writer.cc) and the
// checks of required members read these rows; no other file spells a
// member's name. Adding a member is one row here plus its field in model.h,
// and its reading and writing where the rows' kind is handled.
#ifndef KORVA_DICTIONARY_FORMAT_H_
#define KORVA_DICTIONARY_FORMAT_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace korva {

// The version of the file format this program reads and writes. A file that
// says another version is refused, never guessed at.
inline constexpr int64_t kFormatVersion = 1;

// The largest item length a file may hold. Real fixed-width records stay far
// below it; the bound keeps a typo from sizing the standard values in
// gigabytes.
inline constexpr int32_t kMaxItemLength = 99999;

// The last column a fixed-width record may use for an item's first column or
// its record's type code: far past any real record, still an int32_t with
// room for a width added to it.
inline constexpr int32_t kMaxColumn = 9999999;

// The most implied decimal places an item may have; a numeric field of more
// than 15 significant digits is beyond what any analysis tool holds exactly.
inline constexpr int32_t kMaxDecimals = 15;

// What an item's contentType holds: 0 numeric, anything else alphanumeric.
inline constexpr std::string_view kContentTypeWords[] = {"numeric", "alpha"};
inline constexpr std::string_view ContentTypeWord(int32_t contentType) {
  return kContentTypeWords[contentType == 0 ? 0 : 1];
}

enum class Presence {
  kRequired,       // the file must have it
  kDefault,        // absent, it takes its default, and the writer writes that
  kOmitWhenEmpty,  // absent, it is empty (an integer: 0), and the writer leaves it out then
};

enum class ValueKind {
  kConstant,  // an integer that must be the one the format says (the version)
  kText,      // a JSON string
  kInteger,   // a JSON integer, in a range
  kWord,      // a JSON string out of a fixed set
  kSpecial,   // a special value's kind: a name or an integer code
  kObject,    // an object of the kind that follows in the walk
  kList,      // an array of objects of that kind
};

struct Member {
  std::string_view name;
  Presence presence;
  ValueKind kind;
  // The JSON text the writer writes for the member when the file has none
  // (kDefault); empty otherwise. A kObject member's default is an object
  // with every member at its own default.
  std::string_view absent;
};

// Rows in the order of the layout: the writer writes the members in it.
inline constexpr Member kDictionaryMembers[] = {
    {"version", Presence::kDefault, ValueKind::kConstant, "1"},
    {"name", Presence::kDefault, ValueKind::kText, "\"\""},
    {"label", Presence::kDefault, ValueKind::kText, "\"\""},
    {"levels", Presence::kRequired, ValueKind::kList, "[]"},
};
inline constexpr Member kLevelMembers[] = {
    {"name", Presence::kDefault, ValueKind::kText, "\"\""},
    {"label", Presence::kDefault, ValueKind::kText, "\"\""},
    {"head", Presence::kDefault, ValueKind::kObject, "{}"},
    {"records", Presence::kDefault, ValueKind::kList, "[]"},
};
inline constexpr Member kRecordMembers[] = {
    {"name", Presence::kDefault, ValueKind::kText, "\"\""},
    {"label", Presence::kDefault, ValueKind::kText, "\"\""},
    {"items", Presence::kDefault, ValueKind::kList, "[]"},
    // Members left out at their defaults come after the lists: one placed
    // before a list would, when absent, make the reader step over the list
    // and come back to it in every file that lacks it.
    // The code that marks this record's lines in a data file of several
    // kinds of record; absent, the record has none.
    {"typeCode", Presence::kOmitWhenEmpty, ValueKind::kText, ""},
    // The column of the code's first byte; absent (0), column 1.
    {"typeStart", Presence::kOmitWhenEmpty, ValueKind::kInteger, ""},
};
inline constexpr Member kItemMembers[] = {
    {"name", Presence::kRequired, ValueKind::kText, ""},
    {"label", Presence::kDefault, ValueKind::kText, "\"\""},
    {"length", Presence::kRequired, ValueKind::kInteger, ""},
    {"contentType", Presence::kDefault, ValueKind::kWord, "\"numeric\""},
    {"valueSets", Presence::kDefault, ValueKind::kList, "[]"},
    // After the list, as a record's type code is.
    // The item's first column; absent (0), right after the item before it
    // in its record, the first item at column 1.
    {"start", Presence::kOmitWhenEmpty, ValueKind::kInteger, ""},
    // Implied decimal places: the field 12345 with 2 reads as 123.45.
    {"decimals", Presence::kOmitWhenEmpty, ValueKind::kInteger, ""},
};
inline constexpr Member kValueSetMembers[] = {
    {"name", Presence::kDefault, ValueKind::kText, "\"\""},
    {"label", Presence::kDefault, ValueKind::kText, "\"\""},
    {"values", Presence::kDefault, ValueKind::kList, "[]"},
};
inline constexpr Member kValueMembers[] = {
    {"label", Presence::kDefault, ValueKind::kText, "\"\""},
    {"keyword", Presence::kOmitWhenEmpty, ValueKind::kText, ""},
    {"special", Presence::kOmitWhenEmpty, ValueKind::kSpecial, ""},
    {"pairs", Presence::kDefault, ValueKind::kList, "[]"},
};
inline constexpr Member kPairMembers[] = {
    {"from", Presence::kDefault, ValueKind::kText, "\"\""},
    {"to", Presence::kOmitWhenEmpty, ValueKind::kText, ""},
};

// The place of the member `name` among `rows`; a name that is not there
// does not compile.
template <size_t N>
consteval size_t PlaceOf(const Member (&rows)[N], std::string_view name) {
  for (size_t i = 0; i < N; ++i) {
    if (rows[i].name == name) return i;
  }
  throw "no such member";
}

// The places the code names, one per member.
inline constexpr size_t kDictionaryVersion = PlaceOf(kDictionaryMembers, "version");
inline constexpr size_t kDictionaryName = PlaceOf(kDictionaryMembers, "name");
inline constexpr size_t kDictionaryLabel = PlaceOf(kDictionaryMembers, "label");
inline constexpr size_t kDictionaryLevels = PlaceOf(kDictionaryMembers, "levels");
inline constexpr size_t kLevelName = PlaceOf(kLevelMembers, "name");
inline constexpr size_t kLevelLabel = PlaceOf(kLevelMembers, "label");
inline constexpr size_t kLevelHead = PlaceOf(kLevelMembers, "head");
inline constexpr size_t kLevelRecords = PlaceOf(kLevelMembers, "records");
inline constexpr size_t kRecordName = PlaceOf(kRecordMembers, "name");
inline constexpr size_t kRecordLabel = PlaceOf(kRecordMembers, "label");
inline constexpr size_t kRecordTypeCode = PlaceOf(kRecordMembers, "typeCode");
inline constexpr size_t kRecordTypeStart = PlaceOf(kRecordMembers, "typeStart");
inline constexpr size_t kRecordItems = PlaceOf(kRecordMembers, "items");
inline constexpr size_t kItemName = PlaceOf(kItemMembers, "name");
inline constexpr size_t kItemLabel = PlaceOf(kItemMembers, "label");
inline constexpr size_t kItemStart = PlaceOf(kItemMembers, "start");
inline constexpr size_t kItemLength = PlaceOf(kItemMembers, "length");
inline constexpr size_t kItemDecimals = PlaceOf(kItemMembers, "decimals");
inline constexpr size_t kItemContentType = PlaceOf(kItemMembers, "contentType");
inline constexpr size_t kItemValueSets = PlaceOf(kItemMembers, "valueSets");
inline constexpr size_t kValueSetName = PlaceOf(kValueSetMembers, "name");
inline constexpr size_t kValueSetLabel = PlaceOf(kValueSetMembers, "label");
inline constexpr size_t kValueSetValues = PlaceOf(kValueSetMembers, "values");
inline constexpr size_t kValueLabel = PlaceOf(kValueMembers, "label");
inline constexpr size_t kValueKeyword = PlaceOf(kValueMembers, "keyword");
inline constexpr size_t kValueSpecial = PlaceOf(kValueMembers, "special");
inline constexpr size_t kValuePairs = PlaceOf(kValueMembers, "pairs");
inline constexpr size_t kPairFrom = PlaceOf(kPairMembers, "from");
inline constexpr size_t kPairTo = PlaceOf(kPairMembers, "to");

// The members a reader has met in one object, by place.
class Seen {
 public:
  bool Has(size_t place) const { return (bits_ >> place) & 1u; }
  // Bit i set for each member i met.
  uint32_t Bits() const { return bits_; }
  void Add(size_t place) { bits_ |= 1u << place; }
  // Every member before `place` (the reader met them all in the layout).
  void AddBefore(size_t place) { bits_ |= (1u << place) - 1; }
  // The place of the first member of `rows` the file must have and has not
  // given, or rows.size() when there is none.
  size_t FirstMissing(std::span<const Member> rows) const {
    for (size_t i = 0; i < rows.size(); ++i) {
      if (rows[i].presence == Presence::kRequired && !Has(i)) return i;
    }
    return rows.size();
  }

 private:
  uint32_t bits_ = 0;
};

// '"' name '": ', the start of a member in the layout, as an array the
// length of which is known when compiled (its last byte is a NUL).
template <const auto& Rows, size_t Place>
inline constexpr auto kKeyText = [] {
  constexpr std::string_view name = Rows[Place].name;
  std::array<char, name.size() + 5> text{};
  text[0] = '"';
  for (size_t i = 0; i < name.size(); ++i) text[1 + i] = name[i];
  text[name.size() + 1] = '"';
  text[name.size() + 2] = ':';
  text[name.size() + 3] = ' ';
  return text;
}();

}  // namespace korva

#endif  // KORVA_DICTIONARY_FORMAT_H_
