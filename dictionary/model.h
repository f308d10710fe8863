// The KORVA data dictionary object model.
//
// A CDataDict owns its levels, each level its records, each record its items,
// each item its value sets, each value set its values and each value its pairs:
// plain values in standard containers, copied and compared whole. Counts are
// the sizes of the containers. Members of the dictionary file that the program
// does not know are carried on each object so that a save loses nothing.
#ifndef KORVA_DICTIONARY_MODEL_H_
#define KORVA_DICTIONARY_MODEL_H_

#include <cstdint>
#include <string>
#include <vector>

namespace korva {

// Kinds of special value. Meaningful only while a value's isSpecial is set;
// any other code is carried as it is and acted on by nothing.
enum SpecialCode : int32_t {
  MISSING = 1,
  NOTAPPL = 2,
  DEFAULT = 3,
};

// The position GetRecord answers with a level's head record.
inline constexpr int HEAD_RECORD_INDEX = -2;

// A member of the file that the model has no field for, kept as written: its
// key with the quotes and escapes of the file, and its value's JSON text from
// its first byte to its last (a number written 1.50 stays 1.50).
struct UnknownMember {
  std::string key;
  std::string value;
  bool operator==(const UnknownMember&) const = default;
};
using UnknownMembers = std::vector<UnknownMember>;

struct CDictVPair {
  std::string from;
  std::string to;
  UnknownMembers unknown;
  bool operator==(const CDictVPair&) const = default;
};

struct CDictValue {
  std::string label;
  std::string keyword;
  bool isSpecial = false;
  int32_t specialCode = 0;
  std::vector<CDictVPair> pairs;
  UnknownMembers unknown;
  std::string note;  // a remark for the codebook; empty: none

  // Appends a copy of the pair as the value's last pair.
  void AddVPair(const CDictVPair& pair) { pairs.push_back(pair); }
  bool operator==(const CDictValue&) const = default;
};

struct CDictVSet {
  std::string name;
  std::string label;
  std::vector<CDictValue> values;
  UnknownMembers unknown;

  int valueCount() const { return static_cast<int>(values.size()); }
  // Removes the value at `position`; later values move down one place.
  // REQUIRES: 0 <= position < valueCount().
  void RemoveValueAt(int position) { values.erase(values.begin() + position); }
  // Appends a copy of the value, pairs included, as the last value.
  void AddValue(const CDictValue& value) { values.push_back(value); }
  bool operator==(const CDictVSet&) const = default;
};

struct CDictItem {
  std::string name;
  std::string label;
  int32_t start = 0;        // first column; 0: right after the item before
  int32_t length = 0;       // in characters (bytes)
  int32_t decimals = 0;     // implied decimal places
  int32_t contentType = 0;  // 0 numeric, anything else alphanumeric
  std::vector<CDictVSet> valueSets;
  UnknownMembers unknown;
  std::string question;  // the question's text as asked; empty: none
  std::string universe;  // who is asked it; empty: not said

  int valueSetCount() const { return static_cast<int>(valueSets.size()); }
  bool operator==(const CDictItem&) const = default;
};

struct CDictRecord {
  std::string name;
  std::string label;
  std::string typeCode;   // empty: the record has no type code
  int32_t typeStart = 0;  // the type code's first column; 0: column 1
  std::vector<CDictItem> items;
  UnknownMembers unknown;

  int itemCount() const { return static_cast<int>(items.size()); }
  bool operator==(const CDictRecord&) const = default;
};

struct CDictLevel {
  std::string name;
  std::string label;
  CDictRecord head;
  std::vector<CDictRecord> records;
  UnknownMembers unknown;

  // The head record doesn't count among the numbered records.
  int recordCount() const { return static_cast<int>(records.size()); }
  // The head record for HEAD_RECORD_INDEX, else the numbered record.
  // REQUIRES: position == HEAD_RECORD_INDEX or 0 <= position < recordCount().
  CDictRecord& GetRecord(int position) { return position == HEAD_RECORD_INDEX ? head : records[position]; }
  const CDictRecord& GetRecord(int position) const {
    return position == HEAD_RECORD_INDEX ? head : records[position];
  }
  bool operator==(const CDictLevel&) const = default;
};

struct CDataDict {
  std::string name;
  std::string label;
  std::vector<CDictLevel> levels;
  UnknownMembers unknown;

  CDataDict() = default;
  virtual ~CDataDict() = default;
  CDataDict(const CDataDict&) = default;
  CDataDict& operator=(const CDataDict&) = default;
  CDataDict(CDataDict&&) = default;
  CDataDict& operator=(CDataDict&&) = default;

  int levelCount() const { return static_cast<int>(levels.size()); }

  // Replaces this dictionary with the one in the file at `path`. Returns false
  // when the file cannot be read or is not a dictionary; the dictionary is then
  // empty. LoadDictionary (dictionary_file.h) says why. The second argument is
  // accepted for callers that pass it and changes nothing.
  bool Open(const std::string& path, bool unused = false);

  // Writes the dictionary to `path` so that the path holds either the whole
  // new file or, on any failure, whatever it held before. Returns false on
  // failure; SaveDictionary (dictionary_file.h) says why.
  bool Save(const std::string& path) const;

  bool operator==(const CDataDict&) const = default;
};

}  // namespace korva

#endif  // KORVA_DICTIONARY_MODEL_H_
