#include "dictionary/file_io.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "tests/test_support.h"

namespace korva {
namespace {

using testing::ReadFile;
using testing::ScratchDir;
using testing::WriteFile;

// Passes every call to the real system, except that call number `failAt`
// (counting from 1 over all calls) fails with EIO.
class FailingFileSystem : public FileSystem {
 public:
  explicit FailingFileSystem(int failAt) : failAt_(failAt) {}
  int calls() const { return calls_; }

  int Open(const std::string& path, int flags, mode_t mode) override {
    return Fail() ? -1 : real().Open(path, flags, mode);
  }
  ssize_t Write(int fd, const char* data, size_t size) override {
    // Short writes, so that a save makes several write calls.
    return Fail() ? -1 : real().Write(fd, data, std::min<size_t>(size, 7));
  }
  int Fchmod(int fd, mode_t mode) override { return Fail() ? -1 : real().Fchmod(fd, mode); }
  int Fsync(int fd) override { return Fail() ? -1 : real().Fsync(fd); }
  int Close(int fd) override {
    // A failed close still releases the descriptor.
    const bool fail = Fail();
    const int result = real().Close(fd);
    return fail ? -1 : result;
  }
  int Rename(const std::string& from, const std::string& to) override {
    return Fail() ? -1 : real().Rename(from, to);
  }
  int Unlink(const std::string& path) override { return real().Unlink(path); }

 private:
  static FileSystem& real() { return FileSystem::Default(); }
  bool Fail() {
    if (++calls_ != failAt_) return false;
    errno = EIO;
    return true;
  }
  int failAt_;
  int calls_ = 0;
};

// The calls under test, with the reason of a failure kept in `why`.
bool Replace(const std::string& path,
             const std::function<bool(const std::function<bool(std::string_view)>&)>& produce, FileSystem& fs,
             std::string& why) {
  const Error error = ReplaceFileAtomically(path, produce, fs);
  why = error.reason;
  return error.ok();
}

bool Read(const std::string& path, size_t spare, FileBuffer& buffer, std::string& why) {
  const Error error = ReadWholeFile(path, spare, buffer);
  why = error.reason;
  return error.ok();
}

bool Produce(const std::string& text, const std::function<bool(std::string_view)>& sink) {
  // Two pieces, so that the write path is taken more than once.
  return sink(std::string_view(text).substr(0, 10)) && sink(std::string_view(text).substr(10));
}

TEST(ReplaceFileAtomicallyTest, EveryFailingCallLeavesTheOldFileAndNoLeftovers) {
  ScratchDir dir;
  const std::string path = dir.File("dict.json");
  const std::string oldText = "the old dictionary\n";
  const std::string newText = "the new dictionary, somewhat longer than the old one\n";

  // Count the calls of a save that succeeds.
  FailingFileSystem counter(0);
  std::string why;
  WriteFile(path, oldText);
  ASSERT_TRUE(Replace(
      path, [&](const auto& sink) { return Produce(newText, sink); }, counter, why));
  ASSERT_GT(counter.calls(), 6);

  for (int n = 1; n <= counter.calls(); ++n) {
    WriteFile(path, oldText);
    FailingFileSystem fs(n);
    EXPECT_FALSE(Replace(
        path, [&](const auto& sink) { return Produce(newText, sink); }, fs, why))
        << "call " << n;
    EXPECT_FALSE(why.empty()) << "call " << n;
    EXPECT_EQ(ReadFile(path), oldText) << "call " << n;
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"dict.json"}) << "call " << n;
  }
}

TEST(ReplaceFileAtomicallyTest, ProducerFailureLeavesTheOldFile) {
  ScratchDir dir;
  const std::string path = dir.File("dict.json");
  WriteFile(path, "old");
  std::string why;
  EXPECT_FALSE(Replace(
      path, [](const auto& sink) { return sink("partial") && false; }, FileSystem::Default(), why));
  EXPECT_EQ(ReadFile(path), "old");
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"dict.json"});
}

TEST(ReplaceFileAtomicallyTest, NewFileGetsUmaskModeAndOldFileKeepsItsMode) {
  ScratchDir dir;
  const mode_t oldMask = ::umask(022);
  std::string why;
  const auto produce = [](const auto& sink) { return sink("text"); };
  const std::string fresh = dir.File("fresh.json");
  ASSERT_TRUE(Replace(fresh, produce, FileSystem::Default(), why)) << why;
  struct stat st;
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  const std::string kept = dir.File("kept.json");
  WriteFile(kept, "old");
  ASSERT_EQ(::chmod(kept.c_str(), 0640), 0);
  ASSERT_TRUE(Replace(kept, produce, FileSystem::Default(), why)) << why;
  ASSERT_EQ(::stat(kept.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(ReadFile(kept), "text");
  ::umask(oldMask);
}

TEST(ReplaceFileAtomicallyTest, SavesThroughASymbolicLink) {
  ScratchDir dir;
  WriteFile(dir.File("real.json"), "old");
  ASSERT_EQ(::symlink("real.json", dir.File("link.json").c_str()), 0);
  std::string why;
  ASSERT_TRUE(Replace(
      dir.File("link.json"), [](const auto& sink) { return sink("new"); }, FileSystem::Default(), why))
      << why;
  struct stat st;
  ASSERT_EQ(::lstat(dir.File("link.json").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(ReadFile(dir.File("real.json")), "new");
  EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"link.json", "real.json"}));
}

TEST(ReplaceFileAtomicallyTest, RefusesMissingFolderAndDirectory) {
  ScratchDir dir;
  std::string why;
  const auto produce = [](const auto& sink) { return sink("text"); };
  EXPECT_FALSE(Replace(dir.File("missing/dict.json"), produce, FileSystem::Default(), why));
  EXPECT_FALSE(Replace(dir.path(), produce, FileSystem::Default(), why));
  EXPECT_NE(why.find("directory"), std::string::npos) << why;
  EXPECT_TRUE(dir.Entries().empty());
}

TEST(ReadWholeFileTest, ReadsWithSpareRoomAndRefusesDirectories) {
  ScratchDir dir;
  const std::string big(200000, 'x');
  WriteFile(dir.File("big"), big);
  FileBuffer buffer;
  std::string why;
  ASSERT_TRUE(Read(dir.File("big"), 64, buffer, why)) << why;
  EXPECT_EQ(buffer.text(), big);
  EXPECT_GE(buffer.capacity(), big.size() + 64);

  EXPECT_FALSE(Read(dir.path(), 64, buffer, why));
  EXPECT_NE(why.find("directory"), std::string::npos) << why;
  EXPECT_FALSE(Read(dir.File("missing"), 64, buffer, why));
  EXPECT_NE(why.find("missing"), std::string::npos) << why;
}

TEST(ReadWholeFileTest, SpareRoomIsReadableWhateverTheFileSize) {
  ScratchDir dir;
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  for (const size_t size : {size_t{0}, size_t{1}, page - 1, page, 2 * page, 2 * page + 1}) {
    WriteFile(dir.File("f"), std::string(size, 'y'));
    FileBuffer buffer;
    std::string why;
    ASSERT_TRUE(Read(dir.File("f"), 64, buffer, why)) << why;
    EXPECT_EQ(buffer.text(), std::string(size, 'y'));
    ASSERT_GE(buffer.capacity(), size + 64);
    // Reading the room must not fault.
    volatile char sink = 0;
    for (size_t i = size; i < size + 64; ++i) sink = sink + buffer.text().data()[i];
  }
}

TEST(ReadWholeFileTest, ReadsAPipeToItsEnd) {
  FileBuffer buffer;
  std::string why;
  ASSERT_TRUE(Read("/proc/self/status", 64, buffer, why)) << why;
  EXPECT_NE(buffer.text().find("Name:"), std::string::npos);
}

}  // namespace
}  // namespace korva
