/*
 * Imitates POSIX file calls on a tree held in memory, with failures reported as -1 and errno.
 * nodes_ maps each absolute path to a shared node, and open_ maps each descriptor to a node and an
 * offset, so an open file outlives the removal or replacement of its path. Path calls go through
 * Resolve, which walks links, while calls relative to a folder descriptor first turn into a path
 * in InFolder and then mostly reuse the path calls. The setup methods, such as PutFile and
 * SetMode, change nodes directly without permission checks.
 */
#include "dictionary/memory_file_system.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace korva {
namespace {

// Works on absolute paths without a trailing slash: "/a/b" gives "/a", "/a" gives "/", and the
// root is its own parent.
std::string ParentOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The root already ends in a slash, so it is treated apart to keep "//name" from becoming a key
// that no lookup would match.
std::string Join(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

// Lets a caller set errno and return -1 in one statement.
int Fail(int error) {
  errno = error;
  return -1;
}

}  // namespace

// The root belongs to user 0 but is writable by all, so any user can create entries in it.
MemoryFileSystem::MemoryFileSystem(uid_t user) : user_(user) { nodes_["/"] = NewNode(S_IFDIR, 0777, 0, 0); }

// Each call takes a new inode number, so replacing a file gives its path a different identity.
// Only the permission, set-id and sticky bits of `mode` are kept; the file type is stored
// separately.
std::shared_ptr<MemoryFileSystem::Node> MemoryFileSystem::NewNode(mode_t type, mode_t mode, uid_t owner,
                                                                  gid_t group) {
  auto node = std::make_shared<Node>();
  node->type = type;
  node->mode = mode & 07777;
  node->owner = owner;
  node->group = group;
  node->inode = nextInode_++;
  return node;
}

// Stores the path as given and creates no parents. Each parent must be added too, or Resolve stops
// there with ENOENT.
void MemoryFileSystem::MakeFolder(const std::string& path, mode_t mode, uid_t owner) {
  nodes_[path] = NewNode(S_IFDIR, mode, owner, owner);
}

// Puts a new node at the path even if one is there, so descriptors already open go on seeing the
// old content.
void MemoryFileSystem::PutFile(const std::string& path, const std::string& content, mode_t mode, uid_t owner,
                               gid_t group) {
  auto node = NewNode(S_IFREG, mode, owner, group);
  node->content = content;
  nodes_[path] = node;
}

// A link keeps its target as its content. The target is not checked here, so a link may dangle or
// form a loop.
void MemoryFileSystem::PutLink(const std::string& path, const std::string& target) {
  auto node = NewNode(S_IFLNK, 0777, user_, user_);
  node->content = target;
  nodes_[path] = node;
}

// `type` is the S_IF constant of the node. Anything but a regular file is refused by ReadAt and
// Seek, and Write appends to its content.
void MemoryFileSystem::PutStream(const std::string& path, mode_t type) {
  nodes_[path] = NewNode(type, 0666, 0, 0);
}

// Follows links to the node, which must exist. Raising `changes` makes the change visible as a new
// st_ctim, as in the other setters.
void MemoryFileSystem::SetMode(const std::string& path, mode_t mode) {
  const auto node = Find(path, true);
  node->mode = mode & 07777;
  ++node->changes;
}

void MemoryFileSystem::SetOwner(const std::string& path, uid_t owner, gid_t group) {
  const auto node = Find(path, true);
  node->owner = owner;
  node->group = group;
  ++node->changes;
}

void MemoryFileSystem::SetAttribute(const std::string& path, const std::string& name,
                                    const std::string& value) {
  const auto node = Find(path, true);
  node->attributes[name] = value;
  ++node->changes;
}

void MemoryFileSystem::RemoveAttribute(const std::string& path, const std::string& name) {
  const auto node = Find(path, true);
  node->attributes.erase(name);
  ++node->changes;
}

std::map<std::string, std::string> MemoryFileSystem::Attributes(const std::string& path) const {
  const auto node = Find(path, true);
  return node ? node->attributes : std::map<std::string, std::string>();
}

std::string MemoryFileSystem::Content(const std::string& path) const {
  const auto node = Find(path, true);
  return node ? node->content : std::string();
}

// Compares `path` literally with the parent of every key, so it must be written as the keys are,
// without links or a trailing slash. Only direct children match, and an unknown folder gives an
// empty list.
std::vector<std::string> MemoryFileSystem::Entries(const std::string& path) const {
  std::vector<std::string> names;
  for (const auto& [name, node] : nodes_) {
    // The root is left out because it is its own parent and would otherwise be listed in itself
    // under an empty name.
    if (name != "/" && ParentOf(name) == path) names.push_back(name.substr(name.rfind('/') + 1));
  }
  return names;
}

// Turns `path` into the key it stands for, following links in the middle always and a link at the
// end only if `followLast`. The last component need not exist, which lets Open and Rename use the
// result for new names; callers look it up in nodes_ themselves. Relative paths start at the root.
bool MemoryFileSystem::Resolve(const std::string& path, bool followLast, std::string& resolved) const {
  if (path.empty()) {
    errno = ENOENT;
    return false;
  }
  std::vector<std::string> pending;  // components still to walk, last first
  // Splits the text at slashes, dropping empty parts, and stacks the parts in reverse so that the
  // first one is taken next. "/a//b" leaves b, a with a on top. A link's target lands above what
  // remains of the path and is therefore walked first.
  const auto push = [&pending](const std::string& text) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= text.size()) {
      const size_t slash = std::min(text.find('/', start), text.size());
      if (slash > start) parts.push_back(text.substr(start, slash - start));
      start = slash + 1;
    }
    pending.insert(pending.end(), parts.rbegin(), parts.rend());
  };
  push(path);
  std::string current = "/";
  int hops = 0;
  while (!pending.empty()) {
    const std::string part = pending.back();
    pending.pop_back();
    if (part == ".") continue;
    if (part == "..") {
      current = ParentOf(current);
      continue;
    }
    const auto folder = nodes_.find(current);
    // Checked before every step down, so a file or a missing folder in the middle of a path fails
    // here rather than yielding a key beneath it.
    if (folder == nodes_.end() || folder->second->type != S_IFDIR) {
      errno = folder == nodes_.end() ? ENOENT : ENOTDIR;
      return false;
    }
    const std::string next = Join(current, part);
    const auto found = nodes_.find(next);
    if (found != nodes_.end() && found->second->type == S_IFLNK && (followLast || !pending.empty())) {
      // Forty links may be followed in one walk; the next one fails, which ends loops such as a
      // link to itself.
      if (++hops > 40) {
        errno = ELOOP;
        return false;
      }
      const std::string& target = found->second->content;
      // An absolute target restarts at the root: erase(1) keeps just the leading slash. A relative
      // one continues from `current`, which is still the folder holding the link.
      if (!target.empty() && target[0] == '/') current.erase(1);
      push(target);
      continue;
    }
    current = next;
  }
  resolved = current;
  return true;
}

// Returns null with errno set if the walk fails or nothing is stored at the resulting path.
std::shared_ptr<MemoryFileSystem::Node> MemoryFileSystem::Find(const std::string& path,
                                                               bool followLast) const {
  std::string resolved;
  if (!Resolve(path, followLast, resolved)) return nullptr;
  const auto found = nodes_.find(resolved);
  if (found == nodes_.end()) {
    errno = ENOENT;
    return nullptr;
  }
  return found->second;
}

// Exactly one class of bits counts: an owner without 0200 is refused even if group or others may
// write. The user's group is taken to have the same number as the user, and user 0 may write
// everything.
bool MemoryFileSystem::MayWrite(const Node& node) const {
  if (user_ == 0) return true;
  return (node.mode & (node.owner == user_ ? 0200 : node.group == user_ ? 0020 : 0002)) != 0;
}

void MemoryFileSystem::Fill(const Node& node, struct stat& st) {
  st = {};
  st.st_mode = node.type | node.mode;
  st.st_uid = node.owner;
  st.st_gid = node.group;
  st.st_size = static_cast<off_t>(node.content.size());
  st.st_ino = node.inode;
  st.st_nlink = 1;
  // The change counter stands in for a time, so two stats differ after a counted change without
  // waiting for a clock.
  st.st_ctim.tv_sec = node.changes;
}

// The pointer refers into open_ and stops being valid once that descriptor is closed.
MemoryFileSystem::OpenFile* MemoryFileSystem::FileOf(int fd) {
  const auto found = open_.find(fd);
  if (found == open_.end()) {
    errno = EBADF;
    return nullptr;
  }
  return &found->second;
}

// Follows links, so a dangling link combined with O_CREAT creates its target. All refusals come
// before any change to the tree.
int MemoryFileSystem::Open(const std::string& path, int flags, mode_t mode) {
  std::string resolved;
  if (!Resolve(path, true, resolved)) return -1;
  const bool writing = (flags & O_ACCMODE) != O_RDONLY;
  auto found = nodes_.find(resolved);
  std::shared_ptr<Node> node;
  if (found != nodes_.end()) {
    node = found->second;
    if ((flags & O_CREAT) && (flags & O_EXCL)) return Fail(EEXIST);
    if ((flags & O_DIRECTORY) && node->type != S_IFDIR) return Fail(ENOTDIR);
    if (node->type == S_IFDIR && writing) return Fail(EISDIR);
    if (writing && !MayWrite(*node)) return Fail(EACCES);
    // Truncation comes after the permission check, so a refused open leaves the content whole.
    if ((flags & O_TRUNC) && node->type == S_IFREG) node->content.clear();
  } else {
    if (!(flags & O_CREAT)) return Fail(ENOENT);
    const auto folder = nodes_.find(ParentOf(resolved));
    if (folder == nodes_.end()) return Fail(ENOENT);
    if (folder->second->type != S_IFDIR) return Fail(ENOTDIR);
    if (!MayWrite(*folder->second)) return Fail(EACCES);
    node = NewNode(S_IFREG, mode & ~Umask(), user_, user_);
    nodes_[resolved] = node;
  }
  const int fd = nextFd_++;
  // The descriptor shares the node with the tree but has an offset of its own, so two opens of one
  // file see the same content and move independently.
  open_[fd] = {node, 0};
  return fd;
}

int MemoryFileSystem::ConnectSocket(const std::string&) { return Fail(ECONNREFUSED); }

ssize_t MemoryFileSystem::Read(int fd, char* data, size_t size) {
  OpenFile* file = FileOf(fd);
  if (file == nullptr) return -1;
  if (file->node->type == S_IFDIR) return Fail(EISDIR);
  const std::string& content = file->node->content;
  // Limits the read to what is left: with 10 bytes and offset 8, a request for 5 gives 2. At or
  // past the end it gives 0, the usual end-of-file result.
  const size_t n = std::min(size, content.size() - std::min(file->offset, content.size()));
  std::memcpy(data, content.data() + file->offset, n);
  file->offset += n;
  return static_cast<ssize_t>(n);
}

ssize_t MemoryFileSystem::Write(int fd, const char* data, size_t size) {
  OpenFile* file = FileOf(fd);
  if (file == nullptr) return -1;
  std::string& content = file->node->content;
  // A node that is not a regular file has no write position: data goes to the end of its content
  // and the offset stays put.
  if (file->node->type != S_IFREG) {
    content.append(data, size);
    return static_cast<ssize_t>(size);
  }
  // Writing past the end fills the gap with zero bytes: 2 bytes of content, offset 5 and 3 new
  // bytes give a size of 8, with bytes 2 to 4 zero.
  if (content.size() < file->offset + size) content.resize(file->offset + size);
  content.replace(file->offset, size, data, size);
  file->offset += size;
  ++file->node->changes;
  return static_cast<ssize_t>(size);
}

// Reads at a position of the caller's choosing and leaves the descriptor's offset alone, so it can
// be mixed with Read.
ssize_t MemoryFileSystem::ReadAt(int fd, char* data, size_t size, off_t offset) {
  OpenFile* file = FileOf(fd);
  if (file == nullptr) return -1;
  if (file->node->type != S_IFREG) return Fail(ESPIPE);
  if (offset < 0) return Fail(EINVAL);
  const std::string& content = file->node->content;
  const size_t at = std::min(static_cast<size_t>(offset), content.size());
  const size_t n = std::min(size, content.size() - at);
  std::memcpy(data, content.data() + at, n);
  return static_cast<ssize_t>(n);
}

off_t MemoryFileSystem::Seek(int fd, off_t offset, int whence) {
  OpenFile* file = FileOf(fd);
  if (file == nullptr) return -1;
  if (file->node->type != S_IFREG) return Fail(ESPIPE);
  // An unknown `whence` gives the base -1, which the next check turns into EINVAL.
  const off_t base = whence == SEEK_SET   ? 0
                     : whence == SEEK_CUR ? static_cast<off_t>(file->offset)
                     : whence == SEEK_END ? static_cast<off_t>(file->node->content.size())
                                          : -1;
  // Refuses a result before the start: from base 4, offset -4 is allowed and -5 is not. Positions
  // past the end are allowed.
  if (base < 0 || offset < -base) return Fail(EINVAL);
  file->offset = static_cast<size_t>(base + offset);
  return base + offset;
}

int MemoryFileSystem::Fstat(int fd, struct stat& st) {
  OpenFile* file = FileOf(fd);
  if (file == nullptr) return -1;
  Fill(*file->node, st);
  return 0;
}

int MemoryFileSystem::Stat(const std::string& path, struct stat& st) {
  const auto node = Find(path, true);
  if (!node) return -1;
  Fill(*node, st);
  return 0;
}

// Does not follow a link at the end, so the link itself is described, its size being the length of
// the target.
int MemoryFileSystem::Lstat(const std::string& path, struct stat& st) {
  const auto node = Find(path, false);
  if (!node) return -1;
  Fill(*node, st);
  return 0;
}

int MemoryFileSystem::ReadLink(const std::string& path, std::string& target) {
  const auto node = Find(path, false);
  if (!node) return -1;
  if (node->type != S_IFLNK) return Fail(EINVAL);
  target = node->content;
  return 0;
}

// Resolve accepts a missing last component, so existence is checked separately here.
int MemoryFileSystem::RealPath(const std::string& path, std::string& resolved) {
  if (!Resolve(path, true, resolved)) return -1;
  return nodes_.count(resolved) ? 0 : Fail(ENOENT);
}

// Builds the path of `name` in an open folder; `name` must be a single component. The folder is
// found by its node rather than by the path it was opened with, so a descriptor still works after
// the folder is renamed.
bool MemoryFileSystem::InFolder(int folder, const std::string& name, std::string& path) {
  OpenFile* file = FileOf(folder);
  if (file == nullptr) return false;
  const int error = file->node->type != S_IFDIR           ? ENOTDIR
                    : name.empty()                        ? ENOENT
                    : name.find('/') != std::string::npos ? EINVAL
                                                          : 0;
  // Fail returns -1, so the comparison is false: errno is set and false returned in one
  // expression.
  if (error != 0) return Fail(error) == 0;
  for (const auto& [named, node] : nodes_) {
    if (node == file->node) {
      path = Join(named, name);
      return true;
    }
  }
  return Fail(ENOENT) == 0;  // the folder was removed
}

int MemoryFileSystem::OpenAt(int folder, const std::string& name, int flags, mode_t mode) {
  std::string path;
  return InFolder(folder, name, path) ? Open(path, flags, mode) : -1;
}

// Creates a file that exists only through its descriptor, much like O_TMPFILE. It disappears on
// Close unless LinkAt gives it a name first.
int MemoryFileSystem::OpenUnnamed(int folder, mode_t mode) {
  std::string path;
  // The path is not used; the call only checks that the descriptor is an open folder that still
  // exists.
  if (!InFolder(folder, ".", path)) return -1;
  if (!unnamedFiles_) return Fail(EOPNOTSUPP);
  if (!MayWrite(*FileOf(folder)->node)) return Fail(EACCES);
  auto node = NewNode(S_IFREG, mode & ~Umask(), user_, user_);
  node->unnamed = true;
  const int fd = nextFd_++;
  open_[fd] = {node, 0};
  return fd;
}

// Differs from OpenUnnamed in its fixed mode and in marking the node `scratch` instead of
// `unnamed`, which makes LinkAt refuse to name it.
int MemoryFileSystem::OpenScratch(int folder) {
  std::string path;
  if (!InFolder(folder, ".", path)) return -1;
  if (!unnamedFiles_) return Fail(EOPNOTSUPP);
  if (!MayWrite(*FileOf(folder)->node)) return Fail(EACCES);
  auto node = NewNode(S_IFREG, 0600 & ~Umask(), user_, user_);
  node->scratch = true;
  const int fd = nextFd_++;
  open_[fd] = {node, 0};
  return fd;
}

// Counts descriptors still open on files that have no name, so a file stops counting once it is
// closed or linked.
size_t MemoryFileSystem::OpenUnnamedFiles() const {
  size_t count = 0;
  for (const auto& [fd, file] : open_) count += file.node->unnamed || file.node->scratch ? 1 : 0;
  return count;
}

// Enters an unnamed file in the tree under `name`. An existing entry is not replaced but gives
// EEXIST. Clearing the mark means a second link of the same file fails with ENOENT.
int MemoryFileSystem::LinkAt(int fd, int folder, const std::string& name) {
  OpenFile* file = FileOf(fd);
  std::string path;
  if (file == nullptr || !InFolder(folder, name, path)) return -1;
  if (!file->node->unnamed) return Fail(ENOENT);
  if (nodes_.count(path)) return Fail(EEXIST);
  if (!MayWrite(*FileOf(folder)->node)) return Fail(EACCES);
  file->node->unnamed = false;
  nodes_[path] = file->node;
  return 0;
}

int MemoryFileSystem::StatAt(int folder, const std::string& name, struct stat& st) {
  std::string path;
  return InFolder(folder, name, path) ? Lstat(path, st) : -1;
}

int MemoryFileSystem::AccessWriteAt(int folder, const std::string& name) {
  std::string path;
  if (!InFolder(folder, name, path)) return -1;
  // Follows a link, unlike StatAt, so the answer concerns the file that a write would reach.
  const auto node = Find(path, true);
  if (!node) return -1;
  return MayWrite(*node) ? 0 : Fail(EACCES);
}

int MemoryFileSystem::RenameAt(int folder, const std::string& from, const std::string& to) {
  std::string source, target;
  if (!InFolder(folder, from, source) || !InFolder(folder, to, target)) return -1;
  return Rename(source, target);
}

int MemoryFileSystem::UnlinkAt(int folder, const std::string& name) {
  std::string path;
  return InFolder(folder, name, path) ? Unlink(path) : -1;
}

int MemoryFileSystem::Fchmod(int fd, mode_t mode) {
  OpenFile* file = FileOf(fd);
  if (file == nullptr) return -1;
  if (user_ != 0 && file->node->owner != user_) return Fail(EPERM);
  file->node->mode = mode & 07777;
  ++file->node->changes;
  return 0;
}

// An owner or group of -1 leaves that value as it is, as in POSIX.
int MemoryFileSystem::Fchown(int fd, uid_t owner, gid_t group) {
  OpenFile* file = FileOf(fd);
  if (file == nullptr) return -1;
  Node& node = *file->node;
  const bool ownerChanges = owner != static_cast<uid_t>(-1) && owner != node.owner;
  // An ordinary user may only give a file of theirs to their own group.
  if (user_ != 0 &&
      (ownerChanges || node.owner != user_ || (group != static_cast<gid_t>(-1) && group != user_))) {
    return Fail(EPERM);
  }
  if (owner != static_cast<uid_t>(-1)) node.owner = owner;
  if (group != static_cast<gid_t>(-1)) node.group = group;
  ++node.changes;
  return 0;
}

int MemoryFileSystem::CopyAccessList(int from, int to) {
  OpenFile* source = FileOf(from);
  OpenFile* target = FileOf(to);
  if (source == nullptr || target == nullptr) return -1;
  static const std::string kAccessList = "system.posix_acl_access";
  // A refusal set up for this attribute takes effect before anything is changed, which lets a
  // caller meet a file system without access lists.
  if (const auto refusal = refusals_.find(kAccessList); refusal != refusals_.end())
    return Fail(refusal->second);
  if (user_ != 0 && target->node->owner != user_) return Fail(EPERM);
  const auto list = source->node->attributes.find(kAccessList);
  if (list == source->node->attributes.end()) {
    // The target must end up with the source's list exactly, so having none there removes one left
    // on the target.
    target->node->attributes.erase(kAccessList);
  } else {
    target->node->attributes[kAccessList] = list->second;
  }
  ++target->node->changes;
  return 0;
}

// Copies the attributes that `wanted` accepts and goes on after a refusal, so one call reports
// every refused name. Attributes only on the target stay. An entry with an empty name means a
// descriptor was bad.
int MemoryFileSystem::CopyAttributes(int from, int to, const std::function<bool(const std::string&)>& wanted,
                                     std::vector<AttributeRefusal>& refused) {
  OpenFile* source = FileOf(from);
  OpenFile* target = FileOf(to);
  if (source == nullptr || target == nullptr) {
    refused.push_back({"", errno});
    return -1;
  }
  const size_t before = refused.size();
  for (const auto& [name, value] : source->node->attributes) {
    // Access lists are skipped whatever `wanted` says; CopyAccessList handles the access one.
    if (name.rfind("system.posix_acl_", 0) == 0 || !wanted(name)) continue;
    if (const auto refusal = refusals_.find(name); refusal != refusals_.end()) {
      refused.push_back({name, refusal->second});
      continue;
    }
    target->node->attributes[name] = value;
    ++target->node->changes;
  }
  // `refused` may already hold entries from earlier calls, so only those added here count as
  // failure.
  return refused.size() == before ? 0 : -1;
}

int MemoryFileSystem::Fsync(int fd) { return FileOf(fd) == nullptr ? -1 : 0; }

// Erasing the entry releases its hold on the node, which is what frees a removed or unnamed file.
int MemoryFileSystem::Close(int fd) { return open_.erase(fd) == 1 ? 0 : Fail(EBADF); }

// Moves the entry itself, not what a link points to, and replaces an existing target unless that
// is a folder. Both parent folders must be writable. The node stays the same, so its inode and
// open descriptors carry over.
int MemoryFileSystem::Rename(const std::string& from, const std::string& to) {
  std::string source, target;
  if (!Resolve(from, false, source) || !Resolve(to, false, target)) return -1;
  const auto moving = nodes_.find(source);
  if (moving == nodes_.end()) return Fail(ENOENT);
  const auto folder = nodes_.find(ParentOf(target));
  if (folder == nodes_.end()) return Fail(ENOENT);
  if (!MayWrite(*folder->second) || !MayWrite(*nodes_.at(ParentOf(source)))) return Fail(EACCES);
  const auto replaced = nodes_.find(target);
  if (replaced != nodes_.end() && replaced->second->type == S_IFDIR) return Fail(EISDIR);
  auto node = moving->second;
  nodes_.erase(moving);
  nodes_[target] = node;
  if (node->type == S_IFDIR) {
    // Paths are full keys, so everything below a moved folder needs a new key: moving "/a" to "/b"
    // turns "/a/x" into "/b/x". The trailing slash in the prefix keeps "/ab" out, and the sorted
    // keys put all matches in one run.
    const std::string prefix = source + "/";
    for (auto it = nodes_.lower_bound(prefix); it != nodes_.end() && it->first.rfind(prefix, 0) == 0;) {
      nodes_[target + "/" + it->first.substr(prefix.size())] = it->second;
      it = nodes_.erase(it);
    }
  }
  return 0;
}

// Removes a link itself, not its target. Permission comes from the parent folder, not from the
// file, so a read-only file can be removed.
int MemoryFileSystem::Unlink(const std::string& path) {
  std::string resolved;
  if (!Resolve(path, false, resolved)) return -1;
  const auto found = nodes_.find(resolved);
  if (found == nodes_.end()) return Fail(ENOENT);
  if (found->second->type == S_IFDIR) return Fail(EISDIR);
  if (!MayWrite(*nodes_.at(ParentOf(resolved)))) return Fail(EACCES);
  nodes_.erase(found);
  return 0;
}

}  // namespace korva
