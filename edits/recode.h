// The recode preparation: readies listed items for a not-applicable recode.
#ifndef KORVA_EDITS_RECODE_H_
#define KORVA_EDITS_RECODE_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "dictionary/dictionary_file.h"
#include "dictionary/model.h"
#include "edits/results.h"

namespace korva {

// One read of the item list takes at most ITEM_LIST_BUFFER_SIZE - 1 bytes.
inline constexpr size_t ITEM_LIST_BUFFER_SIZE = 65536;
// Leading bytes of the old item label that the new label keeps.
inline constexpr size_t LABEL_KEEP_LENGTH = 27;
// Written after them, in columns 28 to 30.
inline constexpr std::string_view NA_MARK = "-NA";
// Appended to the item's name to name each of its value sets.
inline constexpr std::string_view VSET_NAME_SUFFIX = "_VS1";

using ItemNames = std::unordered_set<std::string>;

// Reads the item list from `list` to its end or to its first read error. The
// text is read line by line as a text stream: a carriage return right before
// a line feed is part of the line end, any other stays. Each read takes a
// line, or a piece of ITEM_LIST_BUFFER_SIZE - 1 bytes of a longer one, and
// lists the name it starts with: the text before its line feed, first blank
// or first NUL, which may be empty.
ItemNames ReadItemList(std::FILE* list);

// One read of the item list, as ReadItemList makes it: the name it lists,
// the whole text of the read without its line end, and the line it stands
// on, counted from 1 (a line longer than a read gives several).
struct ItemListRead {
  std::string name;
  std::string text;
  int64_t line = 0;
};

// Reads the item list as ReadItemList does, handing over each read in order.
void ReadItemListLines(std::FILE* list, const std::function<void(ItemListRead&& read)>& each);

// The lines of an item list that name no item of the dictionaries read, for
// korva-dict's warnings; korva-specials says nothing of them. Fed the
// list's reads, then the name of every item met, it keeps no more than the
// list: nothing grows with the dictionaries.
class UnmatchedItemNames {
 public:
  // A line that names no item met, with the item whose name its text is
  // but for case and blanks around it, when one was met (the first such).
  struct Miss {
    int64_t line = 0;
    std::string name;
    std::string nearest;
    bool operator==(const Miss&) const = default;
  };

  // A read of the list; one whose text is blank names nothing to look for.
  void Add(const ItemListRead& read);
  // An item of a dictionary, by its name.
  void See(std::string_view itemName);
  // The lines that named no item seen, in the list's order.
  std::vector<Miss> Misses() const;

 private:
  struct Line {
    int64_t line;
    std::string name;
    std::string near;  // the text without blanks around, in lower case
  };
  std::vector<Line> lines_;
  // By name: whether an item of that name was seen.
  std::unordered_map<std::string, bool> found_;
  // By the lower-case text of the lines not matched: the first item met.
  std::unordered_map<std::string, std::string> nearest_;
};

// The 30-byte label of a prepared item: the first LABEL_KEEP_LENGTH bytes of
// `oldLabel`, blanks up to that width where it is shorter, then NA_MARK. A
// UTF-8 character that would be cut is left out whole and its bytes padded
// with blanks, so the label stays valid text.
std::string MakeRecodeLabel(std::string_view oldLabel);

// Readies one item: the new label, and in each value set the item's name with
// VSET_NAME_SUFFIX, the new label, ordinary values without labels, no NOTAPPL
// values but one standard NOTAPPL value at the end.
void PrepareItem(CDictItem& item);

// Readies every item of `dict` whose name is in `listed`, wherever it stands.
void PrepareListedItems(CDataDict& dict, const ItemNames& listed);

// The edit of recode mode, for the stream: each listed item prepared as
// PrepareItem prepares it, a value at a time, never held whole; `listed`
// must outlive it.
StreamVisitor RecodeVisitor(const ItemNames& listed);
// The same, calling `seeItem` with the name of every item the stream meets,
// listed or not (UnmatchedItemNames::See).
StreamVisitor RecodeVisitor(const ItemNames& listed, const std::function<void(std::string_view)>& seeItem);

// Recode mode on a list already read: reads the dictionary at `inputPath`
// once, in chunks, prepares each listed item as it passes (PrepareItem) and
// writes the result to `outputPath` while it reads (StreamEditDictionary);
// memory is bounded by the largest listed item, not by the file. Returns
// kSucceeded, kCannotOpenDictionary (the input cannot be read or is not a
// dictionary; nothing is written) or kCannotSave (the output path keeps what
// it held). Running out of memory is one of these failures, never an
// exception.
int RecodeDictionaryFile(const ItemNames& listed, const char* inputPath, const char* outputPath);

// The worker of recode mode: reads the item list at `itemListPath`, then
// RecodeDictionaryFile. Returns kCannotOpenFirstFile when the list cannot be
// read (nothing else is tried), else what RecodeDictionaryFile returns.
int PrepareRecode(const char* itemListPath, const char* inputPath, const char* outputPath);

}  // namespace korva

#endif  // KORVA_EDITS_RECODE_H_
