/*
 * Checks the saving of files, the spill buffer, the rewindable input and the comparison with the
 * layout, first on a file system in memory and often again on the disk. Wrappers stand between the
 * code under test and the real or in-memory calls: one makes a chosen call fail, another writes
 * down the calls in order, and small subclasses refuse a feature or send a signal. The failure
 * tests share one scheme: a first run with failure number 0 counts the calls, then one run per
 * number fails just that call. After each such run a test looks at what is left, such as the old
 * text or the new one, folders without temporary names, and bytes that belong to their place.
 * Tests that change the umask, a limit, a signal action or the environment put it back, since the
 * tests of one process share them.
 */
#include "dictionary/file_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/acl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "dictionary/dictionary_file.h"
#include "dictionary/json_writer.h"
#include "dictionary/memory_file_system.h"
#include "tests/test_support.h"

namespace korva {
namespace {

using testing::ReadFile;
using testing::ScratchDir;
using testing::WriteFile;

// Passes every call to `inner`, except that call number `failAt` (counting
// from 1 over all calls that can fail) fails with EIO. Writes are cut short
// so that a save makes several of them.
class FailingFileSystem : public FileSystem {
 public:
  // A `failAt` of 0 turns the wrapper into a mere counter, since the first call is already number
  // 1. With 3, calls 1 and 2 pass, call 3 fails, and those from 4 on pass again, so that the
  // cleanup after the failure runs on a working system.
  FailingFileSystem(FileSystem& inner, int failAt) : inner_(inner), failAt_(failAt) {}
  // The reading thread of a RewindableInput adds to this count as well. The test that runs one
  // therefore takes the total only after the input has been destroyed, when its thread is joined
  // and the last call counted.
  int calls() const { return calls_; }
  // Writes go behind on their own thread where the inner system allows it,
  // so that a write failing there is counted too.
  bool CallsFromAnotherThread() const override { return inner_.CallsFromAnotherThread(); }

  // Fail() is asked before the inner system, so a call chosen to fail has no effect there: no file
  // is created and no descriptor is left open that the caller could not know of. The other methods
  // follow the same pattern, apart from Close.
  int Open(const std::string& path, int flags, mode_t mode) override {
    return Fail() ? -1 : inner_.Open(path, flags, mode);
  }
  int ConnectSocket(const std::string& path) override { return Fail() ? -1 : inner_.ConnectSocket(path); }
  // At most 7 bytes come back whatever was asked, which makes callers go through their handling of
  // short reads. A read for 10 bytes returns 7, and the caller has to come back for the other 3.
  ssize_t Read(int fd, char* data, size_t size) override {
    return Fail() ? -1 : inner_.Read(fd, data, std::min<size_t>(size, 7));
  }
  // Cutting each write to 7 bytes spreads a small text over many calls that can fail one by one:
  // the 53 bytes of kNew take at least eight writes, as seven carry only 49.
  ssize_t Write(int fd, const char* data, size_t size) override {
    return Fail() ? -1 : inner_.Write(fd, data, std::min<size_t>(size, 7));
  }
  // A stretch that ReadAhead asks for in one call of 512 KiB also comes back as 7 bytes. The
  // reader thus moves from stretch to stretch every 7 bytes, and a text of 2000 bytes takes 286
  // reads to go through once.
  ssize_t ReadAt(int fd, char* data, size_t size, off_t offset) override {
    return Fail() ? -1 : inner_.ReadAt(fd, data, std::min<size_t>(size, 7), offset);
  }
  off_t Seek(int fd, off_t offset, int whence) override {
    return Fail() ? -1 : inner_.Seek(fd, offset, whence);
  }
  int Fstat(int fd, struct stat& st) override { return Fail() ? -1 : inner_.Fstat(fd, st); }
  int Stat(const std::string& path, struct stat& st) override { return Fail() ? -1 : inner_.Stat(path, st); }
  int Lstat(const std::string& path, struct stat& st) override {
    return Fail() ? -1 : inner_.Lstat(path, st);
  }
  int ReadLink(const std::string& path, std::string& target) override {
    return Fail() ? -1 : inner_.ReadLink(path, target);
  }
  int RealPath(const std::string& path, std::string& resolved) override {
    return Fail() ? -1 : inner_.RealPath(path, resolved);
  }
  int OpenAt(int folder, const std::string& name, int flags, mode_t mode) override {
    return Fail() ? -1 : inner_.OpenAt(folder, name, flags, mode);
  }
  int OpenUnnamed(int folder, mode_t mode) override { return Fail() ? -1 : inner_.OpenUnnamed(folder, mode); }
  int OpenScratch(int folder) override { return Fail() ? -1 : inner_.OpenScratch(folder); }
  int LinkAt(int fd, int folder, const std::string& name) override {
    return Fail() ? -1 : inner_.LinkAt(fd, folder, name);
  }
  int StatAt(int folder, const std::string& name, struct stat& st) override {
    return Fail() ? -1 : inner_.StatAt(folder, name, st);
  }
  int AccessWriteAt(int folder, const std::string& name) override {
    return Fail() ? -1 : inner_.AccessWriteAt(folder, name);
  }
  int RenameAt(int folder, const std::string& from, const std::string& to) override {
    return Fail() ? -1 : inner_.RenameAt(folder, from, to);
  }
  // Removal is what cleans up after a failure: it is never made to fail.
  int UnlinkAt(int folder, const std::string& name) override { return inner_.UnlinkAt(folder, name); }
  // Arming or disarming the removal returns nothing, so there is no failure to inject and the call
  // is left out of the count. The same holds for StartWriteBack.
  void RemoveOnSignal(int folder, const std::string& name) override { inner_.RemoveOnSignal(folder, name); }
  int Fchmod(int fd, mode_t mode) override { return Fail() ? -1 : inner_.Fchmod(fd, mode); }
  int Fchown(int fd, uid_t owner, gid_t group) override {
    return Fail() ? -1 : inner_.Fchown(fd, owner, group);
  }
  int CopyAccessList(int from, int to) override { return Fail() ? -1 : inner_.CopyAccessList(from, to); }
  int CopyAttributes(int from, int to, const std::function<bool(const std::string&)>& wanted,
                     std::vector<AttributeRefusal>& refused) override {
    // A failure here has to look like one of the inner system, which names the attributes it could
    // not copy. An entry is therefore added to `refused` besides the -1, so that the caller has a
    // name and an error to judge.
    if (!Fail()) return inner_.CopyAttributes(from, to, wanted, refused);
    refused.push_back({"user.any", EIO});
    return -1;
  }
  int Fsync(int fd) override { return Fail() ? -1 : inner_.Fsync(fd); }
  void StartWriteBack(int fd, off_t offset, off_t length) override {
    inner_.StartWriteBack(fd, offset, length);
  }
  int Close(int fd) override {
    // A failed close still releases the descriptor.
    const bool fail = Fail();
    // The inner close runs whether or not this call was chosen to fail. If it were skipped, the
    // tests that expect OpenUnnamedFiles() to be 0 would count a descriptor that the wrapper
    // itself had kept open.
    const int result = inner_.Close(fd);
    return fail ? -1 : result;
  }
  mode_t Umask() override { return inner_.Umask(); }
  uid_t EffectiveUser() override { return inner_.EffectiveUser(); }

 private:
  // Counts first and compares after, which gives the numbering from 1. Equality rather than "at
  // least" makes the failure a single one. errno is set here because callers build their messages
  // from it.
  bool Fail() {
    if (++calls_ != failAt_) return false;
    errno = EIO;
    return true;
  }
  FileSystem& inner_;
  int failAt_;
  int calls_ = 0;
};

// Passes every call to `inner` and records those a save makes, in order,
// so that a test can check the order of the steps rather than their effect.
class RecordingFileSystem : public FileSystem {
 public:
  // One recorded call. Fields that do not apply keep -1, an empty name or 0, so a search by
  // descriptor must not look for -1: it would match calls that have none, and opens that failed.
  struct Call {
    std::string op;
    int fd = -1;      // the descriptor the call is about, or its result for an open
    int folder = -1;  // the folder of a call made at one
    std::string name;
    mode_t mode = 0;
    int flags = 0;
  };
  explicit RecordingFileSystem(FileSystem& inner) : inner_(inner) {}
  const std::vector<Call>& calls() const { return calls_; }

  // Opens are written down after the inner call, as the descriptor they return is what later calls
  // are matched by. A refused open is recorded too, with -1, and searches for a created file
  // therefore ask for a descriptor of 0 or more.
  int Open(const std::string& path, int flags, mode_t mode) override {
    const int fd = inner_.Open(path, flags, mode);
    Add("Open", fd, -1, path, mode, flags);
    return fd;
  }
  int ConnectSocket(const std::string& path) override { return inner_.ConnectSocket(path); }
  ssize_t Read(int fd, char* data, size_t size) override {
    const ssize_t n = inner_.Read(fd, data, size);
    // Only a read that brought bytes is recorded. The first "Read" in the list is thus the moment
    // when the reader first had something to judge, and an empty input leaves no "Read" at all.
    if (n > 0) Add("Read", fd);
    return n;
  }
  ssize_t Write(int fd, const char* data, size_t size) override {
    // Recorded before it is made, so a write that fails stands in the list as well, at the place
    // where it was tried.
    Add("Write", fd);
    return inner_.Write(fd, data, size);
  }
  // ReadAt, Seek and the status calls pass through unrecorded, since the order checks in these
  // tests do not look at them. A check that needs one of them must first add it to the list here.
  ssize_t ReadAt(int fd, char* data, size_t size, off_t offset) override {
    return inner_.ReadAt(fd, data, size, offset);
  }
  off_t Seek(int fd, off_t offset, int whence) override { return inner_.Seek(fd, offset, whence); }
  int Fstat(int fd, struct stat& st) override { return inner_.Fstat(fd, st); }
  int Stat(const std::string& path, struct stat& st) override { return inner_.Stat(path, st); }
  int Lstat(const std::string& path, struct stat& st) override { return inner_.Lstat(path, st); }
  int ReadLink(const std::string& path, std::string& target) override {
    return inner_.ReadLink(path, target);
  }
  int RealPath(const std::string& path, std::string& resolved) override {
    return inner_.RealPath(path, resolved);
  }
  int OpenAt(int folder, const std::string& name, int flags, mode_t mode) override {
    const int fd = inner_.OpenAt(folder, name, flags, mode);
    Add("OpenAt", fd, folder, name, mode, flags);
    return fd;
  }
  int OpenUnnamed(int folder, mode_t mode) override {
    const int fd = inner_.OpenUnnamed(folder, mode);
    Add("OpenUnnamed", fd, folder, "", mode);
    return fd;
  }
  int OpenScratch(int folder) override {
    const int fd = inner_.OpenScratch(folder);
    Add("OpenScratch", fd, folder);
    return fd;
  }
  int LinkAt(int fd, int folder, const std::string& name) override {
    Add("LinkAt", fd, folder, name);
    return inner_.LinkAt(fd, folder, name);
  }
  int StatAt(int folder, const std::string& name, struct stat& st) override {
    return inner_.StatAt(folder, name, st);
  }
  int AccessWriteAt(int folder, const std::string& name) override {
    return inner_.AccessWriteAt(folder, name);
  }
  int RenameAt(int folder, const std::string& from, const std::string& to) override {
    // Both names go into the one name field, with a blank between them. The checks find a rename
    // by its operation and its folder, not by this text.
    Add("RenameAt", -1, folder, from + " " + to);
    return inner_.RenameAt(folder, from, to);
  }
  int UnlinkAt(int folder, const std::string& name) override {
    Add("UnlinkAt", -1, folder, name);
    return inner_.UnlinkAt(folder, name);
  }
  void RemoveOnSignal(int folder, const std::string& name) override {
    Add("RemoveOnSignal", -1, folder, name);
    inner_.RemoveOnSignal(folder, name);
  }
  int Fchmod(int fd, mode_t mode) override {
    Add("Fchmod", fd, -1, "", mode);
    return inner_.Fchmod(fd, mode);
  }
  int Fchown(int fd, uid_t owner, gid_t group) override {
    Add("Fchown", fd);
    return inner_.Fchown(fd, owner, group);
  }
  int CopyAccessList(int from, int to) override {
    // The descriptor kept is that of the new file, `to`, because the checks ask when the new file
    // received its access list. CopyAttributes does the same.
    Add("CopyAccessList", to);
    return inner_.CopyAccessList(from, to);
  }
  int CopyAttributes(int from, int to, const std::function<bool(const std::string&)>& wanted,
                     std::vector<AttributeRefusal>& refused) override {
    Add("CopyAttributes", to);
    return inner_.CopyAttributes(from, to, wanted, refused);
  }
  int Fsync(int fd) override {
    Add("Fsync", fd);
    return inner_.Fsync(fd);
  }
  void StartWriteBack(int fd, off_t offset, off_t length) override {
    inner_.StartWriteBack(fd, offset, length);
  }
  int Close(int fd) override {
    Add("Close", fd);
    return inner_.Close(fd);
  }
  mode_t Umask() override { return inner_.Umask(); }
  uid_t EffectiveUser() override { return inner_.EffectiveUser(); }

 private:
  // Appends to a plain vector without a lock, so the recorded methods have to be called by one
  // thread at a time. The defaults let a call that has no folder, name, mode or flags leave them
  // out.
  void Add(std::string op, int fd, int folder = -1, std::string name = "", mode_t mode = 0, int flags = 0) {
    calls_.push_back({std::move(op), fd, folder, std::move(name), mode, flags});
  }
  FileSystem& inner_;
  std::vector<Call> calls_;
};

// The index of the first call from `from` on that `match` accepts, or -1.
template <class Match>
int FindCall(const std::vector<RecordingFileSystem::Call>& calls, Match match, int from = 0) {
  // The call at `from` itself is looked at too, so a search for the next match has to start at i +
  // 1. A negative `from`, such as the result of an earlier search that found nothing, is taken as
  // 0 instead of being used as an index.
  for (int i = std::max(from, 0); i < static_cast<int>(calls.size()); ++i) {
    if (match(calls[i])) return i;
  }
  return -1;
}

// Checks the steps of one save that succeeded, in their order: the new file
// of a save that replaces a file is private from its creation, gets its
// owner, access list, attributes and final mode before the first byte; one
// new to its folder is created with mode 0666 for the system to apply the
// umask or the folder's default access list, as open(O_CREAT) does, and its
// mode is left as made. Either is synced before the rename, and the folder
// after it. A named new file is removed by a signal for exactly as long as
// it has its name.
void ExpectSafeOrder(const std::vector<RecordingFileSystem::Call>& calls, mode_t finalMode, bool replacing,
                     bool ownerChanges, const std::string& label) {
  using Call = RecordingFileSystem::Call;
  // A system without unnamed files may refuse OpenUnnamed first, which leaves an entry with
  // descriptor -1. Asking for a valid descriptor passes over it and finds the call that really
  // made the new file.
  const int create = FindCall(calls, [](const Call& c) {
    return c.fd >= 0 && (c.op == "OpenUnnamed" || (c.op == "OpenAt" && (c.flags & O_CREAT)));
  });
  ASSERT_GE(create, 0) << label;
  // The checks that follow hang on these two descriptors: writes, mode, owner and sync must be
  // made on `file`, the rename and the last sync on `folder`. A step made on another descriptor
  // counts as missing.
  const int file = calls[create].fd, folder = calls[create].folder;
  const bool named = calls[create].op == "OpenAt";
  if (!replacing) {
    EXPECT_EQ(calls[create].mode, 0666u) << label << ": not created as open(O_CREAT, 0666) creates";
    EXPECT_EQ(FindCall(calls, [&](const Call& c) { return c.op == "Fchmod" && c.fd == file; }), -1)
        << label << ": the mode the folder gives was changed";
    EXPECT_EQ(FindCall(calls, [&](const Call& c) { return c.op == "CopyAccessList"; }), -1) << label;
  } else {
    // Masks out the owner's bits and wants nothing left: 0600 passes, while 0640 leaves 040 and
    // fails. A file open to others even for a moment could be opened then and read through that
    // descriptor later, whatever mode it ends with.
    EXPECT_EQ(calls[create].mode & 077, 0u) << label << ": created open to group or others";
  }

  const int firstWrite = FindCall(calls, [&](const Call& c) { return c.op == "Write" && c.fd == file; });
  ASSERT_GT(firstWrite, create) << label;
  int lastWrite = firstWrite;
  // Walks from one write to the next until the search returns -1, keeping the last index found.
  // With writes at places 5, 7 and 9 it ends with lastWrite at 9, the place the sync must come
  // after.
  for (int i = firstWrite; i >= 0;
       i = FindCall(
           calls, [&](const Call& c) { return c.op == "Write" && c.fd == file; }, i + 1))
    lastWrite = i;
  if (replacing) {
    // Looks for the call that sets exactly the final mode; an Fchmod to some other mode does not
    // count. If there is none the index is -1, which the comparison with `create` reports, and the
    // same goes for the owner, list and attribute searches below.
    const int chmod = FindCall(
        calls, [&](const Call& c) { return c.op == "Fchmod" && c.fd == file && c.mode == finalMode; });
    EXPECT_GT(chmod, create) << label;
    EXPECT_LT(chmod, firstWrite) << label << ": the final mode comes after the first byte";
    if (ownerChanges) {
      // A change of owner can clear the set-user-ID and set-group-ID bits, so a mode set before it
      // might not last. That is why chown < chmod is asked, besides both coming after the
      // creation.
      const int chown = FindCall(calls, [&](const Call& c) { return c.op == "Fchown" && c.fd == file; });
      EXPECT_GT(chown, create) << label;
      EXPECT_LT(chown, chmod) << label << ": the owner change may clear bits of the mode";
    }
    // The access list sets the group bits, which the mode then sets again.
    const int list = FindCall(calls, [&](const Call& c) { return c.op == "CopyAccessList" && c.fd == file; });
    const int attributes =
        FindCall(calls, [&](const Call& c) { return c.op == "CopyAttributes" && c.fd == file; });
    EXPECT_GT(list, create) << label;
    EXPECT_GT(attributes, create) << label;
    EXPECT_LT(list, chmod) << label << ": the access list comes after the mode";
    EXPECT_LT(attributes, firstWrite) << label << ": the attributes come after the first byte";
  }
  // The search begins at the last write, so a sync made between two writes does not satisfy it.
  // Only a sync after the last byte covers the whole text; were the rename to reach the disk
  // without it, a power cut could leave the name on an incomplete file.
  const int sync = FindCall(
      calls, [&](const Call& c) { return c.op == "Fsync" && c.fd == file; }, lastWrite);
  const int rename = FindCall(calls, [&](const Call& c) { return c.op == "RenameAt" && c.folder == folder; });
  ASSERT_GT(rename, 0) << label;
  EXPECT_GT(sync, lastWrite) << label << ": the new file is not synced after its last byte";
  EXPECT_LT(sync, rename) << label << ": the new file is synced after the rename";
  // The rename changes the folder, not the file, so the folder needs a sync of its own to make the
  // new name last. It is looked for from the rename on and has to go through the same folder
  // descriptor.
  EXPECT_GT(FindCall(
                calls, [&](const Call& c) { return c.op == "Fsync" && c.fd == folder; }, rename),
            rename)
      << label << ": the folder is not synced after the rename";

  // RemoveOnSignal is used in two ways: with a name it arms the removal, with an empty name it
  // ends it. The two searches tell them apart by the name alone.
  const int armed =
      FindCall(calls, [](const Call& c) { return c.op == "RemoveOnSignal" && !c.name.empty(); });
  const int disarmed =
      FindCall(calls, [](const Call& c) { return c.op == "RemoveOnSignal" && c.name.empty(); });
  if (named) {
    // No other recorded call may come between the creation and the arming, hence create + 1. The
    // removal may end only after the rename; ended earlier, a signal just before the rename would
    // leave the temporary name in the folder.
    EXPECT_EQ(armed, create + 1) << label;
    EXPECT_EQ(calls[armed].name, calls[create].name) << label;
    EXPECT_GT(disarmed, rename) << label;
  } else {
    // Named only for the rename, with the signals held back meanwhile.
    EXPECT_EQ(armed, -1) << label;
    // An unnamed file receives its name through LinkAt, which must fall between the sync and the
    // rename. Linked before the sync, it would have a name while its text might still be lost.
    EXPECT_LT(FindCall(calls, [](const Call& c) { return c.op == "LinkAt"; }), rename) << label;
    EXPECT_GT(FindCall(calls, [](const Call& c) { return c.op == "LinkAt"; }), sync) << label;
  }
}

// The text is captured by value, since callers pass temporaries that are gone before the producer
// runs. Returning false, here also when `give` does not empty the string it took, makes the save
// fail, so a break of that agreement shows in each test that saves through Text.
TextProducer Text(const std::string& text) {
  // Three pieces, so that the write path is taken more than once: one as a
  // view, two given away in the same string, which must come back empty.
  return [text](const TextOutput& output) {
    // The last piece takes what the division leaves over. For the 53 bytes of kNew a third is 17,
    // and the pieces have 17, 17 and 19 bytes; for the 19 bytes of kOld they have 6, 6 and 7.
    const size_t third = text.size() / 3;
    if (!output(std::string_view(text).substr(0, third))) return false;
    std::string piece = text.substr(third, third);
    if (!output.give(piece) || !piece.empty()) return false;
    piece = text.substr(2 * third);
    return output.give(piece) && piece.empty();
  };
}

// The two texts differ in length, 19 and 53 bytes, and part ways at their fifth byte. A file cut
// short, or new text laid over old, equals neither of them, so comparing whole contents is enough
// to tell a half-made save.
const std::string kOld = "the old dictionary\n";
const std::string kNew = "the new dictionary, somewhat longer than the old one\n";

TEST(ReplaceFileAtomicallyTest, EveryFailingCallLeavesTheOldFileAndNoLeftovers) {
  for (const bool unnamed : {false, true}) {
    // Count the calls of a save that succeeds, then fail each one in turn.
    MemoryFileSystem memory;
    memory.set_unnamed_files(unnamed);
    memory.MakeFolder("/data", 0777);
    memory.PutFile("/data/dict.json", kOld);
    FailingFileSystem counter(memory, 0);
    ASSERT_TRUE(ReplaceFileAtomically("/data/dict.json", Text(kNew), counter).ok());
    // Guards the loop below: were the calls not counted, it would run no turn and the test would
    // pass without checking anything. Eight writes of 7 bytes are needed for the text alone, so a
    // working count must be above 8.
    ASSERT_GT(counter.calls(), 8);

    for (int n = 1; n <= counter.calls(); ++n) {
      // The old text is put back at the start of each turn, because a turn whose failure the save
      // could bear has left the new text behind. Without this the next turn could not tell an
      // untouched file from a replaced one.
      memory.PutFile("/data/dict.json", kOld);
      FailingFileSystem fs(memory, n);
      const Error error = ReplaceFileAtomically("/data/dict.json", Text(kNew), fs);
      // The owner change and the folder's sync are best efforts: their
      // failure does not fail the save, which must then be whole.
      if (error.ok()) {
        EXPECT_EQ(memory.Content("/data/dict.json"), kNew) << "call " << n << ", unnamed " << unnamed;
      } else {
        EXPECT_EQ(error.kind, ErrorKind::kCannotSave) << "call " << n << ", unnamed " << unnamed;
        EXPECT_FALSE(error.reason.empty()) << "call " << n << ", unnamed " << unnamed;
        EXPECT_EQ(memory.Content("/data/dict.json"), kOld) << "call " << n << ", unnamed " << unnamed;
      }
      // The exact list of entries is compared, not just the presence of the file, so a temporary
      // name left behind by a failed save is caught in either kind of turn.
      EXPECT_EQ(memory.Entries("/data"), std::vector<std::string>{"dict.json"})
          << "call " << n << ", unnamed " << unnamed;
    }
  }
}

TEST(ReplaceFileAtomicallyTest, StepsComeInTheirSafeOrder) {
  for (const bool unnamed : {false, true}) {
    for (const bool replacing : {false, true}) {
      // As root over another user's file, so that the owner must change.
      MemoryFileSystem memory(0);
      memory.set_unnamed_files(unnamed);
      memory.MakeFolder("/data", 0777);
      if (replacing) memory.PutFile("/data/dict.json", kOld, 0640, 1000, 1000);
      RecordingFileSystem fs(memory);
      ASSERT_TRUE(ReplaceFileAtomically("/data/dict.json", Text(kNew), fs).ok());
      EXPECT_EQ(memory.Content("/data/dict.json"), kNew);
      // `replacing` is passed twice, the second time as `ownerChanges`: root saves over a file of
      // user 1000, so an owner has to be set only where an old file exists. The 0644 for a new
      // file is not compared there, as the final mode is checked for replacements only.
      ExpectSafeOrder(fs.calls(), replacing ? 0640 : 0644, replacing, replacing,
                      std::string(unnamed ? "unnamed" : "named") + (replacing ? ", replacing" : ", new"));
    }
  }
  // And on the disk the tests run on, whichever kind of file it makes.
  ScratchDir dir;
  const std::string path = dir.File("dict.json");
  for (const bool replacing : {false, true}) {
    // The mask is fixed for the save and put back before the first assertion on its result. An
    // ASSERT that fails leaves the function at once, and the tests after it would otherwise run
    // under the changed mask.
    const mode_t mask = ::umask(022);
    if (replacing) {
      WriteFile(path, kOld);
      ASSERT_EQ(::chmod(path.c_str(), 0604), 0);
    }
    RecordingFileSystem fs(FileSystem::Default());
    const Error error = ReplaceFileAtomically(path, Text(kNew), fs);
    ::umask(mask);
    ASSERT_TRUE(error.ok()) << error.reason;
    ExpectSafeOrder(fs.calls(), replacing ? 0604 : 0644, replacing, false,
                    replacing ? "disk, replacing" : "disk, new");
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"dict.json"});
  }
}

// Passes every call to `inner`, but a sync of anything other than a folder
// fails with EIO, as on a disk that lost the write.
class FileSyncFails : public FailingFileSystem {
 public:
  // The base class gets failure number 0, so it never fails a call of its own accord and only the
  // Fsync below does. Its limit of 7 bytes per read and write stays in force.
  explicit FileSyncFails(FileSystem& inner) : FailingFileSystem(inner, 0) {}
  int Fsync(int fd) override {
    struct stat st;
    // The kind of file is asked through the descriptor, as Fsync has no path to go by. Folders are
    // synced as usual; for the rest, including a descriptor whose status cannot be had, EIO is
    // returned and no sync is made.
    if (Fstat(fd, st) == 0 && S_ISDIR(st.st_mode)) return FailingFileSystem::Fsync(fd);
    errno = EIO;
    return -1;
  }
};

// The new file's sync is what makes the save survive a power cut: when it
// fails, the old file stays and the save says why.
TEST(ReplaceFileAtomicallyTest, AFailedSyncOfTheNewFileFailsTheSave) {
  for (const bool unnamed : {false, true}) {
    for (const bool replacing : {false, true}) {
      const std::string shown =
          std::string(unnamed ? "unnamed" : "named") + (replacing ? ", replacing" : ", new");
      MemoryFileSystem memory;
      memory.set_unnamed_files(unnamed);
      memory.MakeFolder("/data", 0777);
      if (replacing) memory.PutFile("/data/dict.json", kOld);
      FileSyncFails fs(memory);
      const Error error = ReplaceFileAtomically("/data/dict.json", Text(kNew), fs);
      EXPECT_EQ(error.kind, ErrorKind::kCannotSave) << shown;
      // The system's own text for EIO must appear in the reason. It would be missing if errno were
      // overwritten by the cleanup between the failed sync and the making of the message.
      EXPECT_NE(error.reason.find(std::strerror(EIO)), std::string::npos) << shown << ": " << error.reason;
      EXPECT_EQ(memory.Content("/data/dict.json"), replacing ? kOld : "") << shown;
      EXPECT_EQ(memory.Entries("/data"),
                replacing ? std::vector<std::string>{"dict.json"} : std::vector<std::string>{})
          << shown;
    }
  }
  // And on the disk the tests run on, through the programs' own streamed save.
  ScratchDir dir;
  const std::string path = dir.File("dict.json");
  WriteFile(path, kOld);
  FileSyncFails fs(FileSystem::Default());
  EXPECT_EQ(ReplaceFileAtomically(path, Text(kNew), fs).kind, ErrorKind::kCannotSave);
  EXPECT_EQ(ReadFile(path), kOld);
  const std::string input = dir.File("in.json");
  WriteFile(input, SerializeDictionary(CDataDict()));
  // The streamed edit reports its reading and its saving apart: the input is fine, so `load` must
  // be ok while `save` carries the failure. A single error for both could not show which file was
  // at fault.
  const StreamedEdit edit = StreamEditDictionary(input, path.c_str(), StreamVisitor(), fs);
  EXPECT_TRUE(edit.load.ok()) << edit.load.reason;
  EXPECT_EQ(edit.save.kind, ErrorKind::kCannotSave);
  EXPECT_EQ(ReadFile(path), kOld);
  EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"dict.json", "in.json"}));
}

TEST(ReplaceFileAtomicallyTest, AFolderReplacedDuringTheSaveFailsItAndKeepsNothing) {
  for (const bool unnamed : {false, true}) {
    MemoryFileSystem fs;
    fs.set_unnamed_files(unnamed);
    fs.MakeFolder("/data", 0777);
    fs.MakeFolder("/victim", 0777);
    fs.PutFile("/data/out.json", kOld);
    fs.PutFile("/victim/out.json", "the victim's file");
    const TextProducer produce = [&](const auto& sink) {
      // mv data data.orig; ln -s victim data
      EXPECT_EQ(fs.Rename("/data", "/data.orig"), 0);
      fs.PutLink("/data", "/victim");
      return sink(kNew);
    };
    const Error error = ReplaceFileAtomically("/data/out.json", produce, fs);
    EXPECT_EQ(error.kind, ErrorKind::kCannotSave) << "unnamed " << unnamed;
    EXPECT_EQ(fs.Entries("/data.orig"), std::vector<std::string>{"out.json"}) << "unnamed " << unnamed;
    EXPECT_EQ(fs.Content("/data.orig/out.json"), kOld) << "unnamed " << unnamed;
    EXPECT_EQ(fs.Entries("/victim"), std::vector<std::string>{"out.json"}) << "unnamed " << unnamed;
    EXPECT_EQ(fs.Content("/victim/out.json"), "the victim's file") << "unnamed " << unnamed;
  }
}

TEST(ReplaceFileAtomicallyTest, EveryFailingSystemCallLeavesTheOldFileOnDisk) {
  ScratchDir dir;
  const std::string path = dir.File("dict.json");
  WriteFile(path, kOld);
  FailingFileSystem counter(FileSystem::Default(), 0);
  ASSERT_TRUE(ReplaceFileAtomically(path, Text(kNew), counter).ok());
  for (int n = 1; n <= counter.calls(); ++n) {
    WriteFile(path, kOld);
    FailingFileSystem fs(FileSystem::Default(), n);
    const Error error = ReplaceFileAtomically(path, Text(kNew), fs);
    EXPECT_EQ(ReadFile(path), error.ok() ? kNew : kOld) << "call " << n;
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"dict.json"}) << "call " << n;
  }
}

TEST(ReplaceFileAtomicallyTest, ProducerFailureLeavesTheOldFile) {
  MemoryFileSystem fs;
  fs.PutFile("/dict.json", "old");
  // Hands over some text and then returns false, as a producer does that cannot finish. Bytes
  // already accepted must not count as a save: the result is an error, and the old text stays.
  const Error error = ReplaceFileAtomically(
      "/dict.json", [](const auto& sink) { return sink("partial") && false; }, fs);
  EXPECT_EQ(error.kind, ErrorKind::kCannotSave);
  EXPECT_EQ(fs.Content("/dict.json"), "old");
  EXPECT_EQ(fs.Entries("/"), std::vector<std::string>{"dict.json"});
}

TEST(ReplaceFileAtomicallyTest, OutOfMemoryWhileWritingLeavesNothing) {
  MemoryFileSystem fs;
  fs.PutFile("/dict.json", "old");
  // The producer throws after its first piece. The comma expression gives the throw a bool type,
  // so it can stand behind &&. The exception must not leave ReplaceFileAtomically: it has to come
  // back as an error that speaks of memory, with the partial file gone.
  const Error error = ReplaceFileAtomically(
      "/dict.json",
      [](const auto& sink) -> bool { return sink("partial") && (throw std::bad_alloc(), true); }, fs);
  EXPECT_EQ(error.kind, ErrorKind::kCannotSave);
  EXPECT_NE(error.reason.find("memory"), std::string::npos) << error.reason;
  EXPECT_EQ(fs.Entries("/"), std::vector<std::string>{"dict.json"});
}

TEST(ReplaceFileAtomicallyTest, FileSizeLimitFailsTheSaveWithoutEndingTheProcess) {
  // This process has not ignored SIGXFSZ: the save must hold it back itself.
  ScratchDir dir;
  const std::string path = dir.File("dict.json");
  WriteFile(path, kOld);
  rlimit old;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Only the soft limit is lowered; the hard one is kept, so that an ordinary user can raise the
  // soft one again. 4096 bytes lie far below the 100000 written, so the limit is met in the middle
  // of the text. It holds for the whole process and is lifted before the results are checked,
  // since the test has files of its own to read.
  const rlimit small{4096, old.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const Error error = ReplaceFileAtomically(path, Text(std::string(100000, 'x')), FileSystem::Default());
  ::setrlimit(RLIMIT_FSIZE, &old);
  EXPECT_EQ(error.kind, ErrorKind::kCannotSave);
  EXPECT_EQ(ReadFile(path), kOld);
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"dict.json"});
}

// A change made to the old file while its save runs, and what the new file
// must then have.
struct ChangeDuringSave {
  const char* name;
  uid_t user;  // who saves
  // Exactly one of `disk` and `memory` is given, the other is null, and a change uses that to
  // choose between a system call and the in-memory setter. It is called from within the producer,
  // when the save has already begun.
  std::function<void(const std::string& path, FileSystem* disk, MemoryFileSystem* memory)> change;
  mode_t mode;
  uid_t owner;  // on the disk, where only root may give a file away, that of the change or the test's
  gid_t group;
};

TEST(ReplaceFileAtomicallyTest, TakesTheModeAndOwnerTheOldFileHasJustBeforeTheRename) {
  // Builds a change from a mode. The inner lambda copies `mode`, because it is stored in the table
  // and runs long after this call has returned.
  const auto chmodTo = [](mode_t mode) {
    return [mode](const std::string& path, FileSystem*, MemoryFileSystem* memory) {
      if (memory != nullptr) {
        memory->SetMode(path, mode);
      } else {
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
      }
    };
  };
  // The old file starts with mode 0644 and owner 1000:1000 in each case, and the expected values
  // are those after the change. A file made read-only during the save is still replaced, unlike
  // one that was read-only before it. The last case changes nothing and shows that the old values
  // are kept as they were.
  const ChangeDuringSave cases[] = {
      {"made private", 1000, chmodTo(0600), 0600, 1000, 1000},
      {"made read-only", 1000, chmodTo(0444), 0444, 1000, 1000},
      {"given the set-group-ID bit", 0, chmodTo(02640), 02640, 1000, 1000},
      {"given to another user, as root", 0,
       [](const std::string& path, FileSystem*, MemoryFileSystem* memory) {
         if (memory != nullptr) {
           memory->SetOwner(path, 2000, 3000);
         } else if (::geteuid() == 0) {
           ASSERT_EQ(::chown(path.c_str(), 2000, 3000), 0);
         }
       },
       0644, 2000, 3000},
      {"left alone", 1000, [](const std::string&, FileSystem*, MemoryFileSystem*) {}, 0644, 1000, 1000},
  };
  for (const ChangeDuringSave& c : cases) {
    for (const bool unnamed : {false, true}) {
      MemoryFileSystem memory(c.user);
      memory.set_unnamed_files(unnamed);
      memory.MakeFolder("/data", 0777);
      memory.PutFile("/data/dict.json", kOld, 0644, 1000, 1000);
      const Error error = ReplaceFileAtomically(
          "/data/dict.json",
          [&](const TextOutput& output) {
            c.change("/data/dict.json", nullptr, &memory);
            return output(kNew);
          },
          memory);
      ASSERT_TRUE(error.ok()) << c.name << ": " << error.reason;
      struct stat st;
      ASSERT_EQ(memory.Stat("/data/dict.json", st), 0);
      EXPECT_EQ(st.st_mode & 07777, c.mode) << c.name << ", unnamed " << unnamed;
      EXPECT_EQ(st.st_uid, c.owner) << c.name << ", unnamed " << unnamed;
      EXPECT_EQ(st.st_gid, c.group) << c.name << ", unnamed " << unnamed;
      EXPECT_EQ(memory.Content("/data/dict.json"), kNew) << c.name;
    }
    // And on the disk, where the mode is all a test may change.
    ScratchDir dir;
    const std::string path = dir.File("dict.json");
    WriteFile(path, kOld);
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    const Error error = ReplaceFileAtomically(
        path,
        [&](const TextOutput& output) {
          c.change(path, &FileSystem::Default(), nullptr);
          return output(kNew);
        },
        FileSystem::Default());
    ASSERT_TRUE(error.ok()) << c.name << ": " << error.reason;
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // On the disk a file can be given away only by root. Run as root, the case with owner 2000
    // must end as 2000:3000; run by another user its change does nothing, and the file must still
    // belong to the user of the test. The other cases never change the owner.
    const bool givenAway = c.owner != 1000 && ::geteuid() == 0;
    EXPECT_EQ(st.st_mode & 07777, c.mode) << c.name << " on the disk";
    EXPECT_EQ(st.st_uid, givenAway ? c.owner : ::geteuid()) << c.name << " on the disk";
    EXPECT_EQ(st.st_gid, givenAway ? c.group : ::getegid()) << c.name << " on the disk";
    EXPECT_EQ(ReadFile(path), kNew) << c.name << " on the disk";
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"dict.json"}) << c.name;
  }
}

const std::string kAccessList = "system.posix_acl_access";

// The old file's attributes in memory, one of which the new file cannot be
// given, and whether the save goes on without it.
struct RefusedAttribute {
  const char* name;
  uid_t user;  // who saves
  const char* attribute;
  int error;
  bool saved;  // without that attribute
};

TEST(ReplaceFileAtomicallyTest, AnAttributeThatCannotBeKeptFailsTheSaveUnlessNoneCouldSetIt) {
  const std::map<std::string, std::string> old = {{kAccessList, "u::rw-,u:2000:rw-,g::r--,m::rw-,o::---"},
                                                  {"user.note", "a note"},
                                                  {"security.selinux", "a label"},
                                                  {"security.capability", "never copied"},
                                                  {"trusted.mark", "root's alone"}};
  // The save may go on without a label or a trusted attribute only when the refusal is one of
  // permission, EPERM or EACCES. The same label refused with ENOSPC fails it, and so does a
  // trusted one with EIO. Access lists and user attributes fail it with each error tried here.
  // File capabilities are not asked for at all, so their error never shows, and the first case
  // refuses an attribute the file does not have.
  const RefusedAttribute cases[] = {
      {"nothing refused", 1000, "user.none", EPERM, true},
      {"the access list", 1000, kAccessList.c_str(), EPERM, false},
      {"the access list, no room", 1000, kAccessList.c_str(), ENOSPC, false},
      {"a user attribute", 1000, "user.note", EPERM, false},
      {"a user attribute, no room", 1000, "user.note", ENOSPC, false},
      {"a label the policy refuses", 1000, "security.selinux", EACCES, true},
      {"a label without the privilege", 1000, "security.selinux", EPERM, true},
      {"a label, no room", 1000, "security.selinux", ENOSPC, false},
      {"a trusted one, as root", 0, "trusted.mark", EPERM, true},
      {"a trusted one, as root, I/O error", 0, "trusted.mark", EIO, false},
      {"file capabilities, never set", 0, "security.capability", EIO, true},
  };
  for (const RefusedAttribute& c : cases) {
    for (const bool unnamed : {false, true}) {
      const std::string label = std::string(c.name) + (unnamed ? ", unnamed" : ", named");
      MemoryFileSystem fs(c.user);
      fs.set_unnamed_files(unnamed);
      fs.MakeFolder("/data", 0777);
      fs.PutFile("/data/dict.json", kOld, 0660, 1000, 1000);
      for (const auto& [name, value] : old) fs.SetAttribute("/data/dict.json", name, value);
      fs.RefuseAttribute(c.attribute, c.error);
      const Error error = ReplaceFileAtomically("/data/dict.json", Text(kNew), fs);
      EXPECT_EQ(fs.Entries("/data"), std::vector<std::string>{"dict.json"}) << label;
      if (!c.saved) {
        EXPECT_EQ(error.kind, ErrorKind::kCannotSave) << label;
        // The access list is named in words in the reason, other attributes by their own name. The
        // comparison is one of text, as one side is a std::string.
        EXPECT_NE(error.reason.find(c.attribute == kAccessList ? "access control list" : c.attribute),
                  std::string::npos)
            << label << ": " << error.reason;
        EXPECT_EQ(fs.Content("/data/dict.json"), kOld) << label;
        EXPECT_EQ(fs.Attributes("/data/dict.json"), old) << label;
        continue;
      }
      ASSERT_TRUE(error.ok()) << label << ": " << error.reason;
      EXPECT_EQ(fs.Content("/data/dict.json"), kNew) << label;
      // Works out what must be left from the old set by taking away the refused attribute, the
      // capabilities, and for anyone but root the trusted mark, which only a privileged process
      // can see. For user 1000 with the label refused, the access list and user.note remain.
      std::map<std::string, std::string> kept = old;
      kept.erase(c.attribute);
      kept.erase("security.capability");  // the first write would clear it
      if (c.user != 0) kept.erase("trusted.mark");
      EXPECT_EQ(fs.Attributes("/data/dict.json"), kept) << label;
    }
  }
}

// Sets the access control list of `path` from its short text form.
bool SetAccessList(const std::string& path, const char* text) {
  acl_t acl = ::acl_from_text(text);
  if (acl == nullptr) return false;
  // The result is kept in a variable so that the list is freed on success and on failure alike.
  // False means either that the text did not parse or that the file system took no list, which the
  // callers treat as one.
  const bool set = ::acl_set_file(path.c_str(), ACL_TYPE_ACCESS, acl) == 0;
  ::acl_free(acl);
  return set;
}

// The access control list of `path` as getfacl shows it, and its mode.
std::string AccessList(const std::string& path) {
  // A file without a list of its own still gives one here, made from its mode, so files with and
  // without lists can be compared. The mode is added in decimal, 0640 as "mode 416"; that does no
  // harm, because the text is meant to be compared with that of another file.
  acl_t acl = ::acl_get_file(path.c_str(), ACL_TYPE_ACCESS);
  if (acl == nullptr) return "none";
  char* text = ::acl_to_text(acl, nullptr);
  std::string shown = text != nullptr ? text : "unreadable";
  ::acl_free(text);
  ::acl_free(acl);
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) shown += "mode " + std::to_string(st.st_mode & 07777);
  return shown;
}

TEST(ReplaceFileAtomicallyTest, TakesTheAccessListTheOldFileHasJustBeforeTheRename) {
  const std::string none;  // no list: the mode says it all
  const std::string narrow = "u::rw-,u:2000:r--,g::r--,m::r--,o::---";
  const std::string wide = "u::rw-,u:2000:rw-,g::r--,m::rw-,o::---";
  // setfacl -m, setfacl -b and a first setfacl while the save runs.
  const std::pair<std::string, std::string> changes[] = {{narrow, wide}, {narrow, none}, {none, wide}};
  for (const auto& [before, after] : changes) {
    const std::string label = "'" + before + "' to '" + after + "'";
    MemoryFileSystem fs;
    fs.MakeFolder("/data", 0777);
    fs.PutFile("/data/dict.json", kOld, 0640, 1000, 1000);
    if (!before.empty()) fs.SetAttribute("/data/dict.json", kAccessList, before);
    fs.SetAttribute("/data/dict.json", "user.note", "a note");
    // The name `after` is copied in explicitly because a structured binding cannot be captured by
    // a default capture before C++20. The producer changes the list first and gives the text
    // after, so the save sees the new list only if it looks again once the text is written.
    const Error error = ReplaceFileAtomically(
        "/data/dict.json",
        [&, after = after](const TextOutput& output) {
          if (after.empty()) {
            fs.RemoveAttribute("/data/dict.json", kAccessList);
          } else {
            fs.SetAttribute("/data/dict.json", kAccessList, after);
          }
          return output(kNew);
        },
        fs);
    ASSERT_TRUE(error.ok()) << label << ": " << error.reason;
    // The note, which nobody touches, must survive next to the changed list. Where the list was
    // removed, the expected set holds the note alone: a list copied at the start and not taken
    // back would show here as an extra entry.
    std::map<std::string, std::string> expected = {{"user.note", "a note"}};
    if (!after.empty()) expected[kAccessList] = after;
    EXPECT_EQ(fs.Attributes("/data/dict.json"), expected) << label;
  }
  // And on the disk, through libacl, where the file system keeps lists.
  const std::pair<const char*, const char*> onDisk[] = {
      {"u::rw-,u:nobody:r--,g::r--,m::r--,o::---", "u::rw-,u:nobody:rw-,g::r--,m::rw-,o::---"},
      {"u::rw-,u:nobody:r--,g::r--,m::r--,o::---", "u::rw-,g::r--,o::---"},
      {"u::rw-,g::r--,o::---", "u::rw-,u:nobody:rw-,g::r--,m::rw-,o::---"}};
  for (const auto& [before, after] : onDisk) {
    ScratchDir dir;
    const std::string path = dir.File("dict.json");
    WriteFile(path, kOld);
    // A file system without access lists shows itself at the first pair, and the skip leaves the
    // whole test. The in-memory half above has been checked by then, so only the disk half is
    // lost.
    if (!SetAccessList(path, before))
      GTEST_SKIP() << "the temporary folder's file system keeps no access lists";
    const Error error = ReplaceFileAtomically(
        path,
        [&, after = after](const TextOutput& output) {
          EXPECT_TRUE(SetAccessList(path, after));
          return output(kNew);
        },
        FileSystem::Default());
    ASSERT_TRUE(error.ok()) << error.reason;
    // A second file is given the wanted list directly and serves as the measure. Reading both
    // through AccessList avoids comparing with the short text form, which libacl writes out
    // differently.
    WriteFile(dir.File("expected"), "");
    ASSERT_TRUE(SetAccessList(dir.File("expected"), after));
    EXPECT_EQ(AccessList(path), AccessList(dir.File("expected"))) << before << " to " << after;
    EXPECT_EQ(ReadFile(path), kNew);
  }
}

// A save holds a file its user may write but not read open with O_PATH, a
// descriptor that takes no calls of its own: its access list is still
// copied, through its path under /proc, and its other attributes, which
// could not be read, are left.
TEST(PosixFileSystemTest, CopiesTheAccessListOfAFileOpenWithOPath) {
  ScratchDir dir;
  const std::string from = dir.File("write-only"), to = dir.File("new");
  WriteFile(from, kOld);
  WriteFile(to, "");
  // The owner entry grants writing without reading, the situation in which a save cannot open the
  // old file for reading. The entry for user 2000 makes this a real list, one that the mode bits
  // alone could not express, so the last check can find it in the copy.
  const std::string list = "u::-w-,u:2000:r--,g::---,m::r--,o::---";
  ASSERT_TRUE(SetAccessList(from, list.c_str()))
      << "the temporary folder's file system keeps no access lists";
  const int old = ::open(from.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  const int made = ::open(to.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(old, 0);
  ASSERT_GE(made, 0);
  FileSystem& fs = FileSystem::Default();
  EXPECT_EQ(fs.CopyAccessList(old, made), 0) << std::strerror(errno);
  std::vector<AttributeRefusal> refused;
  // The filter accepts each name, so nothing is held back by it. Still the call must succeed with
  // an empty `refused`: attributes that cannot be read through such a descriptor are passed over,
  // not reported as lost.
  EXPECT_EQ(fs.CopyAttributes(
                old, made, [](const std::string&) { return true; }, refused),
            0);
  EXPECT_TRUE(refused.empty());
  ::close(old);
  ::close(made);
  EXPECT_EQ(AccessList(to), AccessList(from));
  EXPECT_NE(AccessList(to).find("user:2000:r--"), std::string::npos) << AccessList(to);
}

// What stands at the output path, and what a save makes of it.
struct OutputCase {
  const char* name;
  uid_t user;                                     // who saves
  std::function<void(MemoryFileSystem&)> before;  // what stands there
  bool saved;                                     // whether the save succeeds
  const char* file;                               // where the new text must be (when saved)
  mode_t mode;                                    // its permission bits (regular files)
  uid_t owner;
  gid_t group;
};

TEST(ReplaceFileAtomicallyTest, TreatsWhatStandsAtThePathAsACarefulToolWould) {
  // The owner follows what the saving user may do: root keeps 1000:1000, while user 1000 saving
  // over a file of 2000:1000 ends up owning it and keeps the group. A relative link counts from
  // the folder it stands in, so "real/new.json" in /data means /data/real/new.json. Refused cases
  // leave the last four fields empty or 0, as they are not read.
  const OutputCase cases[] = {
      {"new file gets the umask's mode", 1000, [](MemoryFileSystem&) {}, true, "/data/out.json", 0644, 1000,
       1000},
      {"a private file stays private", 1000,
       [](MemoryFileSystem& fs) { fs.PutFile("/data/out.json", kOld, 0600); }, true, "/data/out.json", 0600,
       1000, 1000},
      {"root keeps another user's owner and group", 0,
       [](MemoryFileSystem& fs) { fs.PutFile("/data/out.json", kOld, 0640, 1000, 1000); }, true,
       "/data/out.json", 0640, 1000, 1000},
      {"a user keeps the group where it may", 1000,
       [](MemoryFileSystem& fs) { fs.PutFile("/data/out.json", kOld, 0666, 2000, 1000); }, true,
       "/data/out.json", 0666, 1000, 1000},
      {"a read-only file is refused", 1000,
       [](MemoryFileSystem& fs) { fs.PutFile("/data/out.json", kOld, 0444); }, false, "", 0, 0, 0},
      {"root replaces a read-only file", 0,
       [](MemoryFileSystem& fs) { fs.PutFile("/data/out.json", kOld, 0444, 1000, 1000); }, true,
       "/data/out.json", 0444, 1000, 1000},
      {"a dangling link gets the file it names", 1000,
       [](MemoryFileSystem& fs) { fs.PutLink("/data/out.json", "real/new.json"); }, true,
       "/data/real/new.json", 0644, 1000, 1000},
      {"a chain of links ending nowhere", 1000,
       [](MemoryFileSystem& fs) {
         fs.PutLink("/data/out.json", "/data/second");
         fs.PutLink("/data/second", "../data/real/third.json");
       },
       true, "/data/real/third.json", 0644, 1000, 1000},
      {"a link to a file replaces the file", 1000,
       [](MemoryFileSystem& fs) {
         fs.PutFile("/data/real/target.json", kOld, 0640);
         fs.PutLink("/data/out.json", "real/target.json");
       },
       true, "/data/real/target.json", 0640, 1000, 1000},
      {"a looping link is refused", 1000,
       [](MemoryFileSystem& fs) { fs.PutLink("/data/out.json", "out.json"); }, false, "", 0, 0, 0},
      {"a folder is refused", 1000, [](MemoryFileSystem& fs) { fs.MakeFolder("/data/out.json"); }, false, "",
       0, 0, 0},
      {"a missing folder is refused", 1000,
       [](MemoryFileSystem& fs) { fs.PutLink("/data/out.json", "none/x"); }, false, "", 0, 0, 0},
  };
  for (const bool unnamed : {false, true}) {
    for (const OutputCase& c : cases) {
      SCOPED_TRACE(unnamed ? "unnamed new file" : "named new file");
      MemoryFileSystem fs(c.user);
      fs.set_unnamed_files(unnamed);
      fs.MakeFolder("/data", 0777);
      fs.MakeFolder("/data/real", 0777);
      c.before(fs);
      const std::vector<std::string> entriesBefore = fs.Entries("/data");
      const std::string contentBefore = fs.Content("/data/out.json");
      // While the text is written, the new file must already be as private
      // as it will end.
      mode_t modeWhileWriting = 07777;
      const TextProducer produce = [&](const auto& sink) {
        for (const std::string folder : {"/data", "/data/real"}) {
          for (const std::string& name : fs.Entries(folder)) {
            struct stat st;
            // rfind with position 0 can match only at the start, which makes it a test for the
            // prefix of the temporary names. Both folders are searched, since a link may lead the
            // save into /data/real.
            if (name.rfind(".korva-", 0) == 0 && fs.Stat(folder + "/" + name, st) == 0) {
              modeWhileWriting = st.st_mode & 07777;
            }
          }
        }
        return sink(kNew);
      };
      const Error error = ReplaceFileAtomically("/data/out.json", produce, fs);
      ASSERT_EQ(error.ok(), c.saved) << c.name << ": " << error.reason;
      if (!c.saved) {
        EXPECT_EQ(error.kind, ErrorKind::kCannotSave) << c.name;
        // A refused save must leave the folder as `before` made it. The comparison is with what
        // stood there earlier, because the cases start with a file, a link, or a folder at the
        // path.
        EXPECT_EQ(fs.Entries("/data"), entriesBefore) << c.name;
        EXPECT_EQ(fs.Content("/data/out.json"), contentBefore) << c.name;
        continue;
      }
      EXPECT_EQ(fs.Content(c.file), kNew) << c.name;
      struct stat st;
      ASSERT_EQ(fs.Stat(c.file, st), 0) << c.name;
      EXPECT_EQ(st.st_mode & 07777, c.mode) << c.name;
      // A named new file can be watched; an unnamed one is held to its
      // order of steps by StepsComeInTheirSafeOrder.
      if (!unnamed) {
        EXPECT_EQ(modeWhileWriting, c.mode) << c.name;
      }
      EXPECT_EQ(st.st_uid, c.owner) << c.name;
      EXPECT_EQ(st.st_gid, c.group) << c.name;
      for (const std::string folder : {"/data", "/data/real"}) {
        for (const std::string& name : fs.Entries(folder)) EXPECT_NE(name.rfind(".korva-", 0), 0u) << c.name;
      }
      // A link stays a link.
      ASSERT_EQ(fs.Lstat("/data/out.json", st), 0) << c.name;
      // Where the text belongs to another path, the output path was a link to begin with. It must
      // still be one: a rename onto the link itself would have put a plain file in its place.
      if (std::string(c.file) != "/data/out.json") {
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << c.name;
      }
    }
  }
}

TEST(ReplaceFileAtomicallyTest, WritesIntoStreamsInsteadOfReplacingThem) {
  for (const mode_t type : {S_IFIFO, S_IFCHR}) {
    MemoryFileSystem fs;
    fs.PutStream("/out", type);
    fs.PutLink("/link", "/out");
    // Both saves end in the same stream, the second one through the link, so the content is the
    // text twice over. Had either been a replacement, the type of /out or of /link would have
    // changed, or the first text would be gone.
    ASSERT_TRUE(ReplaceFileAtomically("/out", Text(kNew), fs).ok());
    ASSERT_TRUE(ReplaceFileAtomically("/link", Text(kNew), fs).ok());
    struct stat st;
    ASSERT_EQ(fs.Lstat("/out", st), 0);
    EXPECT_EQ(st.st_mode & S_IFMT, type);
    ASSERT_EQ(fs.Lstat("/link", st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(fs.Content("/out"), kNew + kNew);
    EXPECT_EQ(fs.Entries("/"), (std::vector<std::string>{"link", "out"}));
  }
}

TEST(ReplaceFileAtomicallyTest, EveryNameTheSystemTakesCanBeSaved) {
  ScratchDir dir;
  // 255 bytes is the longest name that common Linux file systems take. A temporary name made by
  // adding something to the target's own would be too long and be refused, so this length shows
  // that the two are independent. The first save makes the file and the second replaces it.
  const std::string path = dir.File(std::string(255, 'n'));
  ASSERT_TRUE(ReplaceFileAtomically(path, Text(kNew), FileSystem::Default()).ok());
  EXPECT_EQ(ReadFile(path), kNew);
  ASSERT_TRUE(ReplaceFileAtomically(path, Text(kOld), FileSystem::Default()).ok());
  EXPECT_EQ(ReadFile(path), kOld);
  EXPECT_EQ(dir.Entries().size(), 1u);
}

TEST(ReplaceFileAtomicallyTest, SavesThroughASymbolicLinkOnDisk) {
  ScratchDir dir;
  WriteFile(dir.File("real.json"), "old");
  ASSERT_EQ(::symlink("real.json", dir.File("link.json").c_str()), 0);
  ASSERT_EQ(::symlink("made.json", dir.File("dangling.json").c_str()), 0);
  ASSERT_TRUE(ReplaceFileAtomically(dir.File("link.json"), Text(kNew), FileSystem::Default()).ok());
  ASSERT_TRUE(ReplaceFileAtomically(dir.File("dangling.json"), Text(kNew), FileSystem::Default()).ok());
  struct stat st;
  ASSERT_EQ(::lstat(dir.File("link.json").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(::lstat(dir.File("dangling.json").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(ReadFile(dir.File("real.json")), kNew);
  EXPECT_EQ(ReadFile(dir.File("made.json")), kNew);
  EXPECT_EQ(dir.Entries(),
            (std::vector<std::string>{"dangling.json", "link.json", "made.json", "real.json"}));
}

TEST(NamesStandardOutputTest, EverySpellingAndLinkOfDescriptorOneAndNothingElse) {
  ScratchDir dir;
  // Makes the link and returns its path, so that the table below can create its links while it is
  // being filled. They all exist before the loop looks at the first case.
  const auto link = [&dir](const char* name, const std::string& target) {
    EXPECT_EQ(::symlink(target.c_str(), dir.File(name).c_str()), 0) << name;
    return dir.File(name);
  };
  WriteFile(dir.File("1"), "a file named 1");
  ASSERT_EQ(::mkdir(dir.File("fd").c_str(), 0755), 0);
  WriteFile(dir.File("fd/1"), "a file named fd/1");
  // The cases that must be false lie close to the true ones: regular files called 1 and fd/1,
  // descriptor 10, the spelling 01, and the descriptor folder itself. A check of the last part of
  // the name, or of a prefix, would take some of them for standard output. The loop of links must
  // end in false and not run on.
  const struct {
    std::string path;
    bool names;
  } cases[] = {
      {"/dev/stdout", true},
      {"/dev/fd/1", true},
      {"/proc/self/fd/1", true},
      {"/proc/" + std::to_string(::getpid()) + "/fd/1", true},
      {"/proc/thread-self/fd/1", true},
      {link("out", "/dev/stdout"), true},
      {link("chain", "out"), true},
      {link("fd-link", "/proc/self/fd"), false},
      {dir.File("fd-link/1"), true},
      {"/dev/stderr", false},
      {"/dev/fd/2", false},
      {"/proc/self/fd/10", false},
      {"/proc/self/fd/01", false},
      {"/proc/self/fd", false},
      {dir.File("1"), false},
      {dir.File("fd/1"), false},
      {link("elsewhere", dir.File("1")), false},
      {dir.File("missing"), false},
      {link("loop", "loop"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NamesStandardOutput(FileSystem::Default(), c.path), c.names) << c.path;
  }
  // A file system that shows no descriptors has no path to standard output.
  MemoryFileSystem memory;
  memory.MakeFolder("/dev");
  memory.PutLink("/dev/stdout", "/proc/self/fd/1");
  EXPECT_FALSE(NamesStandardOutput(memory, "/dev/stdout"));
}

TEST(StreamEditDictionaryTest, MakesNothingAtTheOutputBeforeTheInputStartsLikeADictionary) {
  using Call = RecordingFileSystem::Call;
  const std::string dictionary =
      SerializeDictionary(testing::DictWithItems({testing::Item("AGE", 2, {testing::VSet("AGE_VS1", {})})}));
  // Leading blanks and a byte order mark are passed over, so the first two inputs count as
  // dictionaries. The others are empty, only blank, an array, or zero bytes, and must be turned
  // down before anything is opened on the output side.
  const struct {
    std::string input;
    bool saved;
  } cases[] = {
      {dictionary, true}, {"\xEF\xBB\xBF \n" + dictionary, true}, {"", false}, {"  \r\n\t", false},
      {"[1]", false},     {std::string(3, '\0'), false},
  };
  for (const bool unnamed : {false, true}) {
    for (const auto& c : cases) {
      MemoryFileSystem memory;
      memory.set_unnamed_files(unnamed);
      memory.MakeFolder("/out", 0777);
      memory.PutFile("/in.json", c.input);
      RecordingFileSystem fs(memory);
      const StreamedEdit edit = StreamEditDictionary(
          "/in.json", "/out/out.json", [](const CDictItem&, CDictVSet&, std::string&) { return false; }, fs);
      const auto& calls = fs.calls();
      const int open = FindCall(calls, [](const Call& c) { return c.op == "Open" && c.name == "/in.json"; });
      ASSERT_GE(open, 0);
      const int firstRead =
          FindCall(calls, [&](const Call& call) { return call.op == "Read" && call.fd == calls[open].fd; });
      // Opening the output folder already counts as touching the output, hence the search for an
      // Open with O_DIRECTORY besides the two ways of creating a file.
      const int output = FindCall(calls, [](const Call& c) {
        return c.op == "OpenAt" || c.op == "OpenUnnamed" || (c.op == "Open" && (c.flags & O_DIRECTORY));
      });
      EXPECT_EQ(edit.load.ok(), c.saved) << ::testing::PrintToString(c.input);
      // The save reports no error even when the input was refused: it was never begun, and the
      // trouble is told by `load` alone.
      EXPECT_TRUE(edit.save.ok()) << edit.save.reason;
      if (c.saved) {
        // The output may be opened only after the first bytes have come in. The check that
        // firstRead is 0 or more belongs to it: with -1 for "no read found", the comparison alone
        // would hold for nearly any list.
        EXPECT_GT(output, firstRead) << ::testing::PrintToString(c.input);
        EXPECT_GE(firstRead, 0);
        EXPECT_EQ(memory.Content("/out/out.json"), dictionary);
      } else {
        EXPECT_EQ(output, -1) << ::testing::PrintToString(c.input);
      }
      EXPECT_EQ(memory.Entries("/out"),
                c.saved ? std::vector<std::string>{"out.json"} : std::vector<std::string>{});
    }
  }
}

// The real file system, as one that makes no unnamed files (as some do
// not): the new file is named from its creation.
class NoUnnamedFiles : public RecordingFileSystem {
 public:
  NoUnnamedFiles() : RecordingFileSystem(FileSystem::Default()) {}
  int OpenUnnamed(int, mode_t) override {
    errno = EOPNOTSUPP;
    return -1;
  }
  // SpillBuffer::MakeFile goes over to named files only on EOPNOTSUPP, so this very error is
  // needed: with another one it would give up the folder and try the next. The refusals are not
  // recorded, which leaves the named creation as the first trace of the file.
  int OpenScratch(int) override {
    errno = EOPNOTSUPP;
    return -1;
  }
};

// A file new to its folder, on the disk, unnamed while it is written or
// named from its creation: it gets what open(O_CREAT, 0666) gives a file
// there, the umask where the folder has no default access list, else that
// list, the umask left out.
TEST(ReplaceFileAtomicallyTest, ANewFileOnTheDiskGetsWhatOpenGivesOneInItsFolder) {
  const char* const defaults[] = {nullptr, "u::rwx,u:2000:rw-,g::r-x,m::rwx,o::---", "u::rw-,g::rw-,o::rw-"};
  for (const char* list : defaults) {
    for (const bool unnamed : {true, false}) {
      const std::string label =
          std::string(list != nullptr ? list : "no default list") + (unnamed ? ", unnamed" : ", named");
      ScratchDir dir;
      if (list != nullptr) {
        acl_t acl = ::acl_from_text(list);
        ASSERT_NE(acl, nullptr) << label;
        const int set = ::acl_set_file(dir.path().c_str(), ACL_TYPE_DEFAULT, acl);
        ::acl_free(acl);
        ASSERT_EQ(set, 0) << "the temporary folder's file system takes no default access list";
      }
      NoUnnamedFiles named;
      // Both files are made under the same mask, one by open itself to serve as the measure and
      // one by the save. Without a default list the result is 0666 & ~027 = 0640; with one the
      // mask has no part in it. The mask is put back before any check can leave the function.
      const mode_t mask = ::umask(027);
      const int made = ::open(dir.File("by-open").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      const Error error =
          ReplaceFileAtomically(dir.File("saved"), Text(kNew), unnamed ? FileSystem::Default() : named);
      ::umask(mask);
      ASSERT_GE(made, 0) << label;
      ::close(made);
      ASSERT_TRUE(error.ok()) << label << ": " << error.reason;
      EXPECT_EQ(AccessList(dir.File("saved")), AccessList(dir.File("by-open"))) << label;
      EXPECT_EQ(ReadFile(dir.File("saved")), kNew) << label;
      EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"by-open", "saved"})) << label;
    }
  }
}

TEST(ReplaceFileAtomicallyDeathTest, AnEndingSignalRemovesTheNamedNewFileAndEndsTheProcess) {
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    for (const bool named : {true, false}) {
      ScratchDir dir;
      const std::string path = dir.File("dict.json");
      WriteFile(path, kOld);
      // The block runs in a child process, and its files are examined by the parent afterwards.
      // The signal is raised between two pieces of text, when the new file is half written.
      // Reaching _Exit(0) would mean that the signal was swallowed, and KilledBySignal rejects
      // that as it does any ordinary exit.
      EXPECT_EXIT(
          {
            NoUnnamedFiles noUnnamed;
            FileSystem& fs = named ? static_cast<FileSystem&>(noUnnamed) : FileSystem::Default();
            ReplaceFileAtomically(
                path,
                [&](const auto& sink) { return sink("part of it") && ::raise(signal) == 0 && sink(kNew); },
                fs);
            std::_Exit(0);
          },
          ::testing::KilledBySignal(signal), "")
          << "signal " << signal << ", named " << named;
      EXPECT_EQ(ReadFile(path), kOld) << "signal " << signal << ", named " << named;
      EXPECT_EQ(dir.Entries(), std::vector<std::string>{"dict.json"})
          << "signal " << signal << ", named " << named;
    }
  }
}

// The real file system, where an ending signal is sent to the process just
// as the new file is renamed (or fails to be), and which tells whether the
// folder was synced after that.
class SignalAtRename : public RecordingFileSystem {
 public:
  SignalAtRename(bool named, int signal, bool renameFails)
      : RecordingFileSystem(FileSystem::Default()),
        named_(named),
        signal_(signal),
        renameFails_(renameFails) {}
  // Refusing the unnamed file brings the save to its named route, so that one class covers both
  // kinds. The error must be EOPNOTSUPP, which says that the system has no such files, not that
  // something broke.
  int OpenUnnamed(int folder, mode_t mode) override {
    if (!named_) return RecordingFileSystem::OpenUnnamed(folder, mode);
    errno = EOPNOTSUPP;
    return -1;
  }
  int RenameAt(int folder, const std::string& from, const std::string& to) override {
    // The failing variant sets errno and yields -1 through the comma operator, without calling the
    // base class. The old file is thus left in place and no "RenameAt" enters the list, a fact
    // FolderSyncedAfterRename relies on.
    const int result = renameFails_ ? (errno = EIO, -1) : RecordingFileSystem::RenameAt(folder, from, to);
    // kill may change errno, and the save reads it to explain a failed rename. It is therefore
    // kept across the call and restored before the result is returned.
    const int saved = errno;
    // To the process, not the thread: any thread that does not hold the
    // signal back may take it.
    ::kill(::getpid(), signal_);
    errno = saved;
    return result;
  }
  bool FolderSyncedAfterRename() const {
    const auto& all = calls();
    // A rename made to fail is not in the list, so the index is -1 and the answer is false before
    // the list is indexed with it. Otherwise the sync must be on the descriptor of the folder
    // renamed in, and later than the rename.
    const int rename = FindCall(all, [](const Call& c) { return c.op == "RenameAt"; });
    return rename >= 0 &&
           FindCall(
               all, [&](const Call& c) { return c.op == "Fsync" && c.fd == all[rename].folder; }, rename) >
               rename;
  }

 private:
  bool named_;
  int signal_;
  bool renameFails_;
};

TEST(ReplaceFileAtomicallyDeathTest, ASignalAtTheRenameEndsTheRunOnlyOnceTheSaveIsDoneAndReported) {
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    for (const bool named : {false, true}) {
      for (const bool renameFails : {false, true}) {
        const std::string label = "signal " + std::to_string(signal) + (named ? ", named" : ", unnamed") +
                                  (renameFails ? ", the rename fails" : "");
        ScratchDir dir;
        const std::string path = dir.File("dict.json"), input = dir.File("input");
        WriteFile(path, kOld);
        WriteFile(input, kNew);
        // The line on standard error is printed after the save has returned, so matching it proves
        // that the signal neither cut the save short nor kept its outcome from being told. Being
        // killed by the signal, not leaving with status 0, proves that it was held and not
        // dropped.
        EXPECT_EXIT(
            {
              // An input read ahead on a thread of its own, as a stream
              // reads a regular file: the signal must not reach that thread.
              const int fd = ::open(input.c_str(), O_RDONLY);
              RewindableInput reading(FileSystem::Default(), fd);
              char byte;
              reading.Read(&byte, 1);
              SignalAtRename fs(named, signal, renameFails);
              const Error error = ReplaceFileAtomically(path, Text(kNew), fs);
              std::fprintf(stderr, "reported: %s; folder synced: %s\n", error.ok() ? "saved" : "failed",
                           fs.FolderSyncedAfterRename() ? "yes" : "no");
              std::exit(0);  // the held signal ends the run here
            },
            ::testing::KilledBySignal(signal),
            renameFails ? "reported: failed; folder synced: no" : "reported: saved; folder synced: yes")
            << label;
        // What is on the disk must agree with what the child reported: a save told as done has the
        // new text in place, and one told as failed has left the old one.
        EXPECT_EQ(ReadFile(path), renameFails ? kOld : kNew) << label;
        EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"dict.json", "input"})) << label;
      }
    }
  }
}

TEST(ReplaceFileAtomicallyDeathTest, ASignalHeldAfterASaveEndsTheRunAtTheNextSave) {
  ScratchDir dir;
  const std::string first = dir.File("first.json"), second = dir.File("second.json");
  WriteFile(first, kOld);
  WriteFile(second, kOld);
  // Differs from the test before in that the process does not exit after the first save but starts
  // another. The signal still held must take effect there, before second.json is touched; _Exit(0)
  // at the end is reached only if it did not.
  EXPECT_EXIT(
      {
        SignalAtRename fs(false, SIGTERM, false);
        const bool saved = ReplaceFileAtomically(first, Text(kNew), fs).ok();
        std::fprintf(stderr, "first: %s\n", saved ? "saved" : "failed");
        ReplaceFileAtomically(second, Text(kNew), FileSystem::Default());
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGTERM), "first: saved");
  EXPECT_EQ(ReadFile(first), kNew);
  EXPECT_EQ(ReadFile(second), kOld);
  EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"first.json", "second.json"}));
}

TEST(ReplaceFileAtomicallyTest, ANamedNewFileLeavesTheSignalActionsAsTheyWere) {
  ScratchDir dir;
  struct sigaction ignore {
  }, before{}, after{};
  ignore.sa_handler = SIG_IGN;
  // Makes SIGHUP ignored for the process and keeps the earlier action in `before`. The named route
  // is forced by NoUnnamedFiles, as it is the one that arms the removal on a signal and so has a
  // reason to touch the signal actions.
  ASSERT_EQ(::sigaction(SIGHUP, &ignore, &before), 0);  // as under nohup
  NoUnnamedFiles fs;
  bool hangUpIgnored = false;
  const Error error = ReplaceFileAtomically(
      dir.File("dict.json"),
      [&](const auto& sink) {
        struct sigaction during {};
        // Asks for the action from inside the producer, while the named file exists. An ignored
        // signal has to stay ignored just then: a handler put in its place would let a hang-up end
        // a run that was started to survive it.
        hangUpIgnored = ::sigaction(SIGHUP, nullptr, &during) == 0 && during.sa_handler == SIG_IGN;
        return sink(kNew);
      },
      fs);
  ::sigaction(SIGHUP, &before, nullptr);
  ASSERT_TRUE(error.ok()) << error.reason;
  EXPECT_TRUE(hangUpIgnored);
  // Once the save is over and SIGHUP has been put back, the three signals must have their default
  // action again, so a handler left installed by the save shows here.
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    ASSERT_EQ(::sigaction(signal, nullptr, &after), 0);
    EXPECT_EQ(after.sa_handler, SIG_DFL) << signal;
  }
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"dict.json"});
}

// ---- SpillBuffer ----------------------------------------------------------

// Pieces of every size about a bound of 16 bytes: short ones that wait in
// memory, one that fills it, ones that pass it, one far longer.
const std::vector<std::string> kSpillPieces = {
    "a", "0123456789abcde", "0123456789abcdef", "", "0123456789abcdefg", "xy", std::string(100, 'L'), "tail"};

std::string Joined(const std::vector<std::string>& pieces) {
  std::string all;
  for (const std::string& piece : pieces) all += piece;
  return all;
}

// Appends the pieces and reads them back; the pieces read back are at most
// the bound.
bool AppendAndReadBack(SpillBuffer& buffer, const std::vector<std::string>& pieces, std::string& back) {
  // Takes the pieces through each branch of Append. With a bound of 16, "a" and the 15 bytes after
  // it fill the memory exactly; the next 16 push them out and follow straight into the file. The
  // piece of 17 goes there at once, "xy" waits until the 100 bytes drive it out, and "tail" stays
  // in memory: 151 bytes in the file and 4 in memory, 155 in all.
  for (const std::string& piece : pieces) {
    if (!buffer.Append(piece)) return false;
  }
  back.clear();
  // The 151 bytes in the file come back as nine chunks of 16 and one of 7, then the 4 from memory
  // as a last piece. None can pass 16, because the chunk is no larger than the bound and the
  // memory never grows beyond it.
  return buffer.ReadBack([&back](std::string_view piece) {
    EXPECT_LE(piece.size(), 16u);
    back.append(piece);
    return true;
  });
}

TEST(SpillBufferTest, GivesBackWhatItTookInOrderAndLeavesNoFile) {
  const std::string all = Joined(kSpillPieces);
  for (const bool unnamed : {false, true}) {
    MemoryFileSystem memory;
    memory.set_unnamed_files(unnamed);
    memory.MakeFolder("/tmp", 01777);
    std::string back;
    {
      SpillBuffer buffer(memory, 16);
      ASSERT_TRUE(AppendAndReadBack(buffer, kSpillPieces, back)) << buffer.error();
      EXPECT_TRUE(buffer.spilled());
      EXPECT_EQ(buffer.size(), all.size());
      EXPECT_EQ(memory.Entries("/tmp"), std::vector<std::string>{}) << "the file has a name";
      // Read back twice, the same.
      std::string again;
      // Reading back changes nothing in the buffer: the file is read by offset from 0 each time,
      // and the memory is only looked at. A version that moved a file position would give an empty
      // or shortened second result.
      ASSERT_TRUE(buffer.ReadBack([&again](std::string_view piece) {
        again.append(piece);
        return true;
      }));
      EXPECT_EQ(again, all);
    }
    EXPECT_EQ(back, all);
    // Checked after the inner block, as it is the destructor of the buffer that closes the file.
    // An unnamed file lives on in its open descriptor alone, so none open means none left.
    EXPECT_EQ(memory.OpenUnnamedFiles(), 0u) << "the file was not closed";
  }
  // A short text never makes a file.
  MemoryFileSystem memory;
  SpillBuffer buffer(memory, 16);
  std::string back;
  // Ten and six bytes make exactly 16, and Append still keeps a text that is equal to the bound in
  // memory. One byte more would have made a file.
  ASSERT_TRUE(AppendAndReadBack(buffer, {"0123456789", "abcdef"}, back)) << buffer.error();
  EXPECT_FALSE(buffer.spilled());
  EXPECT_EQ(back, "0123456789abcdef");
}

TEST(SpillBufferTest, OnTheRealFileSystemTheFileNeverShowsInItsFolder) {
  ScratchDir dir;
  const std::string all = Joined(kSpillPieces);
  NoUnnamedFiles noUnnamed;
  for (FileSystem* fs : {&FileSystem::Default(), static_cast<FileSystem*>(&noUnnamed)}) {
    SpillBuffer buffer(*fs, 16, dir.path());
    std::string back;
    ASSERT_TRUE(AppendAndReadBack(buffer, kSpillPieces, back)) << buffer.error();
    EXPECT_TRUE(buffer.spilled());
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{});
    EXPECT_EQ(back, all);
  }
  // Where no unnamed file can be made: created private and unnamed at once,
  // the signals held back between.
  const auto& calls = noUnnamed.calls();
  const int create = FindCall(calls, [](const auto& c) { return c.op == "OpenAt" && (c.flags & O_CREAT); });
  ASSERT_GE(create, 0);
  EXPECT_EQ(calls[create].mode, 0600u);
  EXPECT_TRUE(calls[create].flags & O_EXCL);
  ASSERT_LT(create + 1, static_cast<int>(calls.size()));
  // The removal has to be the very next recorded call after the creation, with the same name. A
  // write in between would mean that the text lay in the folder under a name, where an abrupt end
  // would leave it.
  EXPECT_EQ(calls[create + 1].op, "UnlinkAt");
  EXPECT_EQ(calls[create + 1].name, calls[create].name);
}

TEST(SpillBufferTest, TakesTmpdirWhenItCanAndTmpOtherwise) {
  const char* saved = std::getenv("TMPDIR");
  // Copied at once, because the pointer from getenv may no longer be valid after setenv or
  // unsetenv. `saved` itself serves afterwards only to tell whether the variable was set.
  const std::string old = saved != nullptr ? saved : "";
  const struct {
    const char* tmpdir;  // null: unset
    const char* folder;  // where the file is made
  } cases[] = {
      {nullptr, "/tmp"}, {"", "/tmp"}, {"/scratch", "/scratch"}, {"/missing", "/tmp"}, {"/locked", "/tmp"},
  };
  for (const auto& c : cases) {
    if (c.tmpdir != nullptr) {
      ::setenv("TMPDIR", c.tmpdir, 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    MemoryFileSystem memory;
    // Named files are forced so that the creation shows as an OpenAt that carries its folder.
    // /missing cannot be opened, and /locked can be opened but takes no new file; in both cases
    // MakeFile goes on to its next candidate, /tmp.
    memory.set_unnamed_files(false);
    memory.MakeFolder("/tmp", 01777);
    memory.MakeFolder("/scratch", 0777);
    memory.MakeFolder("/locked", 0555);
    RecordingFileSystem fs(memory);
    SpillBuffer buffer(fs, 16);
    std::string back;
    ASSERT_TRUE(AppendAndReadBack(buffer, kSpillPieces, back)) << buffer.error();
    const auto& calls = fs.calls();
    const int create = FindCall(calls, [](const auto& call) { return call.op == "OpenAt" && call.fd >= 0; });
    ASSERT_GE(create, 0);
    // The creation knows its folder only as a descriptor. The Open that returned this descriptor
    // gives the path, which is what can be compared with the expected folder.
    const int folder = FindCall(calls, [&](const auto& call) {
      return call.op == "Open" && call.fd == calls[create].folder && (call.flags & O_DIRECTORY);
    });
    ASSERT_GE(folder, 0);
    EXPECT_EQ(calls[folder].name, c.folder) << (c.tmpdir ? c.tmpdir : "unset");
  }
  if (saved != nullptr) {
    ::setenv("TMPDIR", old.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

TEST(SpillBufferTest, EveryFailingCallFailsItWithAReasonNeverShort) {
  const std::string all = Joined(kSpillPieces);
  for (const bool unnamed : {false, true}) {
    MemoryFileSystem counting;
    counting.set_unnamed_files(unnamed);
    counting.MakeFolder("/tmp", 01777);
    FailingFileSystem count(counting, 0);
    std::string back;
    {
      // The buffer lives in a block of its own so that the close made by its destructor is among
      // the calls counted. Counted too early, that close would never have its turn to fail.
      SpillBuffer buffer(count, 16);
      ASSERT_TRUE(AppendAndReadBack(buffer, kSpillPieces, back));
    }
    ASSERT_GT(count.calls(), 5);
    for (int n = 1; n <= count.calls(); ++n) {
      MemoryFileSystem memory;
      memory.set_unnamed_files(unnamed);
      memory.MakeFolder("/tmp", 01777);
      FailingFileSystem fs(memory, n);
      {
        SpillBuffer buffer(fs, 16);
        if (AppendAndReadBack(buffer, kSpillPieces, back)) {
          // Only a failed close of the file may go by unseen.
          EXPECT_EQ(back, all) << n;
        } else {
          // A failure must leave a reason that names the folder, and it is final: Append looks at
          // the stored error first and turns down whatever comes after. Otherwise text could be
          // taken again after a gap, and the reader would get a text with a hole in it.
          EXPECT_NE(buffer.error(), "") << n;
          EXPECT_NE(buffer.error().find("/tmp"), std::string::npos) << buffer.error();
          EXPECT_FALSE(buffer.Append("more")) << n;
        }
      }
      EXPECT_EQ(memory.Entries("/tmp"), std::vector<std::string>{}) << n;
      EXPECT_EQ(memory.OpenUnnamedFiles(), 0u) << n;
    }
  }
}

TEST(SpillBufferTest, ReadAtGivesTheTextFromAnyPlace) {
  const std::string all = Joined(kSpillPieces);
  MemoryFileSystem memory;
  memory.MakeFolder("/tmp", 01777);
  SpillBuffer buffer(memory, 16);
  for (const std::string& piece : kSpillPieces) ASSERT_TRUE(buffer.Append(piece));
  ASSERT_TRUE(buffer.spilled());
  // Starts from each offset, the end included, and so crosses the border between file and memory
  // at many places. At 150 only the last of the 151 bytes in the file comes back, though 5 were
  // asked for; 151 gives the 4 bytes in memory; 155 gives 0, which ends the loop.
  for (uint64_t from = 0; from <= all.size(); ++from) {
    std::string got;
    for (uint64_t at = from;;) {
      char chunk[5];
      size_t n = 0;
      ASSERT_TRUE(buffer.ReadAt(at, chunk, sizeof chunk, n)) << at;
      if (n == 0) break;
      got.append(chunk, n);
      at += n;
    }
    EXPECT_EQ(got, all.substr(from)) << from;
  }
  char byte;
  size_t n = 1;
  // A place beyond the end is not an error: the call returns true with no bytes, as a read at the
  // end of a file does. `n` starts at 1 so that the test notices if the count were not set to 0.
  EXPECT_TRUE(buffer.ReadAt(all.size() + 10, &byte, 1, n));
  EXPECT_EQ(n, 0u);
}

TEST(MemoryFileSystemTest, SeekMovesTheOffsetOfARegularFileOnly) {
  MemoryFileSystem fs;
  fs.PutFile("/file", "0123456789");
  fs.PutStream("/fifo", S_IFIFO);
  const int fd = fs.Open("/file", O_RDONLY, 0);
  char byte = 0;
  EXPECT_EQ(fs.Seek(fd, 4, SEEK_SET), 4);
  EXPECT_EQ(fs.Read(fd, &byte, 1), 1);
  EXPECT_EQ(byte, '4');
  EXPECT_EQ(fs.Seek(fd, -3, SEEK_CUR), 2);
  EXPECT_EQ(fs.Read(fd, &byte, 1), 1);
  EXPECT_EQ(byte, '2');
  // The offset is followed through the ten bytes: 4 becomes 5 by the read, back 3 gives 2, and one
  // before the end gives 9, where the read takes it to 10. Eleven before the end would be -1,
  // which is refused, and the next line finds the offset still at 10.
  EXPECT_EQ(fs.Seek(fd, -1, SEEK_END), 9);
  EXPECT_EQ(fs.Read(fd, &byte, 1), 1);
  EXPECT_EQ(byte, '9');
  EXPECT_EQ(fs.Seek(fd, -11, SEEK_END), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(fs.Seek(fd, 0, SEEK_CUR), 10) << "a failed seek moved the offset";
  const int fifo = fs.Open("/fifo", O_RDONLY, 0);
  EXPECT_EQ(fs.Seek(fifo, 0, SEEK_SET), -1);
  EXPECT_EQ(errno, ESPIPE);
  EXPECT_EQ(fs.Seek(99, 0, SEEK_SET), -1);
  EXPECT_EQ(errno, EBADF);
}

// A text whose every byte says where it stands, so that a byte from the
// wrong place shows.
std::string PlacedText(size_t size) {
  std::string text(size, '\0');
  // Since 7 and 26 have no common factor, each run of 26 bytes uses every letter once, and i / 26
  // shifts the next run by one letter. Places 0, 1 and 2 hold a, h and o, place 26 holds b instead
  // of a. The pattern comes round again after 26 * 26 = 676 bytes.
  for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return text;
}

// Reads `input` to its end in pieces of `piece` bytes, going back `back`
// bytes each time `every` more bytes have been handed out, then reads it all
// again from its start. Returns "" when each read gave the text's bytes at
// its place; else what went wrong, with "failed" in it when a read or a seek
// said so, rather than handing out what it should not.
std::string ReadGoingBack(RewindableInput& input, const std::string& text, size_t piece, size_t every,
                          size_t back) {
  std::vector<char> chunk(piece);
  // `place` is where the next read should be, `reached` the farthest byte handed out, and `turn`
  // the value of `reached` that sets off the next move back. Bytes read a second time do not raise
  // `reached`, so the loop gets ahead by at least `every` bytes between two moves, even when
  // `back` is larger than `every`.
  uint64_t place = 0, reached = 0, turn = every;
  bool again = false;
  for (;;) {
    const ssize_t n = input.Read(chunk.data(), piece);
    const std::string at = " at " + std::to_string(place);
    if (n < 0) return "the read" + at + " failed: " + std::strerror(errno);
    // The comparison also catches bytes beyond the end of the text: the part of `text` compared is
    // then shorter than n, and the two are unequal. `place` never passes the size of the text, as
    // only bytes that matched move it forward.
    if (text.compare(place, static_cast<size_t>(n), chunk.data(), static_cast<size_t>(n)) != 0)
      return "wrong bytes" + at;
    // An end is accepted only where the text ends. The first one starts the second reading from 0,
    // which runs through without moves back, and the second one finishes with the empty result.
    if (n == 0) {
      if (place != text.size()) return "the text ended" + at;
      if (again) return "";
      again = true;
      if (!input.Seek(0)) return std::string("the seek to 0 failed: ") + std::strerror(errno);
      place = 0;
      continue;
    }
    place += static_cast<uint64_t>(n);
    reached = std::max(reached, place);
    // Take pieces of 3000, moves each 20000 and 25000 back, with full reads. At 21000 the first
    // move is due; 25000 back would be before the start, so it goes to 0, and the next turn is set
    // to 41000. That is passed at 42000, from where the move goes to 17000.
    if (!again && reached >= turn) {
      turn = reached + every;
      const uint64_t to = place > back ? place - back : 0;
      if (!input.Seek(to)) return "the seek from" + at + " failed: " + std::strerror(errno);
      place = to;
    }
  }
}

TEST(RewindableInputTest, GoesBackInARegularFileByItsOffset) {
  ScratchDir dir;
  const std::string text = PlacedText(300'000);
  WriteFile(dir.File("in.json"), text);
  for (const size_t ahead : {size_t{0}, size_t{5000}}) {
    RecordingFileSystem fs(FileSystem::Default());
    const int fd = fs.Open(dir.File("in.json"), O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    std::string first(ahead, '\0');
    // The bytes taken from the descriptor here are handed to the input as already read. It gives
    // them out from memory and goes on with the descriptor where they end, so the descriptor must
    // stand right after them and nobody else may read from it.
    ASSERT_EQ(fs.Read(fd, first.data(), ahead), static_cast<ssize_t>(ahead));
    {
      RewindableInput input(fs, fd, first, 0, 4096, dir.path());
      EXPECT_TRUE(input.seekable());
      EXPECT_EQ(ReadGoingBack(input, text, 3000, 20'000, 25'000), "") << ahead;
      EXPECT_FALSE(input.spilled()) << "a regular file is not copied";
    }
    ::close(fd);
  }
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"in.json"});
}

TEST(RewindableInputTest, ReadsARegularFileAheadOnAThreadAndGoesBackInIt) {
  ScratchDir dir;
  // With stretches of 512 KiB the text takes three. A move back of 700,000 bytes is longer than
  // one stretch, so it leaves both the one in hand and the one being read, and ReadAt has to wait
  // for the pending stretch and ask for another. The second round moves back only 10 bytes, which
  // mostly stays within the stretch in hand.
  const std::string text = PlacedText(1'500'000);  // several stretches read ahead
  WriteFile(dir.File("in.json"), text);
  ASSERT_TRUE(FileSystem::Default().CallsFromAnotherThread());
  for (const size_t ahead : {size_t{0}, size_t{5000}}) {
    const int fd = ::open(dir.File("in.json").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::string first(ahead, '\0');
    ASSERT_EQ(::read(fd, first.data(), ahead), static_cast<ssize_t>(ahead));
    {
      RewindableInput input(FileSystem::Default(), fd, first, 0, 4096, dir.path());
      EXPECT_EQ(ReadGoingBack(input, text, 3000, 200'000, 700'000), "") << ahead;
      ASSERT_TRUE(input.Seek(0));
      EXPECT_EQ(ReadGoingBack(input, text, 100'000, 300'000, 10), "") << ahead;
    }
    ::close(fd);
  }
  // Each call failing in turn, the reads on the thread among them: a read
  // fails, the bytes handed out are never wrong. (The failing system reads
  // 7 bytes at most: a short text.)
  const std::string small = PlacedText(2000);
  WriteFile(dir.File("small.json"), small);
  const auto run = [&](int failAt, int& calls) {
    const int fd = ::open(dir.File("small.json").c_str(), O_RDONLY | O_CLOEXEC);
    FailingFileSystem fs(FileSystem::Default(), failAt);
    std::string outcome;
    {
      RewindableInput input(fs, fd, {}, 0, 4096, dir.path());
      // The outcome is allowed to be empty for some numbers. If the first call, the status, fails,
      // the input is read through a copy instead; and a stretch read ahead that fails may be
      // dropped by a move back before its bytes are wanted.
      outcome = ReadGoingBack(input, small, 100, 700, 500);
    }
    calls = fs.calls();
    ::close(fd);
    return outcome;
  };
  int calls = 0;
  ASSERT_EQ(run(0, calls), "");
  for (int failAt = 1; failAt <= calls; ++failAt) {
    int ignored;
    const std::string outcome = run(failAt, ignored);
    EXPECT_TRUE(outcome.empty() || outcome.find("failed") != std::string::npos) << failAt << ": " << outcome;
  }
}

TEST(RewindableInputTest, GoesBackInAPipeThroughACopyAndReadsOnFromThePipe) {
  ScratchDir dir;
  const std::string text = PlacedText(300'000);
  for (const size_t ahead : {size_t{0}, size_t{5000}}) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    // The writer is a child process: a thread would leave the parent's
    // address space larger for the tests that measure it.
    const pid_t writer = ::fork();
    ASSERT_NE(writer, -1);
    // The child writes the whole text, which is more than a pipe holds by default on Linux, so it
    // has to run beside the reader. It leaves with _exit, which skips the exit handlers and
    // buffers inherited from the test program; an ordinary exit could write the parent's pending
    // output twice.
    if (writer == 0) {
      ::close(ends[0]);
      for (std::string_view rest = text; !rest.empty();) {
        const ssize_t n = ::write(ends[1], rest.data(), rest.size());
        if (n <= 0) _exit(1);
        rest.remove_prefix(static_cast<size_t>(n));
      }
      _exit(0);
    }
    ::close(ends[1]);
    {
      std::string first(ahead, '\0');
      // One read from a pipe may bring fewer bytes than asked for, depending on how far the writer
      // is, so the loop goes on until the 5000 are together. For an `ahead` of 0 it does not read
      // at all.
      for (size_t got = 0; got < ahead;) {
        const ssize_t n = ::read(ends[0], first.data() + got, ahead - got);
        if (n <= 0) break;  // the text comes out short, and the test fails
        got += static_cast<size_t>(n);
      }
      // A bound of 4 KiB: most of the copy is in the file. A pipe gives its
      // bytes once: every read after a move back must come from the copy,
      // and once it catches up, from the pipe again.
      RewindableInput input(FileSystem::Default(), ends[0], first, 0, 4096, dir.path());
      EXPECT_FALSE(input.seekable());
      EXPECT_EQ(ReadGoingBack(input, text, 3000, 20'000, 25'000), "") << ahead;
      EXPECT_TRUE(input.spilled());
      EXPECT_EQ(dir.Entries(), std::vector<std::string>{}) << "the copy has a name";
    }
    // The writer ends only once the pipe has taken the whole text.
    for (char rest[4096]; ::read(ends[0], rest, sizeof rest) > 0;) {
    }
    ::close(ends[0]);
    int status = 0;
    EXPECT_EQ(::waitpid(writer, &status, 0), writer);
    // Status 0 is given only after the child has written its last byte. Together with the text
    // read back, this shows that the input went on from the pipe after the copy was used up and
    // did not stop early.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
}

TEST(RewindableInputTest, RefusesAPlaceNotHandedOutYet) {
  MemoryFileSystem memory;
  memory.PutFile("/in.json", "0123456789");
  memory.PutStream("/fifo", S_IFIFO);
  const int writeEnd = memory.Open("/fifo", O_WRONLY, 0);
  memory.Write(writeEnd, "0123456789", 10);
  for (const char* path : {"/in.json", "/fifo"}) {
    const int fd = memory.Open(path, O_RDONLY, 0);
    std::string ahead(2, '\0');
    ASSERT_EQ(memory.Read(fd, ahead.data(), 2), 2);
    RewindableInput input(memory, fd, ahead, 0, 4);
    char chunk[4];
    // The limit is what has been handed out, not what the input already holds: two bytes were read
    // ahead, yet before the first Read even place 1 is refused. After 2 and 4 bytes the limit is
    // 6, so 7 is refused and 6, the place of the next byte, is accepted.
    EXPECT_FALSE(input.Seek(1)) << path;
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(input.Seek(0)) << path;
    ASSERT_EQ(input.Read(chunk, 4), 2) << path;  // what was read ahead
    ASSERT_EQ(input.Read(chunk, 4), 4) << path;
    EXPECT_FALSE(input.Seek(7)) << path;
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(input.Seek(6)) << path;
    ASSERT_EQ(input.Read(chunk, 4), 4) << path;
    EXPECT_EQ(std::string(chunk, 4), "6789") << path;
  }
}

TEST(RewindableInputTest, AFailedReadAheadFailsTheReadsPastIt) {
  MemoryFileSystem memory;
  memory.PutFile("/in.json", "0123456789");
  const int fd = memory.Open("/in.json", O_RDONLY, 0);
  std::string ahead(3, '\0');
  ASSERT_EQ(memory.Read(fd, ahead.data(), 3), 3);
  // The caller passes on that its reading ahead broke off with EIO after three bytes. Those three
  // are still good and are given out first; the error stands for what would come after them.
  RewindableInput input(memory, fd, ahead, EIO);
  char chunk[8];
  EXPECT_EQ(input.Read(chunk, sizeof chunk), 3);
  EXPECT_EQ(input.Read(chunk, sizeof chunk), -1);
  EXPECT_EQ(errno, EIO);
  // A move back within the three bytes needs nothing from the descriptor and succeeds. The two
  // bytes from place 1 come again, and then the same error: it is kept for as long as the input
  // lives and is not cleared by a Seek.
  ASSERT_TRUE(input.Seek(1));
  EXPECT_EQ(input.Read(chunk, sizeof chunk), 2);
  EXPECT_EQ(input.Read(chunk, sizeof chunk), -1);
}

// Each call in turn fails: a read or a seek may then fail, but no read
// hands out a byte that is not the text's at its place, and no copy is left.
TEST(RewindableInputTest, EveryFailingCallFailsAReadOrASeekNeverGivesWrongBytes) {
  const std::string text = PlacedText(400);
  for (const bool fifo : {false, true}) {
    for (const bool unnamed : {false, true}) {
      const auto run = [&](int failAt, int& calls) {
        MemoryFileSystem memory;
        memory.set_unnamed_files(unnamed);
        memory.MakeFolder("/tmp", 01777);
        if (fifo) {
          memory.PutStream("/in", S_IFIFO);
          const int writeEnd = memory.Open("/in", O_WRONLY, 0);
          memory.Write(writeEnd, text.data(), text.size());
          // The writing end is closed before the reading starts, so that the reader comes to an
          // end of the text after 400 bytes.
          memory.Close(writeEnd);
        } else {
          memory.PutFile("/in", text);
        }
        const int fd = memory.Open("/in", O_RDONLY, 0);
        std::string ahead(20, '\0');
        // Goes to the inner system directly, before the failing one exists, and is therefore not
        // counted. Number 1 is thus the status call made in the constructor of RewindableInput.
        memory.Read(fd, ahead.data(), ahead.size());
        FailingFileSystem fs(memory, failAt);
        std::string outcome;
        {
          RewindableInput input(fs, fd, ahead, 0, 16);
          outcome = ReadGoingBack(input, text, 10, 40, 30);
          // When call 1 fails, the status is unknown and even a regular file is treated like a
          // pipe, with a copy. That is why `failAt` of 1 is left out of the expectation; for the
          // other numbers the kind of input alone decides.
          EXPECT_EQ(input.seekable(), !fifo && failAt != 1) << failAt;
        }
        calls = fs.calls();
        EXPECT_EQ(memory.Entries("/tmp"), std::vector<std::string>{}) << failAt;
        // The descriptor is closed here because RewindableInput only borrows it: its destructor
        // leaves it open. The check after it can then expect that no unnamed copy is open either.
        memory.Close(fd);
        EXPECT_EQ(memory.OpenUnnamedFiles(), 0u) << failAt;
        return outcome;
      };
      int calls = 0;
      ASSERT_EQ(run(0, calls), "");
      // Makes sure that the loop has calls to fail. For the stream, the 380 bytes not read ahead
      // come 7 at a time, which alone makes at least 55 reads.
      ASSERT_GT(calls, fifo ? 20 : 5);
      for (int failAt = 1; failAt <= calls; ++failAt) {
        int ignored;
        const std::string outcome = run(failAt, ignored);
        EXPECT_TRUE(outcome.empty() || outcome.find("failed") != std::string::npos)
            << (fifo ? "fifo" : "file") << ", call " << failAt << ": " << outcome;
      }
    }
  }
}

// A dictionary whose layout's text is made in several pieces.
CDataDict DictOfSeveralPieces() {
  std::vector<CDictItem> items;
  // 400 items with 40 values each make 16,000 labels of 38 or 39 characters, over 600,000 bytes
  // before any of the layout around them. The tests that use it assert the size they rely on, so
  // changes to these numbers show there first.
  for (int i = 0; i < 400; ++i) {
    std::vector<CDictValue> values;
    for (int v = 0; v < 40; ++v)
      values.push_back(
          testing::Value("a label long enough to fill the file " + std::to_string(v), std::to_string(v)));
    items.push_back(testing::Item("ITEM" + std::to_string(i), 3,
                                  {testing::VSet("ITEM" + std::to_string(i) + "_VS", values)}));
  }
  return testing::DictWithItems(items);
}

TEST(StreamDictionaryFileTest, AFifoLoadsAsTheFileDoesAndLeavesNoCopy) {
  const CDataDict dict = DictOfSeveralPieces();
  const std::string text = SerializeDictionary(dict);
  // Without this the copy might stay in memory, and the test would pass with no temporary file
  // ever made.
  ASSERT_GT(text.size(), SpillBuffer::kMemoryBound);
  for (const bool unnamed : {false, true}) {
    MemoryFileSystem fs;
    fs.set_unnamed_files(unnamed);
    fs.MakeFolder("/tmp", 01777);
    fs.PutStream("/in.json", S_IFIFO);
    const int writeEnd = fs.Open("/in.json", O_WRONLY, 0);
    fs.Write(writeEnd, text.data(), text.size());
    fs.Close(writeEnd);
    CDataDict loaded;
    ASSERT_TRUE(LoadDictionary("/in.json", loaded, fs).ok());
    EXPECT_EQ(loaded, dict);
    EXPECT_EQ(fs.Entries("/tmp"), std::vector<std::string>{});
    EXPECT_EQ(fs.OpenUnnamedFiles(), 0u);
  }
}

TEST(CompareWithLayoutTest, SameOnlyForARegularFileHoldingTheLayoutByteForByte) {
  const std::string layout = SerializeDictionary(DictOfSeveralPieces());
  ASSERT_GT(layout.size(), size_t{2} << 20);
  // Both changed texts keep the length of the layout, so the difference can be found only by
  // comparing the bytes, up to the last line in one case and at the very first in the other. The
  // cases that are longer, shorter or empty cover a difference in length.
  std::string lastByteChanged = layout;
  lastByteChanged[layout.size() - 2] = ' ';
  std::string firstByteChanged = layout;
  firstByteChanged[0] = ' ';
  struct Case {
    const char* what;
    std::string input;
    bool itself;         // the target is the input
    std::string target;  // else the target's text
    bool same;
  };
  const Case cases[] = {
      {"the input itself, in the layout", layout, true, "", true},
      {"another file, in the layout", layout, false, layout, true},
      {"another file, its last line changed", layout, false, lastByteChanged, false},
      {"another file, its first byte changed", layout, false, firstByteChanged, false},
      {"another file, one byte longer", layout, false, layout + "\n", false},
      {"another file, one byte shorter", layout, false, layout.substr(0, layout.size() - 1), false},
      {"another file, empty", layout, false, "", false},
      {"the input itself, a blank before its end", layout.substr(0, layout.size() - 2) + " }\n", true, "",
       false},
  };
  for (const Case& c : cases) {
    MemoryFileSystem fs;
    fs.PutFile("/in.json", c.input);
    if (!c.itself) fs.PutFile("/out.json", c.target);
    // Starts with the opposite of what is expected, so a call that returns without setting the
    // answer fails the case in both directions.
    bool same = !c.same;
    EXPECT_TRUE(CompareWithLayout(fs, "/in.json", c.itself ? "/in.json" : "/out.json", same).ok()) << c.what;
    EXPECT_EQ(same, c.same) << c.what;
  }
}

TEST(CompareWithLayoutTest, NothingButARegularFileIsOpenedToBeRead) {
  const std::string layout = SerializeDictionary(testing::DictWithItems({}));
  MemoryFileSystem fs;
  fs.PutFile("/in.json", layout);
  fs.PutStream("/fifo", S_IFIFO);
  fs.MakeFolder("/folder");
  // A stream, a folder and a missing path are answered with "not the same" and no error, since
  // none of them can hold the layout as a regular file does. Opening a stream to read it could
  // block, or take bytes meant for another reader.
  for (const std::string target : {"/fifo", "/folder", "/none"}) {
    bool same = true;
    EXPECT_TRUE(CompareWithLayout(fs, "/in.json", target, same).ok()) << target;
    EXPECT_FALSE(same) << target;
  }
  EXPECT_EQ(fs.Content("/fifo"), "");
  // A refused input is told, and is not the same.
  fs.PutFile("/bad.json", "{");
  // Input and target are the same file here, which must not lead to "the same": the text is no
  // dictionary, so there is no layout to compare with, and the error goes with an answer of false.
  bool same = true;
  EXPECT_EQ(CompareWithLayout(fs, "/bad.json", "/bad.json", same).kind, ErrorKind::kRefused);
  EXPECT_FALSE(same);
}

TEST(CompareWithLayoutTest, NoFailingCallHidesADifference) {
  const std::string layout = SerializeDictionary(testing::DictWithItems(
      {testing::Item("AGE", 2, {testing::VSet("AGE_VS", {testing::Value("Young", "1")})})}));
  // Another file differs in its last line; the input itself by a blank.
  std::string changed = layout;
  changed[layout.size() - 2] = ' ';
  // Puts a blank before the closing brace. The dictionary stays the same, but its text is no
  // longer the layout, so a file compared with itself has to come out as different.
  const std::string blank = layout.substr(0, layout.size() - 2) + " }\n";
  for (const bool itself : {false, true}) {
    MemoryFileSystem memory;
    memory.PutFile("/in.json", itself ? blank : layout);
    memory.PutFile("/out.json", changed);
    const std::string target = itself ? "/in.json" : "/out.json";
    FailingFileSystem counting(memory, 0);
    bool same = true;
    ASSERT_TRUE(CompareWithLayout(counting, "/in.json", target, same).ok());
    ASSERT_FALSE(same);
    ASSERT_GT(counting.calls(), 5);
    for (int failAt = 1; failAt <= counting.calls(); ++failAt) {
      FailingFileSystem failing(memory, failAt);
      // Set to true before each run, because the danger is a wrong "the same", on which a caller
      // could skip a save that is needed. The returned error is not looked at: whether a failed
      // call is reported or worked around, the answer must be false.
      same = true;
      CompareWithLayout(failing, "/in.json", target, same);
      EXPECT_FALSE(same) << "call " << failAt << (itself ? ", the input itself" : "");
    }
  }
}

}  // namespace
}  // namespace korva
