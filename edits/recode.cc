/*
 * Readies the items named in a list for a not-applicable recode, either in a dictionary held in
 * memory or as edits to one streamed from file to file. PrepareListedItems and RecodeVisitor apply
 * the same rules by these two routes, so a change to one must be made in the other.
 * UnmatchedItemNames works beside them: lines are added first, then the dictionary's item names
 * are shown to it, and only then are the misses asked for.
 */
#include "edits/recode.h"

#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "dictionary/dictionary_file.h"
#include "edits/mode.h"
#include "edits/special_values.h"
#include "edits/walk.h"

namespace korva {
namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Hands out the text of a stream as a text-mode read would: "\r\n" becomes
// "\n", also when the two fall into different blocks of the underlying file.
class TextModeReader {
 public:
  explicit TextModeReader(std::FILE* f) : file_(f) {}

  // The next character, or EOF at the end of the stream or on a read error.
  int Get() {
    // A carriage return is held until the next character is known. For "\r\r\n" the second "\r" is
    // pushed back and the first returned; the next call then joins the rest into "\n". The call
    // from below goes only one level deep, since this branch returns on every path.
    if (held_cr_) {
      held_cr_ = false;
      const int next = std::getc(file_);
      if (next == '\n') return '\n';
      if (next != EOF) std::ungetc(next, file_);
      return '\r';
    }
    const int c = std::getc(file_);
    if (c != '\r') return c;
    held_cr_ = true;
    return Get();
  }

 private:
  std::FILE* file_;
  bool held_cr_ = false;
};

}  // namespace

// A line longer than the limit is handed out in several reads that share one line number, and the
// later pieces yield names of their own. An empty line still gives a read, with an empty name.
void ReadItemListLines(std::FILE* list, const std::function<void(ItemListRead&& read)>& each) {
  TextModeReader reader(list);
  constexpr size_t kReadLimit = ITEM_LIST_BUFFER_SIZE - 1;
  std::string read;
  int64_t line = 1;
  for (;;) {
    // One read: up to and including a line feed, at most kReadLimit bytes.
    read.clear();
    int c = EOF;
    // The size is tested before the next character is taken, so none is lost at the limit.
    while (read.size() < kReadLimit && (c = reader.Get()) != EOF) {
      read.push_back(static_cast<char>(c));
      if (c == '\n') break;
    }
    if (read.empty()) break;
    const bool lineEnds = read.back() == '\n';
    if (lineEnds) read.pop_back();
    // The length 2 keeps the zero byte in the set; as a plain C string it would end at the blank.
    // Without a match the whole read is the name.
    const size_t end = read.find_first_of(std::string_view(" \0", 2));
    each({read.substr(0, end), read, line});
    if (lineEnds) ++line;
    if (c == EOF) break;
  }
}

ItemNames ReadItemList(std::FILE* list) {
  ItemNames names;
  ReadItemListLines(list, [&names](ItemListRead&& read) { names.insert(std::move(read.name)); });
  return names;
}

namespace {

// The text without the blanks around it, in lower case: what a name the
// user meant is compared by.
std::string NearForm(std::string_view text) {
  // Only ASCII letters are lowered, so other bytes must match exactly: "\tAge " and "AGE" both
  // become "age".
  constexpr std::string_view kBlanks = " \t\r\v\f";
  const size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return "";
  text = text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
  std::string near(text);
  for (char& c : near) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return near;
}

}  // namespace

// A line " AGE" has an empty name, as the name ends at the first blank, but its near form is
// "age", so the item AGE can still be suggested. Repeated names share one entry, while each line
// that is not blank is kept for its number.
void UnmatchedItemNames::Add(const ItemListRead& read) {
  std::string near = NearForm(read.text);
  if (near.empty()) return;
  found_.emplace(read.name, false);
  nearest_.emplace(near, std::string());
  lines_.push_back({read.line, read.name, std::move(near)});
}

void UnmatchedItemNames::See(std::string_view itemName) {
  if (lines_.empty()) return;
  if (const auto found = found_.find(std::string(itemName)); found != found_.end()) found->second = true;
  // The first item with this near form is kept; later ones do not replace it.
  if (const auto near = nearest_.find(NearForm(itemName)); near != nearest_.end() && near->second.empty()) {
    near->second = itemName;
  }
}

std::vector<UnmatchedItemNames::Miss> UnmatchedItemNames::Misses() const {
  std::vector<Miss> misses;
  for (const Line& line : lines_) {
    if (found_.at(line.name)) continue;
    const std::string& nearest = nearest_.at(line.near);
    misses.push_back({line.line, line.name, nearest == line.name ? std::string() : nearest});
  }
  return misses;
}

// The result is LABEL_KEEP_LENGTH bytes followed by NA_MARK. If a two-byte character starts at the
// last kept byte, the cut moves back by one and a blank fills its place, so the mark still begins
// at the same byte.
std::string MakeRecodeLabel(std::string_view oldLabel) {
  size_t keep = std::min(oldLabel.size(), LABEL_KEEP_LENGTH);
  // Step back over the continuation bytes of a character that crosses the cut.
  if (keep < oldLabel.size()) {
    while (keep > 0 && (static_cast<unsigned char>(oldLabel[keep]) & 0xC0) == 0x80) --keep;
  }
  std::string label(oldLabel.substr(0, keep));
  label.append(LABEL_KEEP_LENGTH - keep, ' ');
  label.append(NA_MARK);
  return label;
}

// The item's label is remade first because the value sets copy it. Old NOTAPPL values are filtered
// out before the standard one is appended, so they do not stand beside it; other special values
// keep their labels.
void PrepareItem(CDictItem& item) {
  item.label = MakeRecodeLabel(item.label);
  for (int v = 0; v < item.valueSetCount(); ++v) {
    CDictVSet& vset = item.valueSets[v];
    vset.name = item.name;
    vset.name.append(VSET_NAME_SUFFIX);
    vset.label = item.label;
    FilterValues(vset, [](CDictValue& value) {
      if (!value.isSpecial) {
        value.label.clear();
        return true;
      }
      return !DropsSpecialValue(Mode::kRecode, value.specialCode);
    });
    AppendNotApplValue(vset, item.length);
  }
}

void PrepareListedItems(CDataDict& dict, const ItemNames& listed) {
  ForEachItem(dict, [&listed](CDictItem& item) {
    if (listed.count(item.name) != 0) PrepareItem(item);
  });
}

StreamVisitor RecodeVisitor(const ItemNames& listed) { return RecodeVisitor(listed, nullptr); }

StreamVisitor RecodeVisitor(const ItemNames& listed, const std::function<void(std::string_view)>& seeItem) {
  StreamVisitor visit;
  if (seeItem) {
    // The list is held by reference and must outlive the visitor, while seeItem is copied. It is
    // called before the lookup so that unlisted names are seen too.
    visit.item.wants = [&listed, seeItem](std::string_view name) {
      seeItem(name);
      return listed.count(std::string(name)) != 0;
    };
  } else {
    visit.item.wants = [&listed](std::string_view name) { return listed.count(std::string(name)) != 0; };
  }
  // PrepareItem, a value at a time.
  visit.item.label = [](std::string& label) { label = MakeRecodeLabel(label); };
  // The byte after those kept says whether the cut splits a character.
  visit.item.labelHead = LABEL_KEEP_LENGTH + 1;
  visit.item.values.head = [](const CDictItem& item, CDictVSet& vset) {
    vset.name = item.name;
    vset.name.append(VSET_NAME_SUFFIX);
    vset.label = item.label;
  };
  // A value whose label is cleared must be reported as rewritten; special values that stay are
  // passed on unchanged.
  visit.item.values.value = [](const CDictItem&, const CDictVSet&, CDictValue& value, uint32_t&,
                               std::string&) {
    if (!value.isSpecial) {
      value.label.clear();
      return ValueFate::kRewrite;
    }
    return DropsSpecialValue(Mode::kRecode, value.specialCode) ? ValueFate::kDrop : ValueFate::kKeep;
  };
  visit.item.values.end = [](const CDictItem& item, const CDictVSet&, uint32_t, std::vector<CDictValue>& more,
                             std::string&) { AppendStandardSpecials(more, item.length, kWantNotAppl); };
  return visit;
}

// A failure to load is looked at before one to save. Running out of memory counts as a failure to
// save, whichever stage it struck.
int RecodeDictionaryFile(const ItemNames& listed, const char* inputPath, const char* outputPath) {
  try {
    const StreamedEdit edit = StreamEditDictionary(inputPath, outputPath, RecodeVisitor(listed));
    if (!edit.load.ok()) return kCannotOpenDictionary;
    return edit.save.ok() ? kSucceeded : kCannotSave;
  } catch (const std::bad_alloc&) {
    return kCannotSave;
  }
}

int PrepareRecode(const char* itemListPath, const char* inputPath, const char* outputPath) {
  // The list stays open until the dictionary has been read: declared first,
  // it is closed last.
  FilePtr list(std::fopen(itemListPath, "rb"));
  if (list == nullptr) return kCannotOpenFirstFile;
  struct stat st;
  // Opening a directory for reading can succeed, so the kind of file is checked here, before an
  // unreadable list could pass for an empty one.
  if (::fstat(::fileno(list.get()), &st) != 0 || S_ISDIR(st.st_mode)) return kCannotOpenFirstFile;
  ItemNames listed;
  try {
    listed = ReadItemList(list.get());
  } catch (const std::bad_alloc&) {
    return kCannotOpenFirstFile;
  }
  return RecodeDictionaryFile(listed, inputPath, outputPath);
}

}  // namespace korva
