// Whole-file reads and all-or-nothing file replacement.
#ifndef KORVA_DICTIONARY_FILE_IO_H_
#define KORVA_DICTIONARY_FILE_IO_H_

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "dictionary/error.h"

namespace korva {

// The system calls a save makes, behind an interface so that tests can make
// any one of them fail. Each returns what the POSIX call of the same name
// returns and leaves errno set on failure.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  virtual int Open(const std::string& path, int flags, mode_t mode) = 0;
  virtual ssize_t Write(int fd, const char* data, size_t size) = 0;
  virtual int Fchmod(int fd, mode_t mode) = 0;
  virtual int Fsync(int fd) = 0;
  virtual int Close(int fd) = 0;
  virtual int Rename(const std::string& from, const std::string& to) = 0;
  virtual int Unlink(const std::string& path) = 0;

  // The one that really calls the system.
  static FileSystem& Default();
};

// A file's bytes, followed by at least the spare room asked for; what the
// room holds is unspecified. A regular file is mapped rather than copied, so
// a large file costs neither a copy nor fresh memory.
class FileBuffer {
 public:
  FileBuffer() = default;
  FileBuffer(FileBuffer&& other) noexcept { *this = std::move(other); }
  FileBuffer& operator=(FileBuffer&& other) noexcept;
  ~FileBuffer() { Release(); }

  std::string_view text() const { return {data_, size_}; }
  size_t size() const { return size_; }
  // Bytes readable from text().data(): the text and the room after it.
  size_t capacity() const { return capacity_; }

 private:
  friend Error ReadWholeFile(const std::string&, size_t, FileBuffer&);
  void Release();

  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  size_t mapped_ = 0;  // bytes mapped at data_; 0 when data_ is from new[]
};

// Reads the whole file at `path`, leaving at least `spare` bytes after it.
// Fails with kNotFound when the path names nothing, kUnreadable when it
// cannot be opened or read, or names a directory.
Error ReadWholeFile(const std::string& path, size_t spare, FileBuffer& content);

// Writes a file whose text `produce` hands to the sink it is given, and puts
// it at `path` whole: the text goes to a new file beside `path`, is synced,
// and is then renamed over `path`. On any failure the new file is removed,
// whatever stood at `path` is untouched, and the kCannotSave error says what
// failed. A file replaced keeps its permission bits; a new one gets 0666 less
// the umask.
Error ReplaceFileAtomically(const std::string& path,
                            const std::function<bool(const std::function<bool(std::string_view)>&)>& produce,
                            FileSystem& fs);

}  // namespace korva

#endif  // KORVA_DICTIONARY_FILE_IO_H_
