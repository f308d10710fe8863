#include "edits/file_edits.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "dictionary/dictionary_file.h"
#include "edits/special_values.h"

namespace korva {
namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

ValueSetVisitor ScanVisitor(Mode mode) {
  return [mode](const CDictItem& item, CDictVSet& vset, std::string& notes) {
    return EditValueSet(item, vset, mode, notes);
  };
}

Error OutOfMemory(ErrorKind kind, const std::string& path) {
  return {kind, "not enough memory for '" + path + "'"};
}

// Why the input of a recode was refused: the file read again by the stream,
// which refuses what the loader refuses, and holds one value set at a time.
Error WhyRefused(const std::string& inputPath) {
  const StreamedEdit check = StreamEditDictionary(
      inputPath, nullptr, [](const CDictItem&, CDictVSet&, std::string&) { return false; });
  if (!check.load.ok()) return check.load;
  return {ErrorKind::kUnreadable, "cannot read '" + inputPath + "'"};
}

void ApplyInMemory(const FileEdit& edit, CDataDict& dict) {
  switch (edit.mode) {
    case Mode::kSort: SortSpecialValues(dict); break;
    case Mode::kDelete: DeleteSpecialValues(dict); break;
    case Mode::kRecode: PrepareListedItems(dict, edit.listed); break;
    case Mode::kReport: break;
  }
}

}  // namespace

Error ReadItemListFile(const std::string& path, ItemNames& listed) {
  const std::unique_ptr<std::FILE, FileCloser> list(std::fopen(path.c_str(), "rb"));
  if (list == nullptr) {
    const int saved = errno;
    return {saved == ENOENT ? ErrorKind::kNotFound : ErrorKind::kUnreadable,
            "cannot open the item list: " + std::string(std::strerror(saved))};
  }
  struct stat st;
  if (::fstat(::fileno(list.get()), &st) != 0 || S_ISDIR(st.st_mode)) {
    return {ErrorKind::kUnreadable, "the item list is a folder"};
  }
  try {
    listed = ReadItemList(list.get());
  } catch (const std::bad_alloc&) {
    return OutOfMemory(ErrorKind::kUnreadable, path);
  }
  return {};
}

Error EditDictionaryFile(const FileEdit& edit, const std::string& inputPath, const std::string& outputPath) {
  if (edit.mode == Mode::kRecode) {
    switch (RecodeDictionaryFile(edit.listed, inputPath.c_str(), outputPath.c_str())) {
      case kSucceeded: return {};
      case kCannotOpenDictionary: return WhyRefused(inputPath);
      default: return {ErrorKind::kCannotSave, "cannot be saved; it keeps what it held"};
    }
  }
  try {
    const StreamedEdit result = StreamEditDictionary(inputPath, outputPath.c_str(), ScanVisitor(edit.mode));
    return result.load.ok() ? result.save : result.load;
  } catch (const std::bad_alloc&) {
    return OutOfMemory(ErrorKind::kCannotSave, outputPath);
  }
}

Error EditDictionaryToDescriptor(const FileEdit& edit, const std::string& inputPath, int fd) {
  try {
    if (edit.mode == Mode::kRecode) {
      CDataDict dict;
      if (Error error = LoadDictionary(inputPath, dict); !error.ok()) return error;
      PrepareListedItems(dict, edit.listed);
      return WriteDictionaryToDescriptor(dict, fd);
    }
    const StreamedEdit result = StreamEditToDescriptor(inputPath, fd, ScanVisitor(edit.mode));
    return result.load.ok() ? result.save : result.load;
  } catch (const std::bad_alloc&) {
    return OutOfMemory(ErrorKind::kUnreadable, inputPath);
  }
}

Error PreviewEdit(const FileEdit& edit, const std::string& inputPath, std::vector<DictChange>& changes) {
  changes.clear();
  try {
    CDataDict before;
    if (Error error = LoadDictionary(inputPath, before); !error.ok()) return error;
    CDataDict after = before;
    ApplyInMemory(edit, after);
    changes = DiffDictionaries(before, after);
  } catch (const std::bad_alloc&) {
    return OutOfMemory(ErrorKind::kUnreadable, inputPath);
  }
  return {};
}

}  // namespace korva
