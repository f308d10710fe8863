// The store's one real file system: PosixFileSystem, each call of
// FileSystem made on the system (open, O_TMPFILE, linkat through
// /proc/self/fd, fchmod, fchown, the access list through libacl and the
// extended attributes through libattr, fsync, ...), and the removal of a
// named temporary file by a signal that ends the process.
#include <acl/libacl.h>
#include <attr/error_context.h>
#include <attr/libattr.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/acl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <new>
#include <string>
#include <vector>

#include "dictionary/file_io.h"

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

}  // namespace

FileSystem& FileSystem::Default() {
  static PosixFileSystem posix;
  return posix;
}

}  // namespace korva
