#include "dictionary/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

namespace korva {
namespace {

class PosixFileSystem : public FileSystem {
 public:
  int Open(const std::string& path, int flags, mode_t mode) override {
    return ::open(path.c_str(), flags, mode);
  }
  ssize_t Write(int fd, const char* data, size_t size) override { return ::write(fd, data, size); }
  int Fchmod(int fd, mode_t mode) override { return ::fchmod(fd, mode); }
  int Fsync(int fd) override { return ::fsync(fd); }
  int Close(int fd) override { return ::close(fd); }
  int Rename(const std::string& from, const std::string& to) override {
    return ::rename(from.c_str(), to.c_str());
  }
  int Unlink(const std::string& path) override { return ::unlink(path.c_str()); }
};

std::string Describe(const char* step, const std::string& path) {
  return std::string(step) + " '" + path + "': " + std::strerror(errno);
}

std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string TemporaryNameFor(const std::string& path) {
  static std::mt19937_64 random{std::random_device{}() ^ static_cast<uint64_t>(::getpid())};
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string suffix(8, ' ');
  for (char& c : suffix) c = kLetters[random() % (sizeof kLetters - 1)];
  return dir + "." + base + ".tmp-" + suffix;
}

// Makes the rename itself durable. A failure here is not reported: the new
// file is already in place and whole.
void SyncDirectory(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

FileSystem& FileSystem::Default() {
  static PosixFileSystem posix;
  return posix;
}

bool ReadWholeFile(const std::string& path, size_t spare, FileBuffer& content, std::string& why) {
  content = {};
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    why = Describe("cannot open", path);
    return false;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    why = Describe("cannot examine", path);
    ::close(fd);
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    why = "cannot read '" + path + "': it is a directory";
    ::close(fd);
    return false;
  }
  // Size the buffer from the file, but read to the end whatever fstat said:
  // a pipe or a growing file has no final size yet.
  size_t room = (S_ISREG(st.st_mode) ? static_cast<size_t>(st.st_size) : 0) + 1;
  FileBuffer buffer{std::unique_ptr<char[]>(new char[room + spare]), 0, room + spare};
  for (;;) {
    if (buffer.size == room) {
      const size_t bigger = 2 * room;
      std::unique_ptr<char[]> grown(new char[bigger + spare]);
      std::memcpy(grown.get(), buffer.bytes.get(), buffer.size);
      buffer.bytes = std::move(grown);
      buffer.capacity = bigger + spare;
      room = bigger;
    }
    const ssize_t n = ::read(fd, buffer.bytes.get() + buffer.size, room - buffer.size);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      why = Describe("cannot read", path);
      ::close(fd);
      return false;
    }
    buffer.size += static_cast<size_t>(n);
  }
  ::close(fd);
  content = std::move(buffer);
  return true;
}

bool ReplaceFileAtomically(const std::string& path,
                           const std::function<bool(const std::function<bool(std::string_view)>&)>& produce,
                           FileSystem& fs, std::string& why) {
  // Keep the permission bits of the file being replaced.
  struct stat old;
  const bool replacing = ::stat(path.c_str(), &old) == 0;
  if (replacing && S_ISDIR(old.st_mode)) {
    why = "cannot write '" + path + "': it is a directory";
    return false;
  }

  std::string temporary;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temporary = TemporaryNameFor(path);
    fd = fs.Open(temporary, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    why = Describe("cannot create a file beside", path);
    return false;
  }

  bool ok = true;
  const auto fail = [&](const char* step) {
    if (ok) why = Describe(step, temporary);
    ok = false;
    return false;
  };
  const auto write_all = [&](std::string_view text) {
    while (!text.empty()) {
      const ssize_t n = fs.Write(fd, text.data(), text.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (n == 0) errno = EIO;
        return fail("cannot write");
      }
      text.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  };
  if (!produce(write_all) && ok) {
    why = "the text of '" + path + "' could not be produced";
    ok = false;
  }
  if (ok && replacing && fs.Fchmod(fd, old.st_mode & 07777) != 0) fail("cannot set the mode of");
  if (ok && fs.Fsync(fd) != 0) fail("cannot sync");
  if (fs.Close(fd) != 0) fail("cannot close");
  if (ok && fs.Rename(temporary, path) != 0) {
    why = Describe("cannot rename the new file to", path);
    ok = false;
  }
  if (!ok) {
    fs.Unlink(temporary);
    return false;
  }
  SyncDirectory(DirectoryOf(path));
  return true;
}

}  // namespace korva
