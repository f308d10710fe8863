// The dictionary file's format, stated once: for each kind of object, its
// known members in the order of the layout, each with whether the file must
// have it, what kind of value it holds, and what stands for it when the file
// has none. The reader (json_stream.cc), the writer (json_writer.cc) and the
// checks of required members read these rows; no other file spells a
// member's name. A text, integer or word member names its model field in
// its row: adding one is that row plus the field in model.h. The reader,
// its fast paths, the writer and korva-dict diff handle it from the row.
#ifndef KORVA_DICTIONARY_FORMAT_H_
#define KORVA_DICTIONARY_FORMAT_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "dictionary/model.h"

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

// Whether a member of this kind is read, matched, written and compared by
// the code over the rows alone (its field says where it goes): a text, an
// integer, a word. The others need code of their own in each place that
// handles them; where it is missing, the build fails.
constexpr bool IsSimple(ValueKind kind) {
  return kind == ValueKind::kText || kind == ValueKind::kInteger || kind == ValueKind::kWord;
}

// The model field a simple member fills, for each kind of object: at most
// one of them is set, that of the object the row belongs to.
template <class Model>
struct FieldsOf {
  std::string Model::*text = nullptr;  // a kText member
  int32_t Model::*integer = nullptr;   // a kInteger member, or a kWord's place among its words
};
struct Field {
  FieldsOf<CDataDict> dictionary;
  FieldsOf<CDictLevel> level;
  FieldsOf<CDictRecord> record;
  FieldsOf<CDictItem> item;
  FieldsOf<CDictVSet> valueSet;
  FieldsOf<CDictValue> value;
  FieldsOf<CDictVPair> pair;

  // The fields of `Model`'s kind of object.
  template <class Model>
  constexpr const FieldsOf<Model>& Of() const {
    if constexpr (std::is_same_v<Model, CDataDict>) {
      return dictionary;
    } else if constexpr (std::is_same_v<Model, CDictLevel>) {
      return level;
    } else if constexpr (std::is_same_v<Model, CDictRecord>) {
      return record;
    } else if constexpr (std::is_same_v<Model, CDictItem>) {
      return item;
    } else if constexpr (std::is_same_v<Model, CDictVSet>) {
      return valueSet;
    } else if constexpr (std::is_same_v<Model, CDictValue>) {
      return value;
    } else {
      static_assert(std::is_same_v<Model, CDictVPair>, "no such kind of object");
      return pair;
    }
  }
  template <class Model>
  constexpr FieldsOf<Model>& Of() {
    return const_cast<FieldsOf<Model>&>(static_cast<const Field&>(*this).Of<Model>());
  }
};
// The field of a text member, of an integer or word member.
template <class Model>
constexpr Field TextField(std::string Model::*text) {
  Field field;
  field.Of<Model>().text = text;
  return field;
}
template <class Model>
constexpr Field IntegerField(int32_t Model::*integer) {
  Field field;
  field.Of<Model>().integer = integer;
  return field;
}

struct Member {
  std::string_view name;
  Presence presence;
  ValueKind kind;
  // The JSON text the writer writes for the member when the file has none
  // (kDefault); empty otherwise. A kObject member's default is an object
  // with every member at its own default.
  std::string_view absent;
  // A simple member's field in the model; none for the others.
  Field field = {};
  // What `korva-dict diff` calls a change of a simple member ("relabelled");
  // empty for one it does not compare (a name that pairs the objects).
  std::string_view change = {};
  // A kInteger member's range.
  int64_t lo = 0;
  int64_t hi = 0;
  // A kWord member's words, the first its default; the field holds the
  // word's place.
  std::span<const std::string_view> words = {};
};

// Rows in the order of the layout: the writer writes the members in it.
inline constexpr Member kDictionaryMembers[] = {
    {"version", Presence::kDefault, ValueKind::kConstant, "1"},
    {"name", Presence::kDefault, ValueKind::kText, "\"\"", TextField(&CDataDict::name), "renamed"},
    {"label", Presence::kDefault, ValueKind::kText, "\"\"", TextField(&CDataDict::label), "relabelled"},
    {"levels", Presence::kRequired, ValueKind::kList, "[]"},
};
inline constexpr Member kLevelMembers[] = {
    // A level's name pairs the levels of two dictionaries: not compared.
    {"name", Presence::kDefault, ValueKind::kText, "\"\"", TextField(&CDictLevel::name)},
    {"label", Presence::kDefault, ValueKind::kText, "\"\"", TextField(&CDictLevel::label), "relabelled"},
    {"head", Presence::kDefault, ValueKind::kObject, "{}"},
    {"records", Presence::kDefault, ValueKind::kList, "[]"},
};
inline constexpr Member kRecordMembers[] = {
    {"name", Presence::kDefault, ValueKind::kText, "\"\"", TextField(&CDictRecord::name)},
    {"label", Presence::kDefault, ValueKind::kText, "\"\"", TextField(&CDictRecord::label), "relabelled"},
    {"items", Presence::kDefault, ValueKind::kList, "[]"},
    // Members left out at their defaults come after the lists: one placed
    // before a list would, when absent, make the reader step over the list
    // and come back to it in every file that lacks it.
    // The code that marks this record's lines in a data file of several
    // kinds of record; absent, the record has none.
    {"typeCode", Presence::kOmitWhenEmpty, ValueKind::kText, "", TextField(&CDictRecord::typeCode),
     "type-code"},
    // The column of the code's first byte; absent (0), column 1.
    {"typeStart", Presence::kOmitWhenEmpty, ValueKind::kInteger, "", IntegerField(&CDictRecord::typeStart),
     "type-start", 1, kMaxColumn},
};
inline constexpr Member kItemMembers[] = {
    {"name", Presence::kRequired, ValueKind::kText, "", TextField(&CDictItem::name)},
    {"label", Presence::kDefault, ValueKind::kText, "\"\"", TextField(&CDictItem::label), "relabelled"},
    {"length", Presence::kRequired, ValueKind::kInteger, "", IntegerField(&CDictItem::length), "resized", 0,
     kMaxItemLength},
    {"contentType", Presence::kDefault, ValueKind::kWord, "\"numeric\"",
     IntegerField(&CDictItem::contentType), "content-type", 0, 0, kContentTypeWords},
    {"valueSets", Presence::kDefault, ValueKind::kList, "[]"},
    // After the list, as a record's type code is.
    // The item's first column; absent (0), right after the item before it
    // in its record, the first item at column 1.
    {"start", Presence::kOmitWhenEmpty, ValueKind::kInteger, "", IntegerField(&CDictItem::start), "start", 1,
     kMaxColumn},
    // Implied decimal places: the field 12345 with 2 reads as 123.45.
    {"decimals", Presence::kOmitWhenEmpty, ValueKind::kInteger, "", IntegerField(&CDictItem::decimals),
     "decimals", 0, kMaxDecimals},
    // The question as it is asked, and who is asked it.
    {"question", Presence::kOmitWhenEmpty, ValueKind::kText, "", TextField(&CDictItem::question), "question"},
    {"universe", Presence::kOmitWhenEmpty, ValueKind::kText, "", TextField(&CDictItem::universe), "universe"},
};
inline constexpr Member kValueSetMembers[] = {
    {"name", Presence::kDefault, ValueKind::kText, "\"\"", TextField(&CDictVSet::name), "renamed"},
    {"label", Presence::kDefault, ValueKind::kText, "\"\"", TextField(&CDictVSet::label), "relabelled"},
    {"values", Presence::kDefault, ValueKind::kList, "[]"},
};
inline constexpr Member kValueMembers[] = {
    {"label", Presence::kDefault, ValueKind::kText, "\"\"", TextField(&CDictValue::label), "relabelled"},
    {"keyword", Presence::kOmitWhenEmpty, ValueKind::kText, "", TextField(&CDictValue::keyword), "keyword"},
    {"special", Presence::kOmitWhenEmpty, ValueKind::kSpecial, ""},
    {"pairs", Presence::kDefault, ValueKind::kList, "[]"},
    // A remark on the value, for the codebook.
    {"note", Presence::kOmitWhenEmpty, ValueKind::kText, "", TextField(&CDictValue::note), "note"},
};
// A value's pairs are compared whole, as the value's key: no change words.
inline constexpr Member kPairMembers[] = {
    {"from", Presence::kDefault, ValueKind::kText, "\"\"", TextField(&CDictVPair::from)},
    {"to", Presence::kOmitWhenEmpty, ValueKind::kText, "", TextField(&CDictVPair::to)},
};

// Whether every simple member of `rows` says which field of `Model` it
// fills; checked for each table below.
template <class Model>
consteval bool FieldsSet(std::span<const Member> rows) {
  for (const Member& row : rows) {
    const FieldsOf<Model>& field = row.field.Of<Model>();
    if (row.kind == ValueKind::kText && field.text == nullptr) return false;
    if ((row.kind == ValueKind::kInteger || row.kind == ValueKind::kWord) && field.integer == nullptr)
      return false;
    if (row.kind == ValueKind::kWord && row.words.empty()) return false;
    if (row.kind == ValueKind::kInteger && row.lo > row.hi) return false;
  }
  return true;
}
static_assert(FieldsSet<CDataDict>(kDictionaryMembers),
              "a simple member of the dictionary without its field");
static_assert(FieldsSet<CDictLevel>(kLevelMembers), "a simple member of a level without its field");
static_assert(FieldsSet<CDictRecord>(kRecordMembers), "a simple member of a record without its field");
static_assert(FieldsSet<CDictItem>(kItemMembers), "a simple member of an item without its field");
static_assert(FieldsSet<CDictVSet>(kValueSetMembers), "a simple member of a value set without its field");
static_assert(FieldsSet<CDictValue>(kValueMembers), "a simple member of a value without its field");
static_assert(FieldsSet<CDictVPair>(kPairMembers), "a simple member of a pair without its field");

// A member's place as a type: the code that a member of its own kind needs
// is an overload taking its place, At<kItemValueSets> say, and the code
// over the rows calls it where the member comes, or fails to compile when
// there is none.
template <size_t Place>
struct At {
  static constexpr size_t kPlace = Place;
};
template <class... F>
struct Overloads : F... {
  using F::operator()...;
};
template <class... F>
Overloads(F...) -> Overloads<F...>;

// The word a kWord member's field `n` stands for: any place past the words
// is the last word.
constexpr std::string_view WordOf(const Member& row, int32_t n) {
  return n >= 0 && static_cast<size_t>(n) < row.words.size() ? row.words[static_cast<size_t>(n)]
                                                             : row.words.back();
}

// Calls visit(At<i>{}) for each place i of `Rows`, in order.
template <const auto& Rows, class Visit>
constexpr void ForEachPlace(Visit&& visit) {
  [&]<size_t... I>(std::index_sequence<I...>) { (visit(At<I>{}), ...); }
  (std::make_index_sequence<std::size(Rows)>());
}

// Calls visit(At<place>{}) for the place known only when the program runs;
// false when there is no such place.
template <const auto& Rows, class Visit>
bool AtPlace(size_t place, Visit&& visit) {
  return [&]<size_t... I>(std::index_sequence<I...>) {
    bool ok = false;
    static_cast<void>(((place == I ? (ok = visit(At<I>{}), true) : false) || ...));
    return ok;
  }
  (std::make_index_sequence<std::size(Rows)>());
}

// Sets each simple member's field of `model` to what stands for the member
// when a file has none (an empty text, 0, the first word): the fields of
// an object whose room is used again for the next one.
template <const auto& Rows, class Model>
void ResetFields(Model& model) {
  ForEachPlace<Rows>([&]<size_t P>(At<P>) {
    constexpr const Member& row = Rows[P];
    if constexpr (row.kind == ValueKind::kText) {
      (model.*row.field.template Of<Model>().text).clear();
    } else if constexpr (row.kind == ValueKind::kInteger || row.kind == ValueKind::kWord) {
      model.*row.field.template Of<Model>().integer = 0;
    }
  });
}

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
