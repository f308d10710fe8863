// Sort, delete and recode on dictionary files, for korva-dict: the same edits
// and the same saves as korva-specials' modes, with the reason of each
// failure kept for the user.
#ifndef KORVA_EDITS_FILE_EDITS_H_
#define KORVA_EDITS_FILE_EDITS_H_

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "dictionary/error.h"
#include "dictionary/model.h"
#include "edits/diff.h"
#include "edits/mode.h"
#include "edits/recode.h"

namespace korva {

// What to do to each file: sort, delete, or recode the items of `listed`.
struct FileEdit {
  Mode mode = Mode::kSort;
  ItemNames listed;  // for Mode::kRecode
  // Optional, for Mode::kRecode: given the name of every item met (every
  // read of the file, a preview's too), listed or not.
  std::function<void(std::string_view)> seeItem;
};

// Reads the item list at `path` as recode mode reads it (ReadItemList),
// standard input for "-", handing each read to `each` when it is set.
// kNotFound or kUnreadable when it cannot be opened or is a folder.
Error ReadItemListFile(const std::string& path, ItemNames& listed,
                       const std::function<void(const ItemListRead&)>& each = nullptr);

// Edits the dictionary at `inputPath` and saves the result under
// `outputPath`, which may be `inputPath` itself, byte for byte as
// korva-specials' mode does, streaming the file through the same visitors
// (SpecialValueEdit for sort and delete, RecodeVisitor for recode) and the same
// save (StreamEditDictionary). Returns an error of the input (kNotFound,
// kUnreadable, kRefused with its line and column; nothing is written) or a
// kCannotSave one (the output path keeps what it held).
Error EditDictionaryFile(const FileEdit& edit, const std::string& inputPath, const std::string& outputPath);

// The same, with the result written to the open descriptor `fd` once the
// whole input has been read and accepted (it waits meanwhile as
// StreamEditToDescriptor says); a refused input writes nothing.
Error EditDictionaryToDescriptor(const FileEdit& edit, const std::string& inputPath, int fd);

// Reads the dictionary at `inputPath` once, through the edit, writing
// nothing, and sets `same` to whether `target` already holds the result
// byte for byte (CompareWithLayout; `target` may be `inputPath`). Returns an
// error of the input.
Error CompareEditWith(const FileEdit& edit, const std::string& inputPath, const std::string& target,
                      bool& same);

// What the edit would change in the dictionary at `inputPath`, as
// DiffDictionaries lists it for the file and the edit's result, in its
// order; nothing is written. The file is streamed once and each change is
// handed to `report` as it is found, holding one value set at a time (for
// recode, one listed item). A file refused part way has had the changes
// before its fault reported: the caller keeps them until the end. Returns
// an error of the input.
Error PreviewEdit(const FileEdit& edit, const std::string& inputPath,
                  const std::function<void(const DictChange&)>& report);
// The same, every change in a list.
Error PreviewEdit(const FileEdit& edit, const std::string& inputPath, std::vector<DictChange>& changes);

// What DiffDictionaryFiles found.
struct FileDiff {
  Error errors[2];        // of the old file and of the new one
  bool any = false;       // whether a change was reported
  bool streamed = false;  // whether the files were compared a value set at a time
};

// The changes from the dictionary at `oldPath` to the one at `newPath`, as
// DiffDictionaries gives them for the two loaded, each handed to `report` as
// it is found; none when a file cannot be loaded (its error says why).
// Two regular files that differ in their values alone (their texts in the
// layout, every value left out, are the same) are read side by side, a
// value set of each at a time, after a first read of each that keeps that
// text in a temporary file: memory holds two value sets and not the files.
// Any other two are loaded whole, since their levels, records, items and
// value sets must be paired across the whole files.
FileDiff DiffDictionaryFiles(const std::string& oldPath, const std::string& newPath,
                             const std::function<void(const DictChange&)>& report);

}  // namespace korva

#endif  // KORVA_EDITS_FILE_EDITS_H_
