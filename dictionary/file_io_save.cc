// The save: ReplaceFileAtomically, which writes a text to a path, and what
// it needs: where the path leads (links followed, standard output told
// apart), the text streamed into a device, a FIFO, a socket or standard
// output, or a regular file replaced whole (a new file made at the folder,
// given the old file's owner, access list, attributes and mode, written
// behind the text's making on a thread of its own, synced and renamed over
// the old one).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "dictionary/file_io.h"
#include "dictionary/file_io_internal.h"

namespace korva {

using namespace file_io_internal;

namespace {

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

Error WriteWhole(FileSystem& fs, int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = fs.Write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      return {ErrorKind::kCannotSave, std::string("cannot write: ") + std::strerror(n == 0 ? EIO : errno)};
    text.remove_prefix(static_cast<size_t>(n));
  }
  return {};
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
