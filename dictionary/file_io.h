// The store: every system call that a load or a save makes, behind one
// interface that callers pass in, so that tests can run a load or a save on
// an in-memory file system or make any one call fail. The real calls are in
// file_io_posix.cc, the save in file_io_save.cc, SpillBuffer and
// RewindableInput in file_io_spill.cc.
#ifndef KORVA_DICTIONARY_FILE_IO_H_
#define KORVA_DICTIONARY_FILE_IO_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dictionary/error.h"

namespace korva {

// An extended attribute that could not be copied, and why (an errno).
struct AttributeRefusal {
  std::string name;  // empty where the system does not say which
  int error = 0;
};

// Each call returns what the POSIX call of the same name returns and leaves
// errno set on failure, unless its comment says otherwise.
class FileSystem {
 public:
  virtual ~FileSystem() = default;

  virtual int Open(const std::string& path, int flags, mode_t mode) = 0;
  // A descriptor connected to the stream socket at `path`.
  virtual int ConnectSocket(const std::string& path) = 0;
  virtual ssize_t Read(int fd, char* data, size_t size) = 0;
  virtual ssize_t Write(int fd, const char* data, size_t size) = 0;
  // Reads at `offset` without moving the file's offset (pread).
  virtual ssize_t ReadAt(int fd, char* data, size_t size, off_t offset) = 0;
  // Moves the offset of `fd` (lseek); ESPIPE for a pipe, a FIFO or a socket.
  virtual off_t Seek(int fd, off_t offset, int whence) = 0;
  virtual int Fstat(int fd, struct stat& st) = 0;
  virtual int Stat(const std::string& path, struct stat& st) = 0;
  virtual int Lstat(const std::string& path, struct stat& st) = 0;
  // The target of the symbolic link at `path`, as written in the link.
  virtual int ReadLink(const std::string& path, std::string& target) = 0;
  // The absolute path of what `path` names, every link followed.
  virtual int RealPath(const std::string& path, std::string& resolved) = 0;

  // Calls at a folder opened with Open(path, O_RDONLY | O_DIRECTORY, 0):
  // `name` is one name in it, without a slash, and no link is followed
  // but by OpenAt.
  virtual int OpenAt(int folder, const std::string& name, int flags, mode_t mode) = 0;
  // A regular file without a name in `folder`, open for writing, created
  // with `mode` as open(O_CREAT) would create it there (O_TMPFILE): less the
  // umask, or given the folder's default access list where it has one.
  // Fails with EOPNOTSUPP where the folder's file system makes none, or
  // where LinkAt could not name it.
  virtual int OpenUnnamed(int folder, mode_t mode) = 0;
  // A regular file without a name in `folder`, open to read and write, with
  // mode 0600 less the umask, that can never be given one (O_TMPFILE with
  // O_EXCL). Fails with EOPNOTSUPP where the folder's file system makes none.
  virtual int OpenScratch(int folder) = 0;
  // Gives the file `fd` from OpenUnnamed the name `name` in `folder`;
  // EEXIST when the name is taken.
  virtual int LinkAt(int fd, int folder, const std::string& name) = 0;
  virtual int StatAt(int folder, const std::string& name, struct stat& st) = 0;
  // Whether the effective user may write the file `name` in `folder`.
  virtual int AccessWriteAt(int folder, const std::string& name) = 0;
  virtual int RenameAt(int folder, const std::string& from, const std::string& to) = 0;
  virtual int UnlinkAt(int folder, const std::string& name) = 0;
  // Until called again with an empty name: should SIGINT, SIGTERM or SIGHUP
  // end the process, `name` in `folder` is removed first. One name per
  // process; a signal the process ignores stays ignored. The call itself
  // should be made while those signals are blocked.
  virtual void RemoveOnSignal(int folder, const std::string& name) = 0;
  virtual int Fchmod(int fd, mode_t mode) = 0;
  virtual int Fchown(int fd, uid_t owner, gid_t group) = 0;
  // Gives the file `to` the access control list of the file `from`
  // (acl_get_fd, acl_set_fd): its entries for named users and groups and its
  // mask, or, where `from` has none, none but those of its mode. `from` may
  // be open with O_PATH. Does nothing where the file system keeps no lists.
  virtual int CopyAccessList(int from, int to) = 0;
  // Sets on the file `to` each extended attribute of the file `from` that
  // `wanted` accepts (attr_copy_fd), but the access control lists, which
  // CopyAccessList copies, and those the system's xattr.conf says to skip.
  // Each one that cannot be read or set is added to `refused`; returns 0
  // when none was. Nothing is copied from a file open with O_PATH, whose
  // attributes cannot be read.
  virtual int CopyAttributes(int from, int to, const std::function<bool(const std::string&)>& wanted,
                             std::vector<AttributeRefusal>& refused) = 0;
  virtual int Fsync(int fd) = 0;
  // Starts writing a stretch back to the disk; a hint, whose result changes
  // nothing but the time a later Fsync takes.
  virtual void StartWriteBack(int fd, off_t offset, off_t length) = 0;
  // Whether a call may run on another thread while this one makes others:
  // a save then writes behind the text's making, and a stream reads a
  // regular file ahead of its reading.
  virtual bool CallsFromAnotherThread() const { return false; }
  virtual int Close(int fd) = 0;
  // The process's file mode creation mask.
  virtual mode_t Umask() = 0;
  virtual uid_t EffectiveUser() = 0;

  // The one that really calls the system.
  static FileSystem& Default();
};

// Where a producer's text goes, a piece at a time: `put` takes a view of a
// piece (copied when it must wait), `give` a string the producer is done
// with, taken without a copy where the piece must wait; the string comes
// back empty, with room to be filled again. Either returns false once the
// text cannot go on.
struct TextOutput {
  std::function<bool(std::string_view)> put;
  std::function<bool(std::string&)> give;
  bool operator()(std::string_view piece) const { return put(piece); }
};

// Hands its text, a piece at a time, to the output it is given; false from
// the output stops it, and then it returns false.
using TextProducer = std::function<bool(const TextOutput&)>;

// Text held back until it may go out: in memory up to a bound, and past it
// in a private temporary file that no path names, so that nothing is left
// behind whatever ends the process. The file is made in $TMPDIR when that
// names a folder a file can be made in, else in /tmp: with no name
// (O_TMPFILE), or where the file system makes none, created with mode 0600
// under a fresh name that is removed at once. Memory stays below twice the
// bound whatever the length of the text.
class SpillBuffer {
 public:
  static constexpr size_t kMemoryBound = size_t{1} << 20;

  // `folder`, when not empty, is where the file is made instead.
  explicit SpillBuffer(FileSystem& fs = FileSystem::Default(), size_t memoryBound = kMemoryBound,
                       std::string folder = {});
  SpillBuffer(SpillBuffer&& other) noexcept;
  SpillBuffer& operator=(SpillBuffer&& other) noexcept;
  ~SpillBuffer();

  // Appends `text`. Returns false, and keeps nothing more, once the file
  // could not be made or written; error() says why.
  bool Append(std::string_view text);
  // Hands the whole text, in order, to `sink`, in pieces of at most the
  // bound. Returns false when the sink refuses a piece or the file cannot be
  // read back (error() then says why), or when an append failed before.
  bool ReadBack(const std::function<bool(std::string_view)>& sink);
  // Copies to `data` up to `size` bytes of the text from `offset`, setting
  // `got` to how many: fewer where the part held in the file ends, none at
  // the end of the text. Returns false, with errno set, when the file cannot
  // be read or an append failed before.
  bool ReadAt(uint64_t offset, char* data, size_t size, size_t& got);

  uint64_t size() const { return spilled_ + memory_.size(); }
  bool empty() const { return size() == 0; }
  // Whether part of the text went to the file.
  bool spilled() const { return fd_ >= 0; }
  // Why an append or a read back failed; empty while none did.
  const std::string& error() const { return error_; }

 private:
  bool Spill(std::string_view text);
  bool MakeFile();
  void Release();

  FileSystem* fs_;
  size_t bound_;
  std::string folder_;
  std::string memory_;    // the text after what the file holds
  uint64_t spilled_ = 0;  // bytes in the file
  int fd_ = -1;
  std::string where_;  // the folder of the file, for the reasons
  std::string error_;
};

// The text of an open input, handed out in order from its start, that can be
// read again from any place already handed out. A regular file is read again
// by moving its offset; any other input (a pipe, a FIFO, a socket, a device)
// gives its bytes once, so each one it gives is kept as a SpillBuffer keeps
// text, and after a move back the reads come from that copy until they catch
// up with the input. A copy that fails (no room for the temporary file, say)
// fails only a later move back. The descriptor stays the caller's.
class RewindableInput {
 public:
  // `ahead` holds the first bytes of the text, already read from `fd`; when
  // `aheadError` is not 0, the read that followed them failed with that
  // errno, and the reads past them fail so. `memoryBound` and `folder` are
  // the copy's, as for a SpillBuffer.
  RewindableInput(FileSystem& fs, int fd, std::string ahead = {}, int aheadError = 0,
                  size_t memoryBound = SpillBuffer::kMemoryBound, std::string folder = {});
  ~RewindableInput();
  RewindableInput(const RewindableInput&) = delete;
  RewindableInput& operator=(const RewindableInput&) = delete;

  // As read(2), a signal's interruption retried: up to `size` bytes of the
  // text from the current place, 0 at its end, -1 with errno set on failure.
  ssize_t Read(char* data, size_t size);
  // Makes the next read start at `offset`, at most the furthest place handed
  // out. Returns false, with errno set, when it cannot: EINVAL for a place
  // not handed out yet.
  bool Seek(uint64_t offset);

  // Whether the input is read again by moving its offset, not from a copy.
  bool seekable() const { return seekable_; }
  // Whether part of the copy went to its temporary file.
  bool spilled() const { return copy_.spilled(); }

 private:
  ssize_t ReadInput(char* data, size_t size);

  FileSystem& fs_;
  int fd_;
  std::string ahead_;  // the text from offset 0
  int aheadError_;
  bool seekable_ = false;
  uint64_t place_ = 0;    // where the next read starts
  uint64_t reached_ = 0;  // the end of what was handed out
  // The place in the text of the input's offset: where its next read starts.
  uint64_t inputAt_ = 0;
  // For an input that cannot seek: its bytes past `ahead_`, and the errno of
  // the append that failed, 0 while none did.
  SpillBuffer copy_;
  int copyError_ = 0;
  // For a regular file where the file system takes calls from threads: the
  // stretch after the one being handed out is read meanwhile.
  std::unique_ptr<class ReadAhead> readAhead_;
};

// Writes the text that `produce` gives to `path`:
// - a regular file, or no file, is replaced whole: the text goes to a new
//   file in the same folder, which gets the old file's owner, group and
//   permission bits before the first byte is written (where no file stood,
//   it is created as open(O_CREAT, 0666) would create it in that folder:
//   the umask, or the folder's default access list, applied by the system),
//   is synced, and is then renamed over the path; the folder is
//   synced last. The old file is held open meanwhile, and its owner, bits
//   and access list read from it again just before the rename. The new
//   file has no name while it is written where the file system allows it
//   (O_TMPFILE), and a fixed-length `.korva-` name only for the rename;
//   elsewhere it is named from the start, and SIGINT, SIGTERM or SIGHUP
//   meanwhile remove it before they end the process. From the naming on,
//   those signals are held: one that comes then lets the save end, the
//   folder's sync included, and stays held until TakeHeldSignal. The
//   folder is opened once and every later call is made at it: a folder
//   moved or replaced meanwhile fails the save, and nothing is left in it.
//   A file the effective user may not write is refused, as writing into it
//   would be.
// - a character device, a FIFO or a socket is written into, never replaced:
//   the text is streamed, so it cannot be atomic.
// - a symbolic link is followed; a dangling one gets the file it names.
// - a path that names the process's own standard output (see
//   NamesStandardOutput) is the stream the caller handed over, whatever
//   stands behind it: the text is written into descriptor 1 as into a pipe,
//   at its offset, appended where it was opened to append, never replaced
//   and never synced. Standard output closed at start (reopened on
//   /dev/null to be read only) fails the save.
// On failure nothing is left behind, whatever stood at the path is untouched
// (a stream may have taken part of the text), and the error (kCannotSave)
// says what failed. A file-size limit fails the save rather than ending the
// process: SIGXFSZ is held back while the file is written.
Error ReplaceFileAtomically(const std::string& path, const TextProducer& produce, FileSystem& fs);

// Lets a SIGINT, SIGTERM or SIGHUP that a save held from its rename on take
// its course, ending the process; does nothing when none is held. Called at
// the start of every save and of every stream of a file, and at the
// process's exit (std::exit, as a return from main), so that the caller
// reports the outcome of the save first.
void TakeHeldSignal();

// Whether `path` names the process's own standard output, descriptor 1:
// /dev/stdout, /dev/fd/1, /proc/self/fd/1 (or /proc/PID/fd/1 with this
// process's PID), or a symbolic link that leads to one of them. Links are
// followed one at a time, and a path names standard output when it reaches
// the name "1" in the folder that /proc/self/fd (or /proc/thread-self/fd)
// resolves to; /dev/fd resolves to that folder. A path that only happens to
// name the same file as standard output (`OUT` with `>> OUT`) does not: it
// is an ordinary file, replaced as one.
bool NamesStandardOutput(FileSystem& fs, const std::string& path);

// Writes all of `text` to the open descriptor `fd`, a piece at a time as
// the descriptor takes it (a write cut short by a signal is made again);
// the failure says why ("cannot write: REASON").
Error WriteWhole(FileSystem& fs, int fd, std::string_view text);

}  // namespace korva

#endif  // KORVA_DICTIONARY_FILE_IO_H_
