#include "dictionary/dictionary_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "dictionary/file_io.h"
#include "dictionary/json_writer.h"

namespace korva {

std::string Error::ToString() const {
  if (line == 0) return reason;
  return "line " + std::to_string(line) + ", column " + std::to_string(column) + ": " + reason;
}

Error LoadDictionary(const std::string& path, CDataDict& dict, FileSystem& fs) {
  dict = CDataDict();
  StreamVisitor keep;
  keep.keep = &dict;
  StreamTarget target;
  Error error = StreamDictionaryFile(fs, path, keep, target);
  if (!error.ok()) dict = CDataDict();
  return error;
}

Error SaveDictionary(const CDataDict& dict, const std::string& path, FileSystem& fs) {
  return ReplaceFileAtomically(
      path, [&dict](const TextSink& sink) { return WriteDictionary(dict, sink); }, fs);
}

Error LoadDictionary(const std::string& path, CDataDict& dict) {
  return LoadDictionary(path, dict, FileSystem::Default());
}

Error SaveDictionary(const CDataDict& dict, const std::string& path) {
  return SaveDictionary(dict, path, FileSystem::Default());
}

Error StreamDictionaryFile(FileSystem& fs, const std::string& path, const StreamVisitor& visit,
                           StreamTarget& target) {
  const int fd = fs.Open(path, O_RDONLY | O_NOCTTY | O_CLOEXEC, 0);
  if (fd < 0) {
    const int saved = errno;
    return {saved == ENOENT ? ErrorKind::kNotFound : ErrorKind::kUnreadable,
            "cannot open '" + path + "': " + std::strerror(saved)};
  }
  if (struct stat st; fs.Fstat(fd, st) == 0 && S_ISDIR(st.st_mode)) {
    fs.Close(fd);
    return {ErrorKind::kUnreadable, "cannot read '" + path + "': it is a directory"};
  }
  const auto read = [&fs, fd](char* data, size_t size) {
    for (;;) {
      const ssize_t n = fs.Read(fd, data, size);
      if (n >= 0 || errno != EINTR) return n;
    }
  };
  Error error;
  try {
    error = StreamDictionary(read, visit, target);
  } catch (const std::bad_alloc&) {
    error = {ErrorKind::kUnreadable, "not enough memory to read '" + path + "'"};
  }
  fs.Close(fd);
  return error;
}

StreamedEdit StreamEditDictionary(const std::string& inputPath, const char* outputPath,
                                  const StreamVisitor& visit, FileSystem& fs) {
  StreamedEdit edit;
  StreamTarget target;
  if (outputPath == nullptr) {
    edit.load = StreamDictionaryFile(fs, inputPath, visit, target);
  } else if (struct stat st; fs.Stat(outputPath, st) == 0 && !S_ISREG(st.st_mode)) {
    // What stands there cannot take the text back: it is sent whole, once
    // the input has been read to its end.
    std::string text;
    target.sink = [&text](std::string_view piece) {
      text.append(piece);
      return true;
    };
    edit.load = StreamDictionaryFile(fs, inputPath, visit, target);
    if (edit.load.ok()) {
      edit.save = ReplaceFileAtomically(
          outputPath, [&text](const TextSink& sink) { return sink(text); }, fs);
    }
  } else {
    bool produced = false;
    edit.save = ReplaceFileAtomically(
        outputPath,
        [&](const TextSink& sink) {
          produced = true;
          target.sink = sink;
          edit.load = StreamDictionaryFile(fs, inputPath, visit, target);
          return edit.load.ok() && !target.sinkFailed;
        },
        fs);
    if (!produced) {
      StreamTarget check;
      edit.load = StreamDictionaryFile(
          fs, inputPath, [](const CDictItem&, CDictVSet&, std::string&) { return false; }, check);
    }
  }
  if (!edit.load.ok()) {
    edit.save = {};
    return edit;
  }
  edit.notes = std::move(target.notes);
  return edit;
}

bool CDataDict::Open(const std::string& path, bool /*unused*/) { return LoadDictionary(path, *this).ok(); }

bool CDataDict::Save(const std::string& path) const { return SaveDictionary(*this, path).ok(); }

}  // namespace korva
