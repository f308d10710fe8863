// korva-dict codebook: a dictionary documented item by item (its name,
// label, columns, type, decimals, and each value with its codes, label and
// special kind), as text, CSV, JSON or one HTML page; with a data file, each
// item's counts beside it.
//
// The dictionary is read twice, in chunks, an item at a time: a first pass
// takes what must stand before the items (the dictionary's name and label,
// each level's and record's heading, the HTML page's contents) and, with a
// data file, what counting needs; the data file is then read once; a second
// pass writes each item with its counts. What waits (the headings, the
// contents, the text until the whole is made) waits in SpillBuffers.
#ifndef KORVA_EDITS_CODEBOOK_H_
#define KORVA_EDITS_CODEBOOK_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dictionary/dictionary_file.h"
#include "dictionary/error.h"
#include "dictionary/model.h"
#include "edits/data_file.h"

namespace korva {

enum class CodebookFormat { kText, kCsv, kJson, kHtml };

struct CodebookRequest {
  CodebookFormat format = CodebookFormat::kText;
  // The fixed-width data file to count; empty: the dictionary alone.
  std::string dataPath;
};

struct CodebookOutcome {
  // The dictionary's error (not found, unreadable, refused), the data
  // file's (`dataFault` set), or the save's (kCannotSave). Nothing is
  // written unless it is ok.
  Error error;
  bool dataFault = false;
};

// Writes the codebook of the dictionary at `inputPath` to `outputPath` as
// every save does (whole or not at all), or to the open descriptor `fd`
// when `outputPath` is empty, once it is whole.
CodebookOutcome WriteCodebookFile(const CodebookRequest& request, const std::string& inputPath,
                                  const std::string& outputPath, int fd,
                                  FileSystem& fs = FileSystem::Default());

// ---- Counting -----------------------------------------------------------------

// What one item's fields held, by the values of its first value set (the
// item's own; the others group its codes otherwise and are not counted).
struct ItemCounts {
  int64_t fields = 0;            // fields read: the lines of the item's record
  std::vector<int64_t> byValue;  // fields in each value of the first value set, in order
  int64_t blank = 0;             // blank fields that no value holds
  int64_t notANumber = 0;        // fields of a numeric item that are no number and no value holds
  int64_t unlisted = 0;          // fields whose code no value holds (numbers, or texts)
  // Those codes with their counts, in the order of the codes (as numbers
  // for a numeric item): the first kUnlistedKept met of the item, while the
  // whole table holds fewer than kUnlistedTotal. `unlistedRest` fields hold
  // codes not kept.
  std::vector<std::pair<std::string, int64_t>> unlistedCodes;
  int64_t unlistedRest = 0;
  // The valid numbers (in no special value) of a numeric item.
  int64_t numbers = 0;
  double minimum = 0, maximum = 0, sum = 0;
};

// The counts of every item of a dictionary, fed the fields the data file's
// reader (edits/data_file.h) hands over, each already matched with its
// value. Held: a row of fixed size an item (about 100 bytes) and one 8-byte
// count a value of its first value set, in one table keyed by the item's
// index and the value's; and the codes met in no value, up to kUnlistedKept
// an item while the whole table holds fewer than kUnlistedTotal. Memory
// grows with the dictionary's values, never with the data file.
class CodeCounter {
 public:
  static constexpr size_t kUnlistedKept = 20;
  static constexpr size_t kUnlistedTotal = 100000;

  explicit CodeCounter(const DataLayout& layout);
  void Count(const DataField& field);
  ItemCounts Counts(uint32_t index) const;
  size_t size() const { return items_.size(); }

 private:
  struct Item {
    uint64_t firstCount = 0;  // into counts_
    uint32_t kept = 0;
    int64_t fields = 0, blank = 0, notANumber = 0, unlisted = 0, rest = 0, numbers = 0;
    double minimum = 0, maximum = 0, sum = 0;
  };
  void Unlisted(uint32_t index, Item& item, const std::string& code);

  const DataLayout& layout_;
  std::vector<Item> items_;
  std::vector<int64_t> counts_;
  std::map<std::string, int64_t> unlisted_;  // the item's index (4 bytes, big-endian), then the code
};

// The name a count of a special kind goes by: "MISSING", "NOTAPPL",
// "DEFAULT", or "special N".
std::string CodebookKindName(int32_t code);

}  // namespace korva

#endif  // KORVA_EDITS_CODEBOOK_H_
