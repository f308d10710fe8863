#include "dictionary/file_io.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <utility>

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

Error Unreadable(std::string reason) { return {ErrorKind::kUnreadable, std::move(reason)}; }
Error CannotSave(std::string reason) { return {ErrorKind::kCannotSave, std::move(reason)}; }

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

FileBuffer& FileBuffer::operator=(FileBuffer&& other) noexcept {
  if (this != &other) {
    Release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    mapped_ = std::exchange(other.mapped_, 0);
  }
  return *this;
}

void FileBuffer::Release() {
  if (data_ == nullptr) return;
  if (mapped_ != 0) {
    ::munmap(data_, mapped_);
  } else {
    delete[] data_;
  }
  data_ = nullptr;
}

namespace {

// Maps the `size` bytes of the regular file `fd` with `spare` readable bytes
// after them: anonymous zero pages are reserved for the whole span and the
// file is mapped over their start.
bool MapFile(int fd, size_t size, size_t spare, char*& data, size_t& mapped) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const size_t fileSpan = (size + page - 1) / page * page;
  const size_t total = fileSpan + (spare + page - 1) / page * page;
  void* region = ::mmap(nullptr, total, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (region == MAP_FAILED) return false;
  if (::mmap(region, size, PROT_READ, MAP_PRIVATE | MAP_FIXED | MAP_POPULATE, fd, 0) == MAP_FAILED) {
    ::munmap(region, total);
    return false;
  }
  data = static_cast<char*>(region);
  mapped = total;
  return true;
}

}  // namespace

Error ReadWholeFile(const std::string& path, size_t spare, FileBuffer& content) {
  content = {};
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return {errno == ENOENT ? ErrorKind::kNotFound : ErrorKind::kUnreadable, Describe("cannot open", path)};
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    Error error = Unreadable(Describe("cannot examine", path));
    ::close(fd);
    return error;
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return Unreadable("cannot read '" + path + "': it is a directory");
  }
  FileBuffer buffer;
  // A file that says it is empty may not be (files under /proc): read those.
  if (S_ISREG(st.st_mode) && st.st_size > 0 &&
      MapFile(fd, static_cast<size_t>(st.st_size), spare, buffer.data_, buffer.mapped_)) {
    buffer.size_ = static_cast<size_t>(st.st_size);
    buffer.capacity_ = buffer.mapped_;
    ::close(fd);
    content = std::move(buffer);
    return {};
  }
  // A pipe, a device or a file that cannot be mapped: read it to its end.
  size_t room = (S_ISREG(st.st_mode) ? static_cast<size_t>(st.st_size) : 0) + 4096;
  buffer.data_ = new char[room + spare];
  buffer.capacity_ = room + spare;
  for (;;) {
    if (buffer.size_ == room) {
      const size_t bigger = 2 * room;
      char* grown = new char[bigger + spare];
      std::memcpy(grown, buffer.data_, buffer.size_);
      delete[] buffer.data_;
      buffer.data_ = grown;
      buffer.capacity_ = bigger + spare;
      room = bigger;
    }
    const ssize_t n = ::read(fd, buffer.data_ + buffer.size_, room - buffer.size_);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      Error error = Unreadable(Describe("cannot read", path));
      ::close(fd);
      return error;
    }
    buffer.size_ += static_cast<size_t>(n);
  }
  ::close(fd);
  content = std::move(buffer);
  return {};
}

Error ReplaceFileAtomically(const std::string& requested,
                            const std::function<bool(const std::function<bool(std::string_view)>&)>& produce,
                            FileSystem& fs) {
  std::string why;
  // Saving through a symbolic link replaces the file it points to and keeps
  // the link, as an editor does.
  std::string path = requested;
  struct stat link;
  if (::lstat(requested.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
    if (char* target = ::realpath(requested.c_str(), nullptr)) {
      path = target;
      std::free(target);
    }
  }
  // Keep the permission bits of the file being replaced.
  struct stat old;
  const bool replacing = ::stat(path.c_str(), &old) == 0;
  if (replacing && S_ISDIR(old.st_mode)) {
    return CannotSave("cannot write '" + path + "': it is a directory");
  }

  std::string temporary;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temporary = TemporaryNameFor(path);
    fd = fs.Open(temporary, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    return CannotSave(Describe("cannot create a file beside", path));
  }

  bool ok = true;
  const auto fail = [&](const char* step) {
    if (ok) why = Describe(step, temporary);
    ok = false;
    return false;
  };
  // Start writing each stretch back to the disk as soon as it is written,
  // so that the closing sync waits for the last stretch only. This is a hint:
  // whether it is taken changes nothing but the time.
  constexpr off_t kWriteBackStretch = off_t{16} << 20;
  off_t written = 0, queued = 0;
  const auto write_all = [&](std::string_view text) {
    while (!text.empty()) {
      const ssize_t n = fs.Write(fd, text.data(), text.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (n == 0) errno = EIO;
        return fail("cannot write");
      }
      text.remove_prefix(static_cast<size_t>(n));
      written += n;
    }
#ifdef SYNC_FILE_RANGE_WRITE
    if (written - queued >= kWriteBackStretch) {
      ::sync_file_range(fd, queued, written - queued, SYNC_FILE_RANGE_WRITE);
      queued = written;
    }
#endif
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
    return CannotSave(why);
  }
  SyncDirectory(DirectoryOf(path));
  return {};
}

}  // namespace korva
