#include "dictionary/file_io.h"

#include <acl/libacl.h>
#include <attr/error_context.h>
#include <attr/libattr.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/acl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <mutex>
#include <new>
#include <random>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace korva {
namespace {

std::string ProcPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// What attr_copy_fd's callbacks share: the context is handed back to them,
// and the copy it is the first member of reached through it.
struct AttributeCopy {
  error_context context;
  const std::function<bool(const std::string&)>* wanted;
  std::vector<AttributeRefusal>* refused;
  // The name last accepted: a failure reported next is about it.
  char current[XATTR_NAME_MAX + 1];
  bool failed;
};

int CheckAttribute(const char* name, error_context* context) {
  AttributeCopy& copy = *reinterpret_cast<AttributeCopy*>(context);
  copy.current[0] = '\0';
  // No context for the configuration's own complaints: they are no refusal.
  if (attr_copy_action(name, nullptr) == ATTR_ACTION_SKIP) return 0;
  try {
    if (!(*copy.wanted)(name)) return 0;
  } catch (const std::bad_alloc&) {
    copy.failed = true;
    return 0;
  }
  std::snprintf(copy.current, sizeof copy.current, "%s", name);
  return 1;
}

void OnAttributeError(error_context* context, const char*, ...) {
  const int error = errno;
  AttributeCopy& copy = *reinterpret_cast<AttributeCopy*>(context);
  try {
    // Refusals for want of support are told only once, at the end, for all.
    copy.refused->push_back({error == ENOTSUP ? std::string() : std::string(copy.current), error});
  } catch (const std::bad_alloc&) {
    copy.failed = true;
  }
  errno = error;
}

class PosixFileSystem : public FileSystem {
 public:
  int Open(const std::string& path, int flags, mode_t mode) override {
    return ::open(path.c_str(), flags, mode);
  }
  int ConnectSocket(const std::string& path) override {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
      errno = ENAMETOOLONG;
      return -1;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      const int saved = errno;
      ::close(fd);
      errno = saved;
      return -1;
    }
    return fd;
  }
  ssize_t Read(int fd, char* data, size_t size) override { return ::read(fd, data, size); }
  ssize_t Write(int fd, const char* data, size_t size) override { return ::write(fd, data, size); }
  ssize_t ReadAt(int fd, char* data, size_t size, off_t offset) override {
    return ::pread(fd, data, size, offset);
  }
  off_t Seek(int fd, off_t offset, int whence) override { return ::lseek(fd, offset, whence); }
  int Fstat(int fd, struct stat& st) override { return ::fstat(fd, &st); }
  int Stat(const std::string& path, struct stat& st) override { return ::stat(path.c_str(), &st); }
  int Lstat(const std::string& path, struct stat& st) override { return ::lstat(path.c_str(), &st); }
  int ReadLink(const std::string& path, std::string& target) override {
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
    if (n < 0) return -1;
    target.assign(buffer, static_cast<size_t>(n));
    return 0;
  }
  int RealPath(const std::string& path, std::string& resolved) override {
    char* absolute = ::realpath(path.c_str(), nullptr);
    if (absolute == nullptr) return -1;
    resolved = absolute;
    std::free(absolute);
    return 0;
  }
  int OpenAt(int folder, const std::string& name, int flags, mode_t mode) override {
    return ::openat(folder, name.c_str(), flags, mode);
  }
  int OpenUnnamed(int folder, mode_t mode) override {
    const int fd = ::openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    if (fd < 0) {
      // Kernels without O_TMPFILE take it for a folder opened to write.
      if (errno == EISDIR || errno == EINVAL) errno = EOPNOTSUPP;
      return -1;
    }
    // Where the folder's file system keeps access lists, the system applies
    // the umask or the folder's default list, as open(O_CREAT) does; where
    // it keeps none, kernels before Linux 6.0 leave the umask out.
    if (::fgetxattr(folder, "system.posix_acl_default", nullptr, 0) < 0 && errno == EOPNOTSUPP) {
      struct stat st;
      const mode_t mask = Umask();
      if (::fstat(fd, &st) != 0 ||
          ((st.st_mode & mask) != 0 && ::fchmod(fd, st.st_mode & 07777 & ~mask) != 0)) {
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
      }
    }
    // LinkAt names the file through /proc/self/fd, which any user may do
    // (linkat's AT_EMPTY_PATH needs a capability on many kernels): make sure
    // that path reaches this very file before a byte is written to it.
    struct stat direct, linked;
    if (::fstat(fd, &direct) != 0 || ::stat(ProcPath(fd).c_str(), &linked) != 0 ||
        direct.st_dev != linked.st_dev || direct.st_ino != linked.st_ino) {
      ::close(fd);
      errno = EOPNOTSUPP;
      return -1;
    }
    return fd;
  }
  int OpenScratch(int folder) override {
    const int fd = ::openat(folder, ".", O_TMPFILE | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
    // Kernels without O_TMPFILE take it for a folder opened to write.
    if (fd < 0 && (errno == EISDIR || errno == EINVAL)) errno = EOPNOTSUPP;
    return fd;
  }
  int LinkAt(int fd, int folder, const std::string& name) override {
    return ::linkat(AT_FDCWD, ProcPath(fd).c_str(), folder, name.c_str(), AT_SYMLINK_FOLLOW);
  }
  int StatAt(int folder, const std::string& name, struct stat& st) override {
    return ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
  }
  int AccessWriteAt(int folder, const std::string& name) override {
    return ::faccessat(folder, name.c_str(), W_OK, AT_EACCESS);
  }
  int RenameAt(int folder, const std::string& from, const std::string& to) override {
    return ::renameat(folder, from.c_str(), folder, to.c_str());
  }
  int UnlinkAt(int folder, const std::string& name) override { return ::unlinkat(folder, name.c_str(), 0); }
  void RemoveOnSignal(int folder, const std::string& name) override;
  int Fchmod(int fd, mode_t mode) override { return ::fchmod(fd, mode); }
  int Fchown(int fd, uid_t owner, gid_t group) override { return ::fchown(fd, owner, group); }
  int CopyAccessList(int from, int to) override {
    acl_t acl = ::acl_get_fd(from);
    // A descriptor open with O_PATH takes no calls of its own; its path
    // under /proc reaches the file.
    if (acl == nullptr && errno == EBADF) acl = ::acl_get_file(ProcPath(from).c_str(), ACL_TYPE_ACCESS);
    if (acl == nullptr) return errno == ENOTSUP || errno == ENOSYS ? 0 : -1;
    int result = ::acl_set_fd(to, acl);
    // A list that says no more than the mode needs no support: the mode
    // is set on its own.
    if (result != 0 && (errno == ENOTSUP || errno == ENOSYS) && ::acl_equiv_mode(acl, nullptr) == 0)
      result = 0;
    const int saved = errno;
    ::acl_free(acl);
    errno = saved;
    return result;
  }
  int CopyAttributes(int from, int to, const std::function<bool(const std::string&)>& wanted,
                     std::vector<AttributeRefusal>& refused) override {
    const int flags = ::fcntl(from, F_GETFL);
    if (flags < 0) {
      refused.push_back({"", errno});
      return -1;
    }
    if (flags & O_PATH) return 0;
    AttributeCopy copy{{OnAttributeError, nullptr, nullptr}, &wanted, &refused, {}, false};
    const size_t before = refused.size();
    const int result = ::attr_copy_fd("", from, "", to, CheckAttribute, &copy.context);
    if (copy.failed) refused.push_back({"", ENOMEM});
    if (result != 0 && refused.size() == before) refused.push_back({"", errno != 0 ? errno : EIO});
    return refused.size() == before ? 0 : -1;
  }
  int Fsync(int fd) override { return ::fsync(fd); }
  bool CallsFromAnotherThread() const override { return true; }
  void StartWriteBack(int fd, off_t offset, off_t length) override {
#ifdef SYNC_FILE_RANGE_WRITE
    ::sync_file_range(fd, offset, length, SYNC_FILE_RANGE_WRITE);
#else
    (void)fd, (void)offset, (void)length;
#endif
  }
  int Close(int fd) override { return ::close(fd); }
  mode_t Umask() override {
    // There is no call that only reads the mask; the program has one thread.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
  }
  uid_t EffectiveUser() override { return ::geteuid(); }
};

// The name that a signal ending the process removes first, and the actions
// the signals had before. Set and read with the signals blocked, but by the
// handler.
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP};
struct RemovalOnSignal {
  volatile sig_atomic_t armed = 0;
  int folder = -1;
  char name[NAME_MAX + 1] = {};
  struct sigaction previous[std::size(kEndingSignals)] = {};
  bool installed[std::size(kEndingSignals)] = {};
};
RemovalOnSignal removal;

// Removes the named file, then ends the process as the signal would have:
// the signal is raised again with the action it had before, and taken as
// soon as this handler returns (it is blocked until then).
void OnEndingSignal(int signal) {
  if (removal.armed) {
    ::unlinkat(removal.folder, removal.name, 0);
    removal.armed = 0;
  }
  for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
    if (kEndingSignals[i] == signal && removal.installed[i])
      ::sigaction(signal, &removal.previous[i], nullptr);
  }
  ::raise(signal);
}

void PosixFileSystem::RemoveOnSignal(int folder, const std::string& name) {
  if (name.empty() || name.size() > NAME_MAX) {
    removal.armed = 0;
    for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
      if (removal.installed[i]) ::sigaction(kEndingSignals[i], &removal.previous[i], nullptr);
      removal.installed[i] = false;
    }
    return;
  }
  removal.folder = folder;
  std::memcpy(removal.name, name.c_str(), name.size() + 1);
  removal.armed = 1;
  struct sigaction action {};
  action.sa_handler = OnEndingSignal;
  sigemptyset(&action.sa_mask);
  for (const int signal : kEndingSignals) sigaddset(&action.sa_mask, signal);
  for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
    if (removal.installed[i]) continue;
    struct sigaction current;
    // A signal the process ignores (as under nohup) stays ignored.
    if (::sigaction(kEndingSignals[i], nullptr, &current) != 0 || current.sa_handler == SIG_IGN) continue;
    removal.installed[i] = ::sigaction(kEndingSignals[i], &action, &removal.previous[i]) == 0;
  }
}

std::string Describe(const char* step, const std::string& path) {
  return std::string(step) + " '" + path + "': " + std::strerror(errno);
}

Error CannotSave(std::string reason) { return {ErrorKind::kCannotSave, std::move(reason)}; }

// The folder part of `path` with its final slash ("" for a bare name).
std::string FolderPrefix(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

std::string FolderOf(const std::string& path) {
  const std::string prefix = FolderPrefix(path);
  if (prefix.empty()) return ".";
  return prefix.size() == 1 ? prefix : prefix.substr(0, prefix.size() - 1);
}

// The last part of `path`: the name in its folder.
std::string NameOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// A name of fixed length, so that any name the system accepts for the
// output also leaves room for the temporary file.
std::string TemporaryName() {
  static std::mt19937_64 random{std::random_device{}() ^ static_cast<uint64_t>(::getpid())};
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string name = ".korva-XXXXXXXXXX";
  for (size_t i = name.size() - 10; i < name.size(); ++i)
    name[i] = kLetters[random() % (sizeof kLetters - 1)];
  return name;
}

constexpr int kEndingSignalList[] = {SIGINT, SIGTERM, SIGHUP};

// The ending signals a save held back from its rename on and that came
// meanwhile: they stay held, so that the caller reports the save's outcome
// first, until TakeHeldSignal.
struct HeldAfterSave {
  bool held = false;
  sigset_t old;  // the mask to go back to
};
HeldAfterSave heldAfterSave;

// Blocks SIGINT, SIGTERM and SIGHUP for its lifetime, so that a temporary
// file gets its name and its removal on a signal in one step, and loses
// both in one step. A signal sent meanwhile is taken once it ends, unless
// HoldPast is called.
class EndingSignalsHeld {
 public:
  EndingSignalsHeld() {
    sigset_t signals;
    sigemptyset(&signals);
    for (const int signal : kEndingSignalList) sigaddset(&signals, signal);
    held_ = ::pthread_sigmask(SIG_BLOCK, &signals, &old_) == 0;
  }
  ~EndingSignalsHeld() {
    if (held_) ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  EndingSignalsHeld(const EndingSignalsHeld&) = delete;
  EndingSignalsHeld& operator=(const EndingSignalsHeld&) = delete;

  // Should one of the signals have come meanwhile, keeps them held past
  // this object's end, until TakeHeldSignal: at the caller's next load or
  // save, or at the process's exit.
  void HoldPast() {
    sigset_t pending;
    if (!held_ || ::sigpending(&pending) != 0) return;
    bool came = false;
    for (const int signal : kEndingSignalList)
      came = came || (sigismember(&pending, signal) == 1 && sigismember(&old_, signal) == 0);
    if (!came) return;
    static const bool atExit = std::atexit(TakeHeldSignal) == 0;
    if (!atExit) return;  // taken at once, as before
    if (!heldAfterSave.held) {
      heldAfterSave.old = old_;
      heldAfterSave.held = true;
    }
    held_ = false;
  }

 private:
  sigset_t old_;
  bool held_ = false;
};

// Starts `run` on a thread that takes none of the ending signals, so that
// one sent to the process reaches the thread that holds it back while a
// save renames its file.
template <class Run>
std::thread ThreadWithoutEndingSignals(Run run) {
  sigset_t signals, old;
  sigemptyset(&signals);
  for (const int signal : kEndingSignalList) sigaddset(&signals, signal);
  const bool blocked = ::pthread_sigmask(SIG_BLOCK, &signals, &old) == 0;
  try {
    std::thread thread(std::move(run));
    if (blocked) ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return thread;
  } catch (...) {
    if (blocked) ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    throw;
  }
}

// Holds SIGXFSZ back for its lifetime, so that a write past the file-size
// limit fails with EFBIG instead of ending the process. A signal raised
// meanwhile is taken off before the mask is restored.
class FileSizeSignalHeld {
 public:
  FileSizeSignalHeld() {
    sigemptyset(&signal_);
    sigaddset(&signal_, SIGXFSZ);
    held_ = ::pthread_sigmask(SIG_BLOCK, &signal_, &old_) == 0;
  }
  ~FileSizeSignalHeld() {
    if (!held_) return;
    sigset_t pending;
    if (!sigismember(&old_, SIGXFSZ) && ::sigpending(&pending) == 0 && sigismember(&pending, SIGXFSZ)) {
      const timespec now{0, 0};
      ::sigtimedwait(&signal_, nullptr, &now);
    }
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  FileSizeSignalHeld(const FileSizeSignalHeld&) = delete;
  FileSizeSignalHeld& operator=(const FileSizeSignalHeld&) = delete;

 private:
  sigset_t signal_;
  sigset_t old_;
  bool held_ = false;
};

using PieceSink = std::function<bool(std::string_view)>;

// Hands the pieces of a text to `sink` on a thread of its own, so that the
// text is made while the pieces before it are written: one piece waits while
// one is written. Where no thread can be started, the pieces are written
// here, as they come.
class WriteBehind {
 public:
  explicit WriteBehind(PieceSink sink) : sink_(std::move(sink)) {
    try {
      thread_ = ThreadWithoutEndingSignals([this] { Run(); });
    } catch (const std::system_error&) {
    }
  }
  WriteBehind(const WriteBehind&) = delete;
  WriteBehind& operator=(const WriteBehind&) = delete;
  ~WriteBehind() { Finish(); }

  // False once a piece was refused; the pieces after it are dropped.
  bool Put(std::string_view piece) {
    if (!thread_.joinable()) {
      failed_ = failed_ || !sink_(piece);
      return !failed_;
    }
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !full_ || failed_; });
    if (failed_) return false;
    waiting_.assign(piece);
    full_ = true;
    changed_.notify_all();
    return true;
  }

  // The same for a piece given away: `piece` is taken as it stands, and
  // comes back empty.
  bool Give(std::string& piece) {
    if (!thread_.joinable()) {
      failed_ = failed_ || !sink_(piece);
      piece.clear();
      return !failed_;
    }
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !full_ || failed_; });
    if (failed_) return false;
    // waiting_ holds the room of a piece already written.
    waiting_.swap(piece);
    piece.clear();
    full_ = true;
    changed_.notify_all();
    return true;
  }

  // Waits for the last piece; whether every piece was written.
  bool Finish() {
    if (thread_.joinable()) {
      {
        std::lock_guard lock(mutex_);
        done_ = true;
      }
      changed_.notify_all();
      thread_.join();
    }
    return !failed_;
  }

 private:
  void Run() {
    std::string writing;
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return full_ || done_; });
      if (!full_) return;
      writing.swap(waiting_);
      full_ = false;
      changed_.notify_all();
      lock.unlock();
      const bool ok = sink_(writing);
      lock.lock();
      if (!ok) {
        failed_ = true;
        changed_.notify_all();
        return;
      }
    }
  }

  PieceSink sink_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string waiting_;
  bool full_ = false;    // waiting_ holds a piece
  bool done_ = false;    // no piece comes any more
  bool failed_ = false;  // the sink refused a piece
  std::thread thread_;
};

// Writes everything `produce` gives to `fd`. Returns false with `why` set on
// the first failure.
bool WriteAll(FileSystem& fs, int fd, const std::string& name, const TextProducer& produce,
              bool startWriteBack, std::string& why) {
  // Start writing each stretch back to the disk as soon as it is written,
  // so that the closing sync waits for the last stretch only.
  constexpr off_t kWriteBackStretch = off_t{16} << 20;
  off_t written = 0, queued = 0;
  bool failed = false;
  const PieceSink write = [&](std::string_view text) {
    while (!text.empty()) {
      const ssize_t n = fs.Write(fd, text.data(), text.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (n == 0) errno = EIO;
        why = Describe("cannot write", name);
        failed = true;
        return false;
      }
      text.remove_prefix(static_cast<size_t>(n));
      written += n;
    }
    if (startWriteBack && written - queued >= kWriteBackStretch) {
      fs.StartWriteBack(fd, queued, written - queued);
      queued = written;
    }
    return true;
  };
  FileSizeSignalHeld held;
  bool produced;
  try {
    if (fs.CallsFromAnotherThread()) {
      WriteBehind behind(write);
      produced = produce({[&behind](std::string_view text) { return behind.Put(text); },
                          [&behind](std::string& text) { return behind.Give(text); }});
      behind.Finish();
    } else {
      produced = produce({write, [&write](std::string& text) {
                            const bool ok = write(text);
                            text.clear();
                            return ok;
                          }});
    }
  } catch (const std::bad_alloc&) {
    why = "not enough memory to write '" + name + "'";
    return false;
  }
  if (!produced && !failed) {
    why = "the text of '" + name + "' could not be produced";
    failed = true;
  }
  return !failed;
}

// A device, a pipe or a socket takes the text as a stream.
Error WriteIntoStream(FileSystem& fs, const std::string& path, bool socket, const TextProducer& produce) {
  const int fd = socket ? fs.ConnectSocket(path) : fs.Open(path, O_WRONLY | O_NOCTTY | O_CLOEXEC, 0);
  if (fd < 0) return CannotSave(Describe("cannot open", path));
  std::string why;
  bool ok = WriteAll(fs, fd, path, produce, false, why);
  if (fs.Close(fd) != 0 && ok) {
    why = Describe("cannot close", path);
    ok = false;
  }
  return ok ? Error{} : CannotSave(why);
}

// The caller's standard output takes the text as a stream: written into
// where it stands, and left open.
Error WriteIntoStandardOutput(FileSystem& fs, const std::string& path, const TextProducer& produce) {
  std::string why;
  return WriteAll(fs, STDOUT_FILENO, path, produce, false, why) ? Error{} : CannotSave(why);
}

// Where a save to `requested` goes: the path itself, or for a symbolic link
// the file it names, which may not exist yet.
struct Destination {
  std::string path;
  bool exists = false;
  struct stat st {};
};

Error FindDestination(FileSystem& fs, const std::string& requested, Destination& out) {
  out = {};
  if (fs.Stat(requested, out.st) == 0) {
    out.exists = true;
    // A regular file is replaced in its own folder, not in the link's. Links
    // under /proc/self/fd name no path; such a special file is written into
    // through the link itself.
    if (!S_ISREG(out.st.st_mode) || fs.RealPath(requested, out.path) != 0) out.path = requested;
    return {};
  }
  if (errno != ENOENT) return CannotSave(Describe("cannot examine", requested));
  // Nothing is there; a dangling link names the file to create.
  std::string path = requested;
  for (int hops = 0;; ++hops) {
    struct stat link;
    if (fs.Lstat(path, link) != 0 || !S_ISLNK(link.st_mode)) break;
    std::string target;
    if (hops == 40 || fs.ReadLink(path, target) != 0) {
      if (hops == 40) errno = ELOOP;
      return CannotSave(Describe("cannot follow the link", path));
    }
    path = !target.empty() && target[0] == '/' ? target : FolderPrefix(path) + target;
  }
  out.path = path;
  return {};
}

// The folder of a save, open for the calls made at it; closed at the end.
class OpenFolder {
 public:
  OpenFolder(FileSystem& fs, const std::string& path) : fs_(fs) {
    fd_ = fs.Open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  }
  ~OpenFolder() {
    if (fd_ >= 0) fs_.Close(fd_);
  }
  OpenFolder(const OpenFolder&) = delete;
  OpenFolder& operator=(const OpenFolder&) = delete;
  int fd() const { return fd_; }

 private:
  FileSystem& fs_;
  int fd_ = -1;
};

// The new file of a save: unnamed where the file system allows it, else
// named from the start and removed by a signal that ends the process.
struct NewFile {
  int fd = -1;
  std::string name;  // empty while it has none
};

// Creates the new file of a save in `folder`. One that replaces a file is
// private from the first moment, and gets the old file's mode before the
// text. A file new to the folder is created as open(O_CREAT, 0666) would
// create it there, the umask or the folder's default access list applied by
// the system: that is what it ends with, so it shows no more meanwhile.
Error CreateNewFile(FileSystem& fs, int folder, const std::string& path, bool replacing, NewFile& out) {
  const mode_t mode = replacing ? 0600 : 0666;
  out.fd = fs.OpenUnnamed(folder, mode);
  if (out.fd >= 0) return {};
  if (errno != EOPNOTSUPP) return CannotSave(Describe("cannot create a file beside", path));
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = TemporaryName();
    EndingSignalsHeld held;
    out.fd = fs.OpenAt(folder, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (out.fd >= 0) {
      out.name = name;
      fs.RemoveOnSignal(folder, name);
      return {};
    }
    if (errno != EEXIST) break;
  }
  return CannotSave(Describe("cannot create a file beside", path));
}

// Gives the unnamed file a temporary name, for the rename; the ending
// signals are held by the caller.
bool NameNewFile(FileSystem& fs, int folder, NewFile& file) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = TemporaryName();
    if (fs.LinkAt(file.fd, folder, name) == 0) {
      file.name = name;
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

// Whether `path` still names the folder open as `folder`.
bool StillThere(FileSystem& fs, int folder, const std::string& path) {
  struct stat open, named;
  return fs.Fstat(folder, open) == 0 && fs.Stat(path, named) == 0 && open.st_dev == named.st_dev &&
         open.st_ino == named.st_ino;
}

// The file a save replaces, open while the save runs: its owner, mode and
// access list are read from it when the new file is made and again just
// before the rename, its other attributes when the new file is made.
class OldFile {
 public:
  explicit OldFile(FileSystem& fs) : fs_(fs) {}
  ~OldFile() {
    if (fd_ >= 0) fs_.Close(fd_);
  }
  OldFile(const OldFile&) = delete;
  OldFile& operator=(const OldFile&) = delete;

  // Opens `name` in `folder`, which a moment ago held a regular file, and
  // sets `st` to what it is now.
  Error Open(int folder, const std::string& name, const std::string& path, struct stat& st) {
    // O_NONBLOCK: should a FIFO have taken the name meanwhile, opening it
    // waits for no writer. A file the user may write but not read is still
    // reachable without reading it.
    fd_ = fs_.OpenAt(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
    if (fd_ < 0 && errno == EACCES) fd_ = fs_.OpenAt(folder, name, O_PATH | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd_ < 0) return CannotSave(Describe("cannot open", path));
    if (fs_.Fstat(fd_, st) != 0) return CannotSave(Describe("cannot examine", path));
    if (!S_ISREG(st.st_mode)) return CannotSave("cannot write '" + path + "': it is not a regular file");
    return {};
  }
  int fd() const { return fd_; }

 private:
  FileSystem& fs_;
  int fd_ = -1;
};

// Gives the new file `fd` the owner and group of `want` where the process
// may, else at least the group. Owner changes come before the mode, which
// they could clear bits of.
void KeepOwner(FileSystem& fs, int fd, const struct stat& want) {
  struct stat now;
  if (fs.Fstat(fd, now) != 0 || (now.st_uid == want.st_uid && now.st_gid == want.st_gid)) return;
  if (fs.Fchown(fd, want.st_uid, want.st_gid) != 0) fs.Fchown(fd, static_cast<uid_t>(-1), want.st_gid);
}

// Whether the old file's owner, mode or anything else of its inode changed
// between the two looks (a write changes its time of change too: a harmless
// second look).
bool ChangedSince(const struct stat& before, const struct stat& now) {
  return before.st_mode != now.st_mode || before.st_uid != now.st_uid || before.st_gid != now.st_gid ||
         before.st_ctim.tv_sec != now.st_ctim.tv_sec || before.st_ctim.tv_nsec != now.st_ctim.tv_nsec;
}

// Whether a save copies the extended attribute `name`: not those the kernel
// keeps itself (security.evm, security.ima), nor security.capability, which
// the first write would clear, nor trusted.* but as root, for whom alone
// they exist.
bool CopiesAttribute(const std::string& name, bool root) {
  if (name == "security.evm" || name == "security.ima" || name == "security.capability") return false;
  return root || name.rfind("trusted.", 0) != 0;
}

// Whether an attribute the new file cannot be given may be left off: one
// that privilege or the security module's policy grants, refused to this
// process for want of either. Any other refusal fails the save.
bool MayBeLeftOff(const AttributeRefusal& refusal) {
  const bool granted = refusal.name.rfind("security.", 0) == 0 || refusal.name.rfind("trusted.", 0) == 0;
  return granted && (refusal.error == EPERM || refusal.error == EACCES);
}

// Gives the new file `to` the access control list and the extended
// attributes of the old file `from`. Returns false with `why` set when one
// that must be kept cannot be.
bool KeepAttributes(FileSystem& fs, int from, int to, const std::string& path, std::string& why) {
  if (fs.CopyAccessList(from, to) != 0) {
    why = Describe("cannot keep the access control list of", path);
    return false;
  }
  const bool root = fs.EffectiveUser() == 0;
  std::vector<AttributeRefusal> refused;
  fs.CopyAttributes(
      from, to, [root](const std::string& name) { return CopiesAttribute(name, root); }, refused);
  for (const AttributeRefusal& refusal : refused) {
    if (MayBeLeftOff(refusal)) continue;
    errno = refusal.error;
    why = refusal.name.empty()
              ? Describe("cannot keep the extended attributes of", path)
              : Describe(("cannot keep the extended attribute '" + refusal.name + "' of").c_str(), path);
    return false;
  }
  return true;
}

Error ReplaceRegularFile(FileSystem& fs, const std::string& path, const TextProducer& produce) {
  const std::string folderPath = FolderOf(path);
  const std::string name = NameOf(path);
  OpenFolder folder(fs, folderPath);
  if (folder.fd() < 0) return CannotSave(Describe("cannot open the folder of", path));

  struct stat old;
  bool replacing = false;
  OldFile oldFile(fs);
  if (fs.StatAt(folder.fd(), name, old) == 0) {
    if (!S_ISREG(old.st_mode)) return CannotSave("cannot write '" + path + "': it is not a regular file");
    replacing = true;
    if (fs.AccessWriteAt(folder.fd(), name) != 0) return CannotSave(Describe("cannot write", path));
    if (Error error = oldFile.Open(folder.fd(), name, path, old); !error.ok()) return error;
  } else if (errno != ENOENT) {
    return CannotSave(Describe("cannot examine", path));
  }

  NewFile file;
  if (Error error = CreateNewFile(fs, folder.fd(), path, replacing, file); !error.ok()) return error;
  // What the reasons name: the temporary file when it has a name.
  const std::string shown = file.name.empty() ? path : FolderPrefix(path) + file.name;
  std::string why;
  bool ok = true;
  const auto fail = [&](const char* step, const std::string& what) {
    if (ok) why = Describe(step, what);
    ok = false;
  };
  // Owner, access list, attributes, then the mode: the list sets the
  // group bits to its mask, which the old mode's group bits already are.
  // A file new to the folder already has what the folder gives it.
  if (replacing) {
    KeepOwner(fs, file.fd, old);
    ok = KeepAttributes(fs, oldFile.fd(), file.fd, path, why);
    if (ok && fs.Fchmod(file.fd, old.st_mode & 07777) != 0) fail("cannot set the mode of", shown);
  }
  if (ok && !WriteAll(fs, file.fd, shown, produce, true, why)) ok = false;
  if (ok && fs.Fsync(file.fd) != 0) fail("cannot sync", shown);
  if (ok && replacing) {
    // A long save: the old file may have been given another mode, owner or
    // access list meanwhile (chmod 600, say), which the new one takes as it
    // stands now. Its other attributes are those it had when the save began.
    struct stat now;
    if (fs.Fstat(oldFile.fd(), now) != 0) {
      fail("cannot examine", path);
    } else if (ChangedSince(old, now)) {
      KeepOwner(fs, file.fd, now);
      if (fs.CopyAccessList(oldFile.fd(), file.fd) != 0) fail("cannot keep the access control list of", path);
      if (ok && fs.Fchmod(file.fd, now.st_mode & 07777) != 0) fail("cannot set the mode of", shown);
      if (ok && fs.Fsync(file.fd) != 0) fail("cannot sync", shown);
    }
  }

  // From here to the end of the save the file's name comes and goes with
  // no signal between, so that none can strand it, and the rename is made
  // durable: a signal that comes meanwhile waits until the caller has the
  // outcome (HoldPast).
  EndingSignalsHeld held;
  if (ok && file.name.empty() && !NameNewFile(fs, folder.fd(), file)) fail("cannot name", shown);
  if (fs.Close(file.fd) != 0) fail("cannot close", shown);
  if (ok && !StillThere(fs, folder.fd(), folderPath)) {
    why = "cannot rename the new file to '" + path + "': its folder was moved or replaced";
    ok = false;
  }
  if (ok && fs.RenameAt(folder.fd(), file.name, name) != 0) fail("cannot rename the new file to", path);
  if (!ok && !file.name.empty()) fs.UnlinkAt(folder.fd(), file.name);
  if (!file.name.empty()) fs.RemoveOnSignal(-1, "");
  // Makes the rename itself durable. A failure here is not reported: the
  // new file is already in place and whole.
  if (ok) fs.Fsync(folder.fd());
  held.HoldPast();
  return ok ? Error{} : CannotSave(why);
}

}  // namespace

void TakeHeldSignal() {
  if (!heldAfterSave.held) return;
  heldAfterSave.held = false;
  // What the caller wrote of the outcome goes out before the signal ends
  // the process.
  std::fflush(nullptr);
  ::pthread_sigmask(SIG_SETMASK, &heldAfterSave.old, nullptr);
}

FileSystem& FileSystem::Default() {
  static PosixFileSystem posix;
  return posix;
}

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

bool NamesStandardOutput(FileSystem& fs, const std::string& path) {
  // Where this process's descriptors show: /proc/PID/fd, and for the
  // thread making the call /proc/PID/task/TID/fd.
  std::string folders[2];
  const bool known[2] = {fs.RealPath("/proc/self/fd", folders[0]) == 0,
                         fs.RealPath("/proc/thread-self/fd", folders[1]) == 0};
  if (!known[0] && !known[1]) return false;
  std::string at = path;
  for (int hops = 0; hops <= 40; ++hops) {
    if (NameOf(at) == "1") {
      std::string folder;
      if (fs.RealPath(FolderOf(at), folder) == 0 &&
          ((known[0] && folder == folders[0]) || (known[1] && folder == folders[1]))) {
        return true;
      }
    }
    // Any other name: standard output only through a link that leads there.
    struct stat link;
    std::string target;
    if (fs.Lstat(at, link) != 0 || !S_ISLNK(link.st_mode) || fs.ReadLink(at, target) != 0 || target.empty()) {
      return false;
    }
    at = target[0] == '/' ? target : FolderPrefix(at) + target;
  }
  return false;
}

Error ReplaceFileAtomically(const std::string& requested, const TextProducer& produce, FileSystem& fs) {
  TakeHeldSignal();
  if (NamesStandardOutput(fs, requested)) return WriteIntoStandardOutput(fs, requested, produce);
  Destination destination;
  if (Error error = FindDestination(fs, requested, destination); !error.ok()) return error;
  if (destination.exists) {
    const mode_t type = destination.st.st_mode & S_IFMT;
    switch (type) {
      case S_IFREG: break;
      case S_IFCHR:
      case S_IFIFO:
      case S_IFSOCK: return WriteIntoStream(fs, destination.path, type == S_IFSOCK, produce);
      case S_IFDIR: return CannotSave("cannot write '" + destination.path + "': it is a directory");
      default:
        return CannotSave("cannot write '" + destination.path + "': it is not a regular file or a stream");
    }
  }
  try {
    return ReplaceRegularFile(fs, destination.path, produce);
  } catch (const std::bad_alloc&) {
    // Only the small texts around the write allocate here; the text itself
    // is written under WriteAll's own guard, which cleans up.
    return CannotSave("not enough memory to save '" + requested + "'");
  }
}

}  // namespace korva
