#include "dictionary/dictionary_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "dictionary/file_io.h"
#include "dictionary/json_reader.h"
#include "dictionary/json_writer.h"

namespace korva {

std::string Error::ToString() const {
  if (line == 0) return reason;
  return "line " + std::to_string(line) + ", column " + std::to_string(column) + ": " + reason;
}

Error LoadDictionary(const std::string& path, CDataDict& dict, FileSystem& fs) {
  dict = CDataDict();
  ReadLimits limits;
  limits.spare = kParsePadding;
  limits.maxSize = kMaxDictionarySize;
  limits.tooLarge = TooLargeDictionary();
  limits.checkHead = CheckDictionaryStart;
  FileBuffer file;
  if (Error error = ReadWholeFile(fs, path, limits, file); !error.ok()) return error;
  Error error = ParseDictionary(file.text(), file.capacity(), dict);
  if (file.truncated()) {
    dict = CDataDict();
    return {ErrorKind::kUnreadable, "'" + path + "' was cut short while it was read"};
  }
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

Error StreamDictionaryFile(FileSystem& fs, const std::string& path, const ValueSetVisitor& visit,
                           StreamTarget& target) {
  const int fd = fs.Open(path, O_RDONLY | O_NOCTTY | O_CLOEXEC, 0);
  if (fd < 0) {
    const int saved = errno;
    return {saved == ENOENT ? ErrorKind::kNotFound : ErrorKind::kUnreadable,
            "cannot open '" + path + "': " + std::strerror(saved)};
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
                                  const ValueSetVisitor& visit, FileSystem& fs) {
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

namespace {

// Writes all of `text` to `fd`, going on after a short write or a signal.
Error WriteToDescriptor(FileSystem& fs, int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = fs.Write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int saved = n == 0 ? EIO : errno;
      return {ErrorKind::kCannotSave, std::string("cannot write: ") + std::strerror(saved)};
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

StreamedEdit StreamEditToDescriptor(const std::string& inputPath, int fd, const ValueSetVisitor& visit,
                                    FileSystem& fs) {
  StreamedEdit edit;
  std::string text;
  StreamTarget target;
  target.sink = [&text](std::string_view piece) {
    text.append(piece);
    return true;
  };
  edit.load = StreamDictionaryFile(fs, inputPath, visit, target);
  if (!edit.load.ok()) return edit;
  edit.notes = std::move(target.notes);
  edit.save = WriteToDescriptor(fs, fd, text);
  return edit;
}

Error WriteDictionaryToDescriptor(const CDataDict& dict, int fd, FileSystem& fs) {
  Error error;
  WriteDictionary(dict, [&](std::string_view piece) {
    error = WriteToDescriptor(fs, fd, piece);
    return error.ok();
  });
  return error;
}

bool CDataDict::Open(const std::string& path, bool /*unused*/) { return LoadDictionary(path, *this).ok(); }

bool CDataDict::Save(const std::string& path) const { return SaveDictionary(*this, path).ok(); }

}  // namespace korva
