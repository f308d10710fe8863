#include "edits/file_edits.h"

#include <sys/stat.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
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

// Keeps `path` at the level and the record (head or numbered) the stream
// is reading, named as the file names them, as a diff's path begins.
void FollowPath(StreamTarget& target, std::vector<DiffStep>& path, bool& headNext) {
  target.head = [&headNext] { headNext = true; };
  target.place = [&path, &headNext](Place place, const std::string* name, std::string&) {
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
    // An edit renames no level, record or item, so the names read are
    // those the changes name.
    std::vector<DiffStep> path;
    bool headNext = false;
    StreamTarget target;
    FollowPath(target, path, headNext);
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

namespace {

bool IsRegularFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The file's text in the layout with every value left out: what is left of
// the dictionary but its values. False when the file cannot be read as a
// dictionary or the text cannot be kept.
bool Skeleton(const std::string& path, SpillBuffer& text) {
  StreamVisitor visit;
  visit.valueSet = [](const CDictItem&, CDictVSet& vset, std::string&) {
    vset.values.clear();
    return true;
  };
  StreamTarget target;
  target.sink = [&text](std::string_view piece) { return text.Append(piece); };
  return StreamDictionaryFile(FileSystem::Default(), path, visit, target).ok() && !target.sinkFailed &&
         text.error().empty();
}

bool SameText(SpillBuffer& a, SpillBuffer& b) {
  if (a.size() != b.size()) return false;
  uint64_t offset = 0;
  std::string other;
  return a.ReadBack([&](std::string_view piece) {
    other.resize(piece.size());
    size_t have = 0;
    while (have < piece.size()) {
      size_t got = 0;
      if (!b.ReadAt(offset + have, other.data() + have, piece.size() - have, got) || got == 0) return false;
      have += got;
    }
    offset += piece.size();
    return std::string_view(other) == piece;
  });
}

// One value set as the lockstep read hands it over, with its path.
struct Handed {
  std::vector<DiffStep> path;
  CDictVSet vset;
};

// Two streams, each on a thread of its own, handing their value sets to the
// thread that compares them, one at a time.
class Lockstep {
 public:
  // Called on side `side`'s thread for each value set; waits until the
  // one before was taken.
  void Put(int side, Handed&& handed) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !slot_[side] || stop_; });
    if (stop_) return;
    slot_[side] = std::move(handed);
    changed_.notify_all();
  }
  void Done(int side, Error error) {
    std::lock_guard lock(mutex_);
    done_[side] = true;
    errors_[side] = std::move(error);
    changed_.notify_all();
  }
  // The next pair, false once a side has no more.
  bool Take(Handed& a, Handed& b) {
    std::unique_lock lock(mutex_);
    changed_.wait(
        lock, [&] { return (slot_[0] && slot_[1]) || (!slot_[0] && done_[0]) || (!slot_[1] && done_[1]); });
    if (!slot_[0] || !slot_[1]) return false;
    a = std::move(*slot_[0]);
    b = std::move(*slot_[1]);
    slot_[0].reset();
    slot_[1].reset();
    changed_.notify_all();
    return true;
  }
  // Lets the streams run to their ends without waiting.
  void Stop() {
    std::lock_guard lock(mutex_);
    stop_ = true;
    changed_.notify_all();
  }
  const Error& error(int side) const { return errors_[side]; }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Handed> slot_[2];
  bool done_[2] = {false, false};
  bool stop_ = false;
  Error errors_[2];
};

// Reads the two files side by side, a value set of each at a time, and
// reports the changes of each pair; false, having reported nothing, when
// no thread can be made. REQUIRES: the files differ in their values alone.
bool SideBySide(const std::string (&paths)[2], const std::function<void(const DictChange&)>& report,
                FileDiff& result) {
  Lockstep step;
  const auto read = [&](int side) {
    std::vector<DiffStep> path;
    bool headNext = false;
    StreamTarget target;
    FollowPath(target, path, headNext);
    StreamVisitor visit;
    visit.valueSet = [&](const CDictItem& item, CDictVSet& vset, std::string&) {
      Handed handed{path, std::move(vset)};
      handed.path.push_back({"item", item.name});
      handed.path.push_back({"value-set", handed.vset.name});
      step.Put(side, std::move(handed));
      return false;
    };
    Error error;
    try {
      error = StreamDictionaryFile(FileSystem::Default(), paths[side], visit, target);
    } catch (const std::bad_alloc&) {
      error = OutOfMemory(ErrorKind::kUnreadable, paths[side]);
    }
    step.Done(side, std::move(error));
  };
  std::thread threads[2];
  const auto finish = [&] {
    step.Stop();
    for (std::thread& thread : threads) {
      if (thread.joinable()) thread.join();
    }
  };
  try {
    threads[0] = std::thread(read, 0);
    threads[1] = std::thread(read, 1);
  } catch (const std::system_error&) {
    finish();
    return false;
  }
  // The k-th value set of one file is the k-th of the other, under the
  // same path.
  Handed a, b;
  try {
    while (step.Take(a, b)) {
      if (DiffValueSets(b.path, a.vset, b.vset, report)) result.any = true;
    }
  } catch (...) {
    finish();
    throw;
  }
  finish();
  result.streamed = true;
  result.errors[0] = step.error(0);
  result.errors[1] = step.error(1);
  return true;
}

}  // namespace

FileDiff DiffDictionaryFiles(const std::string& oldPath, const std::string& newPath,
                             const std::function<void(const DictChange&)>& report) {
  FileDiff result;
  const std::string paths[2] = {oldPath, newPath};
  try {
    if (IsRegularFile(oldPath) && IsRegularFile(newPath)) {
      // The two texts are made side by side, the old one on a thread.
      SpillBuffer skeletons[2];
      bool made[2] = {false, false};
      const auto make = [&](int side) {
        try {
          made[side] = Skeleton(paths[side], skeletons[side]);
        } catch (const std::bad_alloc&) {
          made[side] = false;
        }
      };
      std::thread first;
      try {
        first = std::thread(make, 0);
      } catch (const std::system_error&) {
        make(0);  // no thread to be had: one after the other
      }
      make(1);
      if (first.joinable()) first.join();
      const bool valuesAlone = made[0] && made[1] && SameText(skeletons[0], skeletons[1]);
      skeletons[0] = SpillBuffer();
      skeletons[1] = SpillBuffer();
      if (valuesAlone && SideBySide(paths, report, result)) return result;
    }
    CDataDict dicts[2];
    for (int k = 0; k < 2; ++k) result.errors[k] = LoadDictionary(paths[k], dicts[k]);
    if (!result.errors[0].ok() || !result.errors[1].ok()) return result;
    result.any = DiffDictionaries(dicts[0], dicts[1], report);
  } catch (const std::bad_alloc&) {
    const int side = result.errors[0].ok() ? 0 : 1;
    result.errors[side] = OutOfMemory(ErrorKind::kUnreadable, paths[side]);
  }
  return result;
}

}  // namespace korva
