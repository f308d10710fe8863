// Whole-file reads and all-or-nothing file replacement.
#ifndef KORVA_DICTIONARY_FILE_IO_H_
#define KORVA_DICTIONARY_FILE_IO_H_

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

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

// A file's bytes, followed by at least the spare room asked for. The room is
// allocated but not cleared: a large file is not written to twice.
struct FileBuffer {
  std::unique_ptr<char[]> bytes;
  size_t size = 0;
  size_t capacity = 0;
  std::string_view text() const { return {bytes.get(), size}; }
};

// Reads the whole file at `path`, leaving at least `spare` bytes after it.
// Returns false with `why` set when the path cannot be opened or read, or
// names a directory.
bool ReadWholeFile(const std::string& path, size_t spare, FileBuffer& content, std::string& why);

// Writes a file whose text `produce` hands to the sink it is given, and puts
// it at `path` whole: the text goes to a new file beside `path`, is synced,
// and is then renamed over `path`. On any failure the new file is removed,
// whatever stood at `path` is untouched, and `why` says what failed. A file
// replaced keeps its permission bits; a new one gets 0666 less the umask.
bool ReplaceFileAtomically(const std::string& path,
                           const std::function<bool(const std::function<bool(std::string_view)>&)>& produce,
                           FileSystem& fs, std::string& why);

}  // namespace korva

#endif  // KORVA_DICTIONARY_FILE_IO_H_
