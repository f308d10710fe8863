// A file system held in memory, for tests of loads and saves: folders,
// regular files, symbolic links, FIFOs and character devices, with owners,
// permission bits and extended attributes (the access control list among
// them, as the attribute system.posix_acl_access, its value opaque). What is written to a FIFO or a device is
// kept in order as its content, so a test can read what went there. Unnamed files (O_TMPFILE) are made only
// once allowed, as some file systems make none.
#ifndef KORVA_DICTIONARY_MEMORY_FILE_SYSTEM_H_
#define KORVA_DICTIONARY_MEMORY_FILE_SYSTEM_H_

#include <sys/stat.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dictionary/file_io.h"

namespace korva {

class MemoryFileSystem : public FileSystem {
 public:
  // Every call runs as `user` (0 is root, who may write any file), whose
  // group has the same number. The root folder exists, writable by all.
  explicit MemoryFileSystem(uid_t user = 1000);

  // Setting up and looking. Paths are absolute; folders must exist.
  void MakeFolder(const std::string& path, mode_t mode = 0755, uid_t owner = 0);
  void PutFile(const std::string& path, const std::string& content, mode_t mode = 0644, uid_t owner = 1000,
               gid_t group = 1000);
  void PutLink(const std::string& path, const std::string& target);
  void PutStream(const std::string& path, mode_t type);  // S_IFIFO or S_IFCHR
  // As chmod and chown would, by whoever may (the file must exist).
  void SetMode(const std::string& path, mode_t mode);
  void SetOwner(const std::string& path, uid_t owner, gid_t group);
  void SetAttribute(const std::string& path, const std::string& name, const std::string& value);
  void RemoveAttribute(const std::string& path, const std::string& name);
  // The extended attributes of the file at `path`, by name.
  std::map<std::string, std::string> Attributes(const std::string& path) const;
  // From now on, setting the attribute `name` on any file fails with `error`.
  void RefuseAttribute(const std::string& name, int error) { refusals_[name] = error; }
  // The content of the file or stream at `path` (links followed); "" when
  // there is none.
  std::string Content(const std::string& path) const;
  // How many files without a name are open.
  size_t OpenUnnamedFiles() const;
  // The names in the folder at `path`, sorted.
  std::vector<std::string> Entries(const std::string& path) const;
  void set_user(uid_t user) { user_ = user; }
  void set_unnamed_files(bool allowed) { unnamedFiles_ = allowed; }

  int Open(const std::string& path, int flags, mode_t mode) override;
  int ConnectSocket(const std::string& path) override;
  ssize_t Read(int fd, char* data, size_t size) override;
  ssize_t Write(int fd, const char* data, size_t size) override;
  ssize_t ReadAt(int fd, char* data, size_t size, off_t offset) override;
  // Moves only the offset of a regular file; ESPIPE for a FIFO or a device.
  off_t Seek(int fd, off_t offset, int whence) override;
  int Fstat(int fd, struct stat& st) override;
  int Stat(const std::string& path, struct stat& st) override;
  int Lstat(const std::string& path, struct stat& st) override;
  int ReadLink(const std::string& path, std::string& target) override;
  int RealPath(const std::string& path, std::string& resolved) override;
  int OpenAt(int folder, const std::string& name, int flags, mode_t mode) override;
  int OpenUnnamed(int folder, mode_t mode) override;
  int OpenScratch(int folder) override;
  int LinkAt(int fd, int folder, const std::string& name) override;
  int StatAt(int folder, const std::string& name, struct stat& st) override;
  int AccessWriteAt(int folder, const std::string& name) override;
  int RenameAt(int folder, const std::string& from, const std::string& to) override;
  int UnlinkAt(int folder, const std::string& name) override;
  void RemoveOnSignal(int, const std::string&) override {}
  int Fchmod(int fd, mode_t mode) override;
  int Fchown(int fd, uid_t owner, gid_t group) override;
  int CopyAccessList(int from, int to) override;
  int CopyAttributes(int from, int to, const std::function<bool(const std::string&)>& wanted,
                     std::vector<AttributeRefusal>& refused) override;
  int Fsync(int fd) override;
  void StartWriteBack(int, off_t, off_t) override {}
  // A copy of the file's bytes: nothing here can shrink under it.
  int Close(int fd) override;
  // By path, for setting up; a folder moves with what it holds.
  int Rename(const std::string& from, const std::string& to);
  mode_t Umask() override { return 022; }
  uid_t EffectiveUser() override { return user_; }

 private:
  struct Node {
    mode_t type = S_IFREG;
    mode_t mode = 0644;
    uid_t owner = 0;
    gid_t group = 0;
    std::string content;  // a file's bytes, a stream's writes, a link's target
    ino_t inode = 0;
    bool unnamed = false;  // held only by open descriptors, and may be named
    bool scratch = false;  // held only by open descriptors, never named
    long changes = 0;      // counts changes of the content, mode or owner: the time of change
    std::map<std::string, std::string> attributes;
  };
  struct OpenFile {
    std::shared_ptr<Node> node;
    size_t offset = 0;
  };

  // The absolute, normalised path that `path` names, links followed (the
  // last one only when `followLast`). Returns false with errno set when a
  // folder on the way is missing or a link loops.
  bool Resolve(const std::string& path, bool followLast, std::string& resolved) const;
  std::shared_ptr<Node> Find(const std::string& path, bool followLast) const;
  bool MayWrite(const Node& node) const;
  // The path of `name` in the folder open as `folder`; false with errno set
  // when `folder` is no open folder, or `name` holds a slash.
  bool InFolder(int folder, const std::string& name, std::string& path);
  int Unlink(const std::string& path);
  std::shared_ptr<Node> NewNode(mode_t type, mode_t mode, uid_t owner, gid_t group);
  static void Fill(const Node& node, struct stat& st);
  OpenFile* FileOf(int fd);

  std::map<std::string, std::shared_ptr<Node>> nodes_;
  std::map<int, OpenFile> open_;
  std::map<std::string, int> refusals_;  // attribute names that cannot be set, with the errno
  uid_t user_;
  bool unnamedFiles_ = false;
  int nextFd_ = 3;
  ino_t nextInode_ = 1;
};

}  // namespace korva

#endif  // KORVA_DICTIONARY_MEMORY_FILE_SYSTEM_H_
