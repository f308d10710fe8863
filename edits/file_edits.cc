#include "edits/file_edits.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "dictionary/dictionary_file.h"
#include "edits/special_values.h"
#include "edits/walk.h"

namespace korva {
namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// The edit as the stream makes it: korva-specials' own visitors, value by
// value for sort and delete, item by item for recode.
StreamVisitor EditVisitor(const FileEdit& edit) {
  if (edit.mode == Mode::kRecode) return RecodeVisitor(edit.listed, edit.seeItem);
  return SpecialValueEdit(edit.mode);
}

Error OutOfMemory(ErrorKind kind, const std::string& path) {
  return {kind, "not enough memory for '" + path + "'"};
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

Error ReadItemListFile(const std::string& path, ItemNames& listed,
                       const std::function<void(const ItemListRead&)>& each) {
  const bool standardInput = path == "-";
  const std::unique_ptr<std::FILE, FileCloser> list(standardInput ? nullptr : std::fopen(path.c_str(), "rb"));
  std::FILE* const stream = standardInput ? stdin : list.get();
  if (stream == nullptr) {
    const int saved = errno;
    return {saved == ENOENT ? ErrorKind::kNotFound : ErrorKind::kUnreadable,
            "cannot open the item list: " + std::string(std::strerror(saved))};
  }
  struct stat st;
  if (::fstat(::fileno(stream), &st) != 0 || S_ISDIR(st.st_mode)) {
    return {ErrorKind::kUnreadable, "the item list is a folder"};
  }
  try {
    listed.clear();
    ReadItemListLines(stream, [&](ItemListRead&& read) {
      if (each) each(read);
      listed.insert(std::move(read.name));
    });
    if (std::ferror(stream)) {
      return {ErrorKind::kUnreadable, "cannot read the item list: " + std::string(std::strerror(errno))};
    }
  } catch (const std::bad_alloc&) {
    return OutOfMemory(ErrorKind::kUnreadable, path);
  }
  return {};
}

Error EditDictionaryFile(const FileEdit& edit, const std::string& inputPath, const std::string& outputPath) {
  try {
    const StreamedEdit result = StreamEditDictionary(inputPath, outputPath.c_str(), EditVisitor(edit));
    return result.load.ok() ? result.save : result.load;
  } catch (const std::bad_alloc&) {
    return OutOfMemory(ErrorKind::kCannotSave, outputPath);
  }
}

Error EditDictionaryToDescriptor(const FileEdit& edit, const std::string& inputPath, int fd) {
  try {
    const StreamedEdit result = StreamEditToDescriptor(inputPath, fd, EditVisitor(edit));
    return result.load.ok() ? result.save : result.load;
  } catch (const std::bad_alloc&) {
    return OutOfMemory(ErrorKind::kUnreadable, inputPath);
  }
}

Error CompareEditWith(const FileEdit& edit, const std::string& inputPath, const std::string& target,
                      bool& same) {
  same = false;
  try {
    return CompareWithLayout(FileSystem::Default(), inputPath, target, same, EditVisitor(edit));
  } catch (const std::bad_alloc&) {
    return OutOfMemory(ErrorKind::kUnreadable, inputPath);
  }
}

Error PreviewEdit(const FileEdit& edit, const std::string& inputPath, std::vector<DictChange>& changes) {
  changes.clear();
  try {
    CDataDict before;
    if (Error error = LoadDictionary(inputPath, before); !error.ok()) return error;
    if (edit.mode == Mode::kRecode && edit.seeItem) {
      ForEachItem(before, [&edit](CDictItem& item) { edit.seeItem(item.name); });
    }
    CDataDict after = before;
    ApplyInMemory(edit, after);
    changes = DiffDictionaries(before, after);
  } catch (const std::bad_alloc&) {
    return OutOfMemory(ErrorKind::kUnreadable, inputPath);
  }
  return {};
}

}  // namespace korva
