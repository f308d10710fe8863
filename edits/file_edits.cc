#include "edits/file_edits.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "dictionary/dictionary_file.h"
#include "edits/special_values.h"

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

Error PreviewEdit(const FileEdit& edit, const std::string& inputPath,
                  const std::function<void(const DictChange&)>& report) {
  try {
    // Where the stream stands: the path of the record being read. An edit
    // renames no level, record or item, so the names read are those the
    // changes name.
    std::vector<DiffStep> path;
    bool headNext = false;
    StreamTarget target;
    target.head = [&headNext] { headNext = true; };
    target.place = [&](Place place, const std::string* name, std::string&) {
      if (place == Place::kLevel) {
        if (name == nullptr) {
          path.assign(1, {"level", ""});
          headNext = false;
        } else {
          path[0].name = *name;
        }
        return;
      }
      if (name == nullptr) {
        path.resize(1);
        path.push_back({headNext ? "head" : "record", ""});
        headNext = false;
      } else {
        path[1].name = *name;
      }
    };
    StreamVisitor visit;
    if (edit.mode == Mode::kRecode) {
      // An item listed is held whole, prepared in a copy and compared with
      // it; the others pass unchanged.
      visit.item.wants = [&edit](std::string_view name) {
        if (edit.seeItem) edit.seeItem(name);
        return edit.listed.count(std::string(name)) != 0;
      };
      visit.item.visit = [&](CDictItem& item, std::string&) {
        CDictItem after = item;
        PrepareItem(after);
        std::vector<DiffStep> at = path;
        at.push_back({"item", after.name});
        DiffItems(at, item, after, report);
        return false;
      };
    } else {
      // Sort and delete change the values of a value set and nothing else:
      // each value set is edited in a copy and compared with it.
      visit.valueSet = [&](const CDictItem& item, CDictVSet& vset, std::string&) {
        CDictVSet after = vset;
        if (edit.mode == Mode::kSort) {
          SortValueSet(after, item.length);
        } else {
          ScanValueSet(after, Mode::kDelete);
        }
        std::vector<DiffStep> at = path;
        at.push_back({"item", item.name});
        at.push_back({"value-set", after.name});
        DiffValueSets(at, vset, after, report);
        return false;
      };
    }
    return StreamDictionaryFile(FileSystem::Default(), inputPath, visit, target);
  } catch (const std::bad_alloc&) {
    return OutOfMemory(ErrorKind::kUnreadable, inputPath);
  }
}

Error PreviewEdit(const FileEdit& edit, const std::string& inputPath, std::vector<DictChange>& changes) {
  changes.clear();
  return PreviewEdit(edit, inputPath, [&changes](const DictChange& change) { changes.push_back(change); });
}

}  // namespace korva
