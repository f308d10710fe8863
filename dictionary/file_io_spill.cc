// Text that must wait, and input read again: SpillBuffer (in memory up to a
// bound, past it in a private temporary file), and RewindableInput (a
// regular file read again by its offset, ahead of the reader on a thread of
// its own through ReadAhead where the file system allows it; any other input
// from a copy kept as SpillBuffer keeps text).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "dictionary/file_io.h"
#include "dictionary/file_io_internal.h"

namespace korva {

using namespace file_io_internal;

SpillBuffer::SpillBuffer(FileSystem& fs, size_t memoryBound, std::string folder)
    : fs_(&fs), bound_(std::max<size_t>(memoryBound, 1)), folder_(std::move(folder)) {}

SpillBuffer::SpillBuffer(SpillBuffer&& other) noexcept
    : fs_(other.fs_),
      bound_(other.bound_),
      folder_(std::move(other.folder_)),
      memory_(std::move(other.memory_)),
      spilled_(std::exchange(other.spilled_, 0)),
      fd_(std::exchange(other.fd_, -1)),
      where_(std::move(other.where_)),
      error_(std::move(other.error_)) {}

SpillBuffer& SpillBuffer::operator=(SpillBuffer&& other) noexcept {
  if (this != &other) {
    Release();
    fs_ = other.fs_;
    bound_ = other.bound_;
    folder_ = std::move(other.folder_);
    memory_ = std::move(other.memory_);
    spilled_ = std::exchange(other.spilled_, 0);
    fd_ = std::exchange(other.fd_, -1);
    where_ = std::move(other.where_);
    error_ = std::move(other.error_);
  }
  return *this;
}

SpillBuffer::~SpillBuffer() { Release(); }

void SpillBuffer::Release() {
  if (fd_ >= 0) fs_->Close(fd_);
  fd_ = -1;
}

bool SpillBuffer::Append(std::string_view text) {
  if (!error_.empty()) return false;
  if (memory_.size() + text.size() <= bound_) {
    // Grown by hand so that the room never passes the bound.
    if (memory_.size() + text.size() > memory_.capacity())
      memory_.reserve(std::min(bound_, std::max(memory_.capacity() * 2, memory_.size() + text.size())));
    memory_.append(text);
    return true;
  }
  // The memory is full: what it holds goes to the file, then the text,
  // which a small one waits in memory to join.
  if (!Spill(memory_)) return false;
  memory_.clear();
  if (text.size() >= bound_) return Spill(text);
  memory_.append(text);
  return true;
}

bool SpillBuffer::Spill(std::string_view text) {
  if (fd_ < 0 && !MakeFile()) return false;
  FileSizeSignalHeld held;
  while (!text.empty()) {
    const ssize_t n = fs_->Write(fd_, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      error_ = Describe("cannot write a temporary file in", where_);
      Release();
      std::string().swap(memory_);
      return false;
    }
    text.remove_prefix(static_cast<size_t>(n));
    spilled_ += static_cast<uint64_t>(n);
  }
  return true;
}

bool SpillBuffer::MakeFile() {
  std::vector<std::string> folders;
  if (!folder_.empty()) {
    folders.push_back(folder_);
  } else {
    if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && *tmp != '\0') folders.emplace_back(tmp);
    folders.emplace_back("/tmp");
  }
  for (const std::string& path : folders) {
    where_ = path;
    OpenFolder folder(*fs_, path);
    if (folder.fd() < 0) {
      error_ = Describe("cannot open the temporary folder", path);
      continue;
    }
    fd_ = fs_->OpenScratch(folder.fd());
    for (int attempt = 0; fd_ < 0 && errno == EOPNOTSUPP && attempt < 100; ++attempt) {
      // No unnamed file here: a fresh name, removed before a signal could
      // end the process between.
      const std::string name = TemporaryName();
      EndingSignalsHeld signalsHeld;
      fd_ = fs_->OpenAt(folder.fd(), name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd_ < 0) {
        if (errno == EEXIST) errno = EOPNOTSUPP;  // another try
        continue;
      }
      if (fs_->UnlinkAt(folder.fd(), name) != 0) {
        error_ = Describe("cannot remove the name of a temporary file in", path);
        Release();
        errno = 0;
      }
    }
    if (fd_ >= 0) {
      error_.clear();
      return true;
    }
    if (errno != 0) error_ = Describe("cannot create a temporary file in", path);
  }
  std::string().swap(memory_);
  return false;
}

bool SpillBuffer::ReadBack(const std::function<bool(std::string_view)>& sink) {
  if (!error_.empty()) return false;
  if (fd_ >= 0) {
    std::string chunk(static_cast<size_t>(std::min<uint64_t>(bound_, spilled_)), '\0');
    for (uint64_t at = 0; at < spilled_;) {
      const size_t wanted = static_cast<size_t>(std::min<uint64_t>(chunk.size(), spilled_ - at));
      const ssize_t n = fs_->ReadAt(fd_, chunk.data(), wanted, static_cast<off_t>(at));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (n == 0) errno = EIO;  // the file lost bytes it had taken
        error_ = Describe("cannot read back a temporary file in", where_);
        return false;
      }
      at += static_cast<uint64_t>(n);
      if (!sink(std::string_view(chunk.data(), static_cast<size_t>(n)))) return false;
    }
  }
  return memory_.empty() || sink(memory_);
}

bool SpillBuffer::ReadAt(uint64_t offset, char* data, size_t size, size_t& got) {
  got = 0;
  if (!error_.empty()) {
    errno = EIO;
    return false;
  }
  if (offset < spilled_) {
    const size_t wanted = static_cast<size_t>(std::min<uint64_t>(size, spilled_ - offset));
    for (;;) {
      const ssize_t n = fs_->ReadAt(fd_, data, wanted, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (n == 0) errno = EIO;  // the file lost bytes it had taken
        return false;
      }
      got = static_cast<size_t>(n);
      return true;
    }
  }
  if (offset - spilled_ < memory_.size()) {
    const size_t at = static_cast<size_t>(offset - spilled_);
    got = std::min(size, memory_.size() - at);
    std::memcpy(data, memory_.data() + at, got);
  }
  return true;
}

// Reads a regular file at the offsets asked for, the stretch after the one
// handed out being read meanwhile on a thread of its own: the reading of the
// file overlaps what the caller does with the stretch before.
class ReadAhead {
 public:
  static constexpr size_t kStretch = 512 << 10;

  ReadAhead(FileSystem& fs, int fd) : fs_(fs), fd_(fd) {
    front_.bytes.resize(kStretch);
    back_.bytes.resize(kStretch);
    thread_ = ThreadWithoutEndingSignals([this] { Run(); });
  }
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;
  ~ReadAhead() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  // As pread(2): up to `size` bytes at `offset`.
  ssize_t ReadAt(char* data, size_t size, uint64_t offset) {
    for (;;) {
      if (front_.at <= offset && offset < front_.at + Got(front_)) {
        const size_t from = static_cast<size_t>(offset - front_.at);
        const size_t n = std::min(size, Got(front_) - from);
        std::memcpy(data, front_.bytes.data() + from, n);
        if (!asked_) Ask(front_.at + Got(front_));
        return static_cast<ssize_t>(n);
      }
      if (front_.at == offset && front_.n <= 0) {
        // The end of the file, or a failed read, at that place.
        if (front_.n < 0) errno = front_.error;
        return front_.n;
      }
      if (!asked_ || askedAt_ != offset) {
        if (asked_) Take();
        Ask(offset);
      }
      Take();
    }
  }

 private:
  struct Stretch {
    std::vector<char> bytes;
    uint64_t at = std::numeric_limits<uint64_t>::max();
    ssize_t n = 0;
    int error = 0;
  };

  static size_t Got(const Stretch& s) { return s.n > 0 ? static_cast<size_t>(s.n) : 0; }

  // Has the back stretch read at `at`.
  void Ask(uint64_t at) {
    {
      std::lock_guard lock(mutex_);
      back_.at = at;
      busy_ = true;
    }
    asked_ = true;
    askedAt_ = at;
    changed_.notify_all();
  }

  // Waits for the back stretch and makes it the front one.
  void Take() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !busy_; });
    std::swap(front_, back_);
    asked_ = false;
  }

  void Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return busy_ || stop_; });
      if (stop_) return;
      lock.unlock();
      ssize_t n;
      do {
        n = fs_.ReadAt(fd_, back_.bytes.data(), back_.bytes.size(), static_cast<off_t>(back_.at));
      } while (n < 0 && errno == EINTR);
      back_.n = n;
      back_.error = n < 0 ? errno : 0;
      lock.lock();
      busy_ = false;
      changed_.notify_all();
    }
  }

  FileSystem& fs_;
  int fd_;
  Stretch front_;  // the caller's
  Stretch back_;   // the thread's while busy_
  bool asked_ = false;
  uint64_t askedAt_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool busy_ = false;
  bool stop_ = false;
  std::thread thread_;
};

RewindableInput::~RewindableInput() = default;

RewindableInput::RewindableInput(FileSystem& fs, int fd, std::string ahead, int aheadError,
                                 size_t memoryBound, std::string folder)
    : fs_(fs),
      fd_(fd),
      ahead_(std::move(ahead)),
      aheadError_(aheadError),
      inputAt_(ahead_.size()),
      copy_(fs, memoryBound, std::move(folder)) {
  // Where the status cannot be had, the copy serves whatever the input is.
  struct stat st;
  seekable_ = fs_.Fstat(fd_, st) == 0 && S_ISREG(st.st_mode);
  if (seekable_ && fs_.CallsFromAnotherThread()) {
    try {
      readAhead_ = std::make_unique<ReadAhead>(fs_, fd_);
    } catch (const std::exception&) {
      // No thread, or no room: the file is read as it is asked for.
    }
  }
}

ssize_t RewindableInput::ReadInput(char* data, size_t size) {
  for (;;) {
    const ssize_t n = fs_.Read(fd_, data, size);
    if (n >= 0 || errno != EINTR) return n;
  }
}

ssize_t RewindableInput::Read(char* data, size_t size) {
  size_t n = 0;
  if (size == 0) return 0;
  if (place_ < ahead_.size()) {
    n = static_cast<size_t>(std::min<uint64_t>(size, ahead_.size() - place_));
    std::memcpy(data, ahead_.data() + place_, n);
  } else if (aheadError_ != 0) {
    errno = aheadError_;
    return -1;
  } else if (!seekable_ && place_ < inputAt_) {
    if (!copy_.ReadAt(place_ - ahead_.size(), data, size, n)) return -1;
    if (n == 0) {  // the copy is shorter than what the input gave
      errno = EIO;
      return -1;
    }
  } else if (readAhead_) {
    const ssize_t got = readAhead_->ReadAt(data, size, place_);
    if (got < 0) return -1;
    n = static_cast<size_t>(got);
  } else {
    const ssize_t got = ReadInput(data, size);
    if (got < 0) return -1;
    n = static_cast<size_t>(got);
    inputAt_ += n;
    if (!seekable_ && n > 0 && copyError_ == 0) {
      // The read itself succeeded: a copy that fails now fails only a move
      // back over what it misses.
      const int saved = errno;
      errno = 0;
      try {
        if (!copy_.Append(std::string_view(data, n))) copyError_ = errno != 0 ? errno : EIO;
      } catch (const std::bad_alloc&) {
        copyError_ = ENOMEM;
      }
      errno = saved;
    }
  }
  place_ += n;
  reached_ = std::max(reached_, place_);
  return static_cast<ssize_t>(n);
}

bool RewindableInput::Seek(uint64_t offset) {
  if (offset > reached_) {
    errno = EINVAL;
    return false;
  }
  if (readAhead_) {
    // Read at its offset: nothing to move.
  } else if (seekable_) {
    // The bytes read ahead come from memory; the input goes on after them.
    const uint64_t at = std::max<uint64_t>(offset, ahead_.size());
    if (at != inputAt_) {
      const off_t by = at > inputAt_ ? static_cast<off_t>(at - inputAt_) : -static_cast<off_t>(inputAt_ - at);
      if (fs_.Seek(fd_, by, SEEK_CUR) < 0) return false;
      inputAt_ = at;
    }
  } else if (copyError_ != 0 && offset < inputAt_) {
    errno = copyError_;
    return false;
  }
  place_ = offset;
  return true;
}

}  // namespace korva
