#include "dictionary/dictionary_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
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

namespace {

// The input of a stream, open, with the bytes read ahead of the stream to
// see how it starts; the stream gets them first.
class StreamInput {
 public:
  StreamInput(FileSystem& fs, const std::string& path) : fs_(fs), path_(path) {}
  ~StreamInput() {
    if (fd_ >= 0) fs_.Close(fd_);
  }
  StreamInput(const StreamInput&) = delete;
  StreamInput& operator=(const StreamInput&) = delete;

  Error Open() {
    fd_ = fs_.Open(path_, O_RDONLY | O_NOCTTY | O_CLOEXEC, 0);
    if (fd_ < 0) {
      const int saved = errno;
      return {saved == ENOENT ? ErrorKind::kNotFound : ErrorKind::kUnreadable,
              "cannot open '" + path_ + "': " + std::strerror(saved)};
    }
    if (struct stat st; fs_.Fstat(fd_, st) == 0 && S_ISDIR(st.st_mode)) {
      return {ErrorKind::kUnreadable, "cannot read '" + path_ + "': it is a directory"};
    }
    return {};
  }

  // Reads ahead until the first byte other than white space or a byte-order
  // mark, the end, or 64 KiB of such bytes; false when what was read shows
  // that the stream will refuse the input or fail to read it. Past 64 KiB of
  // white space the stream decides.
  bool StartsLikeADictionary() {
    constexpr size_t kMostAhead = 64 * 1024;
    while (ahead_.size() < kMostAhead) {
      char chunk[4096];
      const ssize_t n = fs_.Read(fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        readError_ = errno;
        return false;
      }
      if (n == 0) return false;  // nothing but white space at most
      ahead_.append(chunk, static_cast<size_t>(n));
      if (ahead_.find_first_not_of(" \t\r\n\xEF\xBB\xBF") != std::string::npos) break;
    }
    if (ahead_.size() >= kMostAhead && ahead_.find_first_not_of(" \t\r\n\xEF\xBB\xBF") == std::string::npos) {
      return true;
    }
    size_t first = ahead_.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    first = ahead_.find_first_not_of(" \t\r\n", first);
    return first != std::string::npos && ahead_[first] == '{';
  }

  // Called once: the text read ahead goes to the stream's input. With
  // `then`, the text is read a second time from its start, through
  // `then->visit` and `then->target`, when the first read is ok and
  // `then->wanted` says so.
  Error Stream(const StreamVisitor& visit, StreamTarget& target, const SecondReading* then = nullptr) {
    RewindableInput input(fs_, fd_, std::move(ahead_), readError_);
    const auto read = [&input](char* data, size_t size) { return input.Read(data, size); };
    const auto seek = [&input](int64_t offset) {
      if (offset >= 0) return input.Seek(static_cast<uint64_t>(offset));
      errno = EINVAL;
      return false;
    };
    try {
      Error error = StreamDictionary(read, seek, visit, target);
      if (!error.ok() || then == nullptr || !then->wanted()) return error;
      if (!input.Seek(0)) {
        return {ErrorKind::kUnreadable, "cannot read '" + path_ + "' again: " + std::strerror(errno)};
      }
      return StreamDictionary(read, seek, then->visit, then->target);
    } catch (const std::bad_alloc&) {
      return {ErrorKind::kUnreadable, "not enough memory to read '" + path_ + "'"};
    }
  }

 private:
  FileSystem& fs_;
  const std::string& path_;
  int fd_ = -1;
  std::string ahead_;
  int readError_ = 0;
};

bool NoEdit(const CDictItem&, CDictVSet&, std::string&) { return false; }

}  // namespace

Error StreamDictionaryFile(FileSystem& fs, const std::string& path, const StreamVisitor& visit,
                           StreamTarget& target) {
  TakeHeldSignal();
  StreamInput input(fs, path);
  if (Error error = input.Open(); !error.ok()) return error;
  return input.Stream(visit, target);
}

Error StreamDictionaryFileTwice(FileSystem& fs, const std::string& path, const StreamVisitor& visit,
                                StreamTarget& target, const SecondReading& then) {
  TakeHeldSignal();
  StreamInput input(fs, path);
  if (Error error = input.Open(); !error.ok()) return error;
  return input.Stream(visit, target, &then);
}

StreamedEdit StreamEditDictionary(const std::string& inputPath, const char* outputPath,
                                  const StreamVisitor& visit, FileSystem& fs) {
  StreamedEdit edit;
  edit.notes = SpillBuffer(fs);
  StreamTarget target;
  target.noteSink = [&edit](std::string_view piece) { edit.notes.Append(piece); };
  if (outputPath == nullptr) {
    edit.load = StreamDictionaryFile(fs, inputPath, visit, target);
  } else if (struct stat st;
             NamesStandardOutput(fs, outputPath) || (fs.Stat(outputPath, st) == 0 && !S_ISREG(st.st_mode))) {
    // What stands there cannot take the text back: it is sent whole, once
    // the input has been read to its end, and waits meanwhile. Standard
    // output is such a stream whatever file stands behind it.
    SpillBuffer text(fs);
    target.sink = [&text](std::string_view piece) { return text.Append(piece); };
    edit.load = StreamDictionaryFile(fs, inputPath, visit, target);
    if (edit.load.ok()) {
      if (text.error().empty()) {
        edit.save = ReplaceFileAtomically(
            outputPath, [&text](const TextSink& sink) { return text.ReadBack(sink); }, fs);
      }
      // The text could not wait, or could not be read back: that is why.
      if (!text.error().empty()) edit.save = {ErrorKind::kCannotSave, text.error()};
    }
  } else {
    // Nothing is made at the output before the input has shown that it
    // starts like a dictionary: an input that never sends leaves nothing.
    StreamInput input(fs, inputPath);
    edit.load = input.Open();
    if (!edit.load.ok()) return edit;
    bool produced = false;
    if (input.StartsLikeADictionary()) {
      edit.save = ReplaceFileAtomically(
          outputPath,
          [&](const TextOutput& output) {
            produced = true;
            target.sink = output.put;
            target.give = output.give;
            edit.load = input.Stream(visit, target);
            return edit.load.ok() && !target.sinkFailed;
          },
          fs);
    }
    if (!produced) {
      StreamTarget check;
      edit.load = input.Stream(NoEdit, check);
      // Whatever passed the look ahead is refused by the stream; should it
      // not be, the save did not happen, and must not pass for one.
      if (edit.load.ok() && edit.save.ok())
        edit.save = {ErrorKind::kCannotSave, "the output was not written"};
    }
  }
  if (!edit.load.ok()) {
    edit.save = {};
    edit.notes = SpillBuffer(fs);
  }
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

StreamedEdit StreamEditToDescriptor(const std::string& inputPath, int fd, const StreamVisitor& visit,
                                    FileSystem& fs) {
  StreamedEdit edit;
  edit.notes = SpillBuffer(fs);
  // The text waits until the input has been read to its end: a refused
  // input sends nothing.
  SpillBuffer text(fs);
  StreamTarget target;
  target.noteSink = [&edit](std::string_view piece) { edit.notes.Append(piece); };
  target.sink = [&text](std::string_view piece) { return text.Append(piece); };
  edit.load = StreamDictionaryFile(fs, inputPath, visit, target);
  if (!edit.load.ok()) {
    edit.notes = SpillBuffer(fs);
    return edit;
  }
  if (text.ReadBack([&](std::string_view piece) {
        edit.save = WriteToDescriptor(fs, fd, piece);
        return edit.save.ok();
      })) {
    return edit;
  }
  if (edit.save.ok()) edit.save = {ErrorKind::kCannotSave, text.error()};
  return edit;
}

namespace {

// A descriptor of the file system that closes itself.
class OpenFile {
 public:
  OpenFile(FileSystem& fs, int fd) : fs_(fs), fd_(fd) {}
  ~OpenFile() {
    if (fd_ >= 0) fs_.Close(fd_);
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int get() const { return fd_; }

 private:
  FileSystem& fs_;
  int fd_;
};

}  // namespace

namespace {

// CompareWithLayout for an input that can be read only once: each piece of
// the text is compared with the input's own bytes at its offset, from a copy
// of what was read. The text never runs ahead of the input it equals but
// where it writes what the input has not given yet; that counts as
// different.
Error CompareWithCopy(FileSystem& fs, const std::string& path, bool& same, const StreamVisitor& visit) {
  SpillBuffer copy(fs);
  uint64_t offset = 0;
  bool differs = false;
  std::string buffer;
  StreamTarget compare;
  compare.tap = [&](std::string_view chunk) {
    if (!differs) copy.Append(chunk);
  };
  compare.sink = [&](std::string_view piece) {
    buffer.resize(piece.size());
    size_t got = 0;
    while (got < piece.size()) {
      size_t n = 0;
      if (!copy.ReadAt(offset + got, buffer.data() + got, piece.size() - got, n) || n == 0) break;
      got += n;
    }
    if (std::string_view(buffer).substr(0, got) != piece) {
      differs = true;
      return false;
    }
    offset += piece.size();
    return true;
  };
  const Error error = StreamDictionaryFile(fs, path, visit, compare);
  same = error.ok() && !differs && !compare.sinkFailed && copy.error().empty() && offset == copy.size();
  return error;
}

}  // namespace

Error CompareWithLayout(FileSystem& fs, const std::string& path, const std::string& target, bool& same,
                        const StreamVisitor& visit) {
  constexpr size_t kMaxWaiting = 4 << 20;
  same = false;
  struct stat input {};
  const bool inputStated = fs.Stat(path, input) == 0;
  if (path == target && inputStated && !S_ISREG(input.st_mode) && !S_ISDIR(input.st_mode)) {
    return CompareWithCopy(fs, path, same, visit);
  }
  // Standard output is a stream, never a file already holding the text.
  const OpenFile file(fs, NamesStandardOutput(fs, target)
                              ? -1
                              : fs.Open(target, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0));
  struct stat status {};
  const bool comparable = file.get() >= 0 && fs.Fstat(file.get(), status) == 0 && S_ISREG(status.st_mode);
  bool tapping = comparable && inputStated && input.st_dev == status.st_dev && input.st_ino == status.st_ino;
  // The input read and not yet compared, from the target's offset on.
  std::string waiting;
  off_t offset = 0;  // of the text made so far
  bool differs = false;
  std::string buffer;
  StreamTarget compare;
  if (tapping) {
    compare.tap = [&](std::string_view chunk) {
      if (!tapping) return;
      waiting.append(chunk);
      if (waiting.size() > kMaxWaiting) {
        tapping = false;
        std::string().swap(waiting);
      }
    };
  }
  if (comparable) {
    compare.sink = [&](std::string_view piece) {
      if (tapping && waiting.size() < piece.size()) {
        // The text runs ahead of the input: the file is read again from here.
        tapping = false;
        std::string().swap(waiting);
      }
      std::string_view have;
      if (tapping) {
        have = std::string_view(waiting).substr(0, piece.size());
      } else {
        buffer.resize(piece.size());
        size_t got = 0;
        while (got < piece.size()) {
          const ssize_t n = fs.ReadAt(file.get(), buffer.data() + got, piece.size() - got,
                                      offset + static_cast<off_t>(got));
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) break;
          got += static_cast<size_t>(n);
        }
        have = std::string_view(buffer).substr(0, got);
      }
      if (have != piece) {
        differs = true;
        tapping = false;
        std::string().swap(waiting);
        return false;
      }
      if (tapping) waiting.erase(0, piece.size());
      offset += static_cast<off_t>(piece.size());
      return true;
    };
  }
  const Error error = StreamDictionaryFile(fs, path, visit, compare);
  same = error.ok() && comparable && !differs && !compare.sinkFailed && offset == status.st_size;
  return error;
}

bool CDataDict::Open(const std::string& path, bool /*unused*/) { return LoadDictionary(path, *this).ok(); }

bool CDataDict::Save(const std::string& path) const { return SaveDictionary(*this, path).ok(); }

}  // namespace korva
