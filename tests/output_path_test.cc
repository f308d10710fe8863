// The built program against whatever can stand at an output path, and
// against inputs that could exhaust it: nothing is replaced that must not be,
// nothing private is shown, and every refusal is the ordinary message.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>

#include "dictionary/json_writer.h"
#include "tests/run_program.h"
#include "tests/sanitizers.h"
#include "tests/test_support.h"

namespace korva::testing {
namespace {

const std::string kProgram = KORVA_BINARY;
const std::string kExample = SourcePath("examples/census.json");

// What sort mode writes for the example, made through an ordinary file.
std::string SortedExample() {
  ScratchDir dir;
  EXPECT_EQ(RunProgram({kProgram, kExample, dir.File("sorted.json"), "-s"}).status, 1);
  return ReadFile(dir.File("sorted.json"));
}

mode_t TypeOf(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & S_IFMT : 0;
}

// An ordinary user to run the program as, when the tests run as root.
bool OrdinaryUser(RunOptions& options) {
  if (::geteuid() != 0) return true;  // the tests themselves are one
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) return false;
  options.asUser = true;
  options.user = nobody->pw_uid;
  options.group = nobody->pw_gid;
  return true;
}

// A scratch folder that an ordinary user may enter and write in.
void OpenToAll(const ScratchDir& dir) { ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0); }

TEST(OutputPathTest, CharacterDeviceIsWrittenIntoNotReplaced) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a device node needs root";
  ScratchDir dir;
  const std::string device = dir.File("null");
  ASSERT_EQ(::mknod(device.c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0);
  for (const char* mode : {"-s", "-d"}) {
    const ProgramRun run = RunProgram({kProgram, kExample, device, mode});
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(TypeOf(device), mode_t{S_IFCHR});
  }
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"null"});
}

TEST(OutputPathTest, FifoWithAReaderGetsTheWholeDictionary) {
  ScratchDir dir;
  const std::string fifo = dir.File("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::symlink("pipe", dir.File("link").c_str()), 0);
  const std::string expected = SortedExample();
  for (const std::string& output : {fifo, dir.File("link")}) {
    std::string received;
    std::thread reader([&] { received = ReadFile(fifo); });
    const ProgramRun run = RunProgram({kProgram, kExample, output, "-s"});
    reader.join();
    EXPECT_EQ(run.status, 1) << output << ": " << run.err;
    EXPECT_EQ(received, expected) << output;
    EXPECT_EQ(TypeOf(fifo), mode_t{S_IFIFO});
    EXPECT_EQ(TypeOf(dir.File("link")), mode_t{S_IFLNK});
  }
  EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"link", "pipe"}));
}

TEST(OutputPathTest, SocketWithAListenerGetsTheWholeDictionary) {
  ScratchDir dir;
  const std::string path = dir.File("socket");
  const int listener = ListeningSocket(path);
  ASSERT_GE(listener, 0);
  std::string received;
  std::thread reader([&] {
    const int connection = ::accept(listener, nullptr, nullptr);
    char buffer[4096];
    for (ssize_t n; (n = ::read(connection, buffer, sizeof buffer)) > 0;) received.append(buffer, n);
    ::close(connection);
  });
  const ProgramRun run = RunProgram({kProgram, kExample, path, "-s"});
  reader.join();
  ::close(listener);
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_EQ(received, SortedExample());
  EXPECT_EQ(TypeOf(path), mode_t{S_IFSOCK});
}

TEST(OutputPathTest, LinkToStandardOutputWritesIntoThePipe) {
  ScratchDir dir;
  ASSERT_EQ(::symlink("/proc/self/fd/1", dir.File("stdout").c_str()), 0);
  // The program's standard output is a pipe to cat, as in `... | less`.
  const std::string command = "{ \"$0\" \"$1\" \"$2\" -s; echo $? > \"$3\"; } | cat > \"$4\"";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/bin/sh", "sh", "-c", command.c_str(), kProgram.c_str(), kExample.c_str(),
            dir.File("stdout").c_str(), dir.File("status").c_str(), dir.File("received").c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(ReadFile(dir.File("status")), "1\n");
  EXPECT_EQ(ReadFile(dir.File("received")), SortedExample());
  EXPECT_EQ(TypeOf(dir.File("stdout")), mode_t{S_IFLNK});
}

const std::string kDictProgram = KORVA_DICT_BINARY;
const std::string kItems = SourcePath("examples/recode-items.txt");

// A command whose output path is `output`, of either program, and what it
// writes there.
struct StreamCommand {
  const char* name;
  std::function<std::vector<std::string>(const std::string& output)> args;
  bool dict;  // korva-dict, not korva-specials
};

const StreamCommand kStreamCommands[] = {
    {"sort",
     [](const std::string& o) {
       return std::vector<std::string>{kProgram, kExample, o, "-s"};
     },
     false},
    {"delete",
     [](const std::string& o) {
       return std::vector<std::string>{kProgram, kExample, o, "-d"};
     },
     false},
    {"recode",
     [](const std::string& o) {
       return std::vector<std::string>{kProgram, kItems, kExample, o};
     },
     false},
    {"korva-dict sort",
     [](const std::string& o) {
       return std::vector<std::string>{kDictProgram, "sort", kExample, "-o", o};
     },
     true},
    {"korva-dict fmt",
     [](const std::string& o) {
       return std::vector<std::string>{kDictProgram, "fmt", kExample, "-o", o};
     },
     true},
};

ProgramRun RunCommand(const StreamCommand& command, const std::string& output, RunOptions options = {}) {
  if (command.dict) options.binary = kDictProgram.c_str();
  return RunProgram(command.args(output), options);
}

// What the command writes to an ordinary file.
std::string WrittenToAFile(const StreamCommand& command) {
  ScratchDir dir;
  const ProgramRun run = RunCommand(command, dir.File("out.json"));
  EXPECT_EQ(run.status, command.dict ? 0 : 1) << command.name << ": " << run.err;
  return ReadFile(dir.File("out.json"));
}

// `... /dev/stdout >> log.txt`: standard output is the stream the caller
// opened, written into where it stands (here at the end, as it was opened to
// append), never replaced by a new file, whichever way the path spells it.
TEST(OutputPathTest, APathNamingStandardOutputWritesIntoItWhereItStands) {
  ScratchDir dir;
  ASSERT_EQ(::symlink("/dev/stdout", dir.File("link").c_str()), 0);
  const std::string log = dir.File("log.txt");
  for (const StreamCommand& command : kStreamCommands) {
    const std::string expected = WrittenToAFile(command);
    for (const std::string& output : {std::string("/dev/stdout"), std::string("/dev/fd/1"),
                                      std::string("/proc/self/fd/1"), dir.File("link")}) {
      WriteFile(log, "prev\n");
      struct stat before;
      ASSERT_EQ(::stat(log.c_str(), &before), 0);
      RunOptions options;
      options.stdoutPath = log.c_str();
      options.appendStdout = true;
      const ProgramRun run = RunCommand(command, output, options);
      EXPECT_EQ(run.status, command.dict ? 0 : 1) << command.name << " " << output << ": " << run.err;
      EXPECT_EQ(run.err, "") << command.name << " " << output;
      EXPECT_TRUE(ReadFile(log) == "prev\n" + expected) << command.name << " " << output;
      struct stat after;
      ASSERT_EQ(::stat(log.c_str(), &after), 0);
      EXPECT_EQ(after.st_ino, before.st_ino) << command.name << " " << output << ": replaced";
    }
  }
  EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"link", "log.txt"}));
}

// A path that is only the same file as standard output is an ordinary file:
// `korva-specials IN log.txt -s >> log.txt` replaces log.txt whole.
TEST(OutputPathTest, TheSameFileAsStandardOutputUnderItsOwnNameIsReplaced) {
  ScratchDir dir;
  const std::string log = dir.File("log.txt");
  WriteFile(log, "prev\n");
  struct stat before;
  ASSERT_EQ(::stat(log.c_str(), &before), 0);
  RunOptions options;
  options.stdoutPath = log.c_str();
  options.appendStdout = true;
  const ProgramRun run = RunProgram({kProgram, kExample, log, "-s"}, options);
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_TRUE(ReadFile(log) == SortedExample());
  struct stat after;
  ASSERT_EQ(::stat(log.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);
}

// `> log.txt` by an ordinary user, in a folder that user may not write: the
// descriptor is what counts, not the folder.
TEST(OutputPathTest, AnOrdinaryUsersStandardOutputInAFolderTheyCannotWrite) {
  RunOptions options;
  ASSERT_TRUE(OrdinaryUser(options)) << "no user 'nobody' to run as";
  ScratchDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string folder = dir.File("read-only");
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  const std::string log = folder + "/log.txt";
  WriteFile(log, "prev\n");
  if (options.asUser) {
    ASSERT_EQ(::chown(log.c_str(), options.user, options.group), 0);
  }
  ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
  options.stdoutPath = log.c_str();
  options.appendStdout = true;
  std::string expected = "prev\n";
  for (const StreamCommand& command : kStreamCommands) {
    if (command.name != std::string("sort") && command.name != std::string("korva-dict sort")) continue;
    const ProgramRun run = RunCommand(command, "/dev/stdout", options);
    EXPECT_EQ(run.status, command.dict ? 0 : 1) << command.name << ": " << run.err;
    EXPECT_EQ(run.err, "") << command.name;
    expected += WrittenToAFile(command);
    EXPECT_TRUE(ReadFile(log) == expected) << command.name;
  }
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"read-only"});
}

// Standard output closed at start is /dev/null open to be read: a save into
// it fails as any failed save does, and does not pass for one.
TEST(OutputPathTest, APathNamingAClosedStandardOutputFailsTheSave) {
  RunOptions closed;
  closed.closeStdout = true;
  for (const StreamCommand& command : kStreamCommands) {
    for (const std::string& output : {std::string("/dev/stdout"), std::string("/dev/fd/1")}) {
      const ProgramRun run = RunCommand(command, output, closed);
      if (command.dict) {
        EXPECT_EQ(run.status, command.name == std::string("korva-dict fmt") ? 2 : 1) << command.name;
        EXPECT_EQ(run.err.rfind(output + ": error: ", 0), 0u) << command.name << ": " << run.err;
      } else {
        EXPECT_EQ(run.status, 0) << command.name;
        EXPECT_EQ(run.err, "Can't generate'" + output + "' file") << command.name;
      }
    }
  }
}

// The text for a stream waits in a temporary file, not in memory: a sorted
// dictionary of some 30 MB goes into a FIFO under a limit of 32 MB of address
// space, which the text held whole would pass. The file is made where TMPDIR
// says and is gone at the end.
TEST(OutputPathTest, FifoGetsADictionaryLargerThanTheMemoryLimit) {
  if (kSanitizerReservesAddressSpace)
    GTEST_SKIP() << "the sanitizer reserves more address space than the limit";
  ScratchDir dir;
  std::vector<CDictItem> items;
  for (int i = 0; i < 1000; ++i) {
    const std::string name = "ITEM" + std::to_string(i);
    items.push_back(
        Item(name, 3,
             {VSet(name + "_VS", {Special(MISSING, "Missing", "999"),
                                  Value(std::string(30000, 'a' + static_cast<char>(i % 26)), "1")})}));
  }
  const std::string input = dir.File("in.json");
  WriteFile(input, SerializeDictionary(DictWithItems(std::move(items))));
  struct stat st;
  ASSERT_EQ(::stat(input.c_str(), &st), 0);
  ASSERT_GT(st.st_size, 28L << 20);
  ASSERT_EQ(RunProgram({kProgram, input, dir.File("sorted.json"), "-s"}).status, 1);

  const std::string fifo = dir.File("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const char* tmpdir = std::getenv("TMPDIR");
  const std::string oldTmpdir = tmpdir != nullptr ? tmpdir : "";
  ::setenv("TMPDIR", dir.path().c_str(), 1);
  std::string received;
  std::thread reader([&] { received = ReadFile(fifo); });
  RunOptions options;
  options.addressSpaceLimit = 32L << 20;
  const ProgramRun run = RunProgram({kProgram, input, fifo, "-s"}, options);
  // A run that failed never opened the FIFO: end the reader's wait.
  if (const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK); fd >= 0) ::close(fd);
  reader.join();
  if (tmpdir != nullptr) {
    ::setenv("TMPDIR", oldTmpdir.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(received == ReadFile(dir.File("sorted.json")))
      << "the FIFO got " << received.size() << " bytes";
  EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"in.json", "pipe", "sorted.json"}));
}

TEST(OutputPathTest, PrivateFileStaysPrivateWhileItIsSaved) {
  ScratchDir dir;
  // Large enough that the save takes a while to watch.
  std::vector<CDictValue> values;
  for (int i = 0; i < 200000; ++i) {
    values.push_back(i % 3 == 0 ? Special(NOTAPPL, "Private " + std::to_string(i), std::to_string(i))
                                : Value("Private value " + std::to_string(i), std::to_string(i)));
  }
  const std::string output = dir.File("private.json");
  WriteFile(output, SerializeDictionary(DictWithItems({Item("SECRET", 7, {VSet("SECRET_VS1", values)})})));
  ASSERT_EQ(::chmod(output.c_str(), 0600), 0);

  std::atomic<bool> done{false};
  int seen = 0, widened = 0;
  std::thread watcher([&] {
    while (!done) {
      for (const std::string& name : dir.Entries()) {
        struct stat st;
        if (name == "private.json" || ::stat(dir.File(name).c_str(), &st) != 0) continue;
        ++seen;
        if ((st.st_mode & 077) != 0) ++widened;
      }
    }
  });
  const ProgramRun run = RunProgram({kProgram, output, output, "-s"});
  done = true;
  watcher.join();
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_EQ(widened, 0) << "of " << seen << " looks at the new file";
  struct stat st;
  ASSERT_EQ(::stat(output.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"private.json"});
}

TEST(OutputPathTest, AnotherUsersFileKeepsItsOwner) {
  RunOptions unused;
  if (::geteuid() != 0 || !OrdinaryUser(unused)) GTEST_SKIP() << "only root saves over another user's file";
  ScratchDir dir;
  const std::string output = dir.File("theirs.json");
  WriteFile(output, "old");
  ASSERT_EQ(::chown(output.c_str(), unused.user, unused.group), 0);
  ASSERT_EQ(::chmod(output.c_str(), 0640), 0);
  const ProgramRun run = RunProgram({kProgram, kExample, output, "-d"});
  EXPECT_EQ(run.status, 1) << run.err;
  struct stat st;
  ASSERT_EQ(::stat(output.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, unused.user);
  EXPECT_EQ(st.st_gid, unused.group);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST(OutputPathTest, ReadOnlyFileIsNotReplacedByAnOrdinaryUser) {
  RunOptions options;
  if (!OrdinaryUser(options)) GTEST_SKIP() << "no ordinary user to run as";
  ScratchDir dir;
  OpenToAll(dir);
  const std::string output = dir.File("read-only.json");
  WriteFile(output, "old");
  if (options.asUser) {
    ASSERT_EQ(::chown(output.c_str(), options.user, options.group), 0);
  }
  ASSERT_EQ(::chmod(output.c_str(), 0444), 0);
  const ProgramRun run = RunProgram({kProgram, kExample, output, "-s"}, options);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "Can't generate'" + output + "' file");
  EXPECT_EQ(ReadFile(output), "old");
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"read-only.json"});
}

TEST(OutputPathTest, RootReplacesAReadOnlyFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root may write a read-only file";
  ScratchDir dir;
  const std::string output = dir.File("read-only.json");
  WriteFile(output, "old");
  ASSERT_EQ(::chmod(output.c_str(), 0444), 0);
  EXPECT_EQ(RunProgram({kProgram, kExample, output, "-s"}).status, 1);
  EXPECT_EQ(ReadFile(output), SortedExample());
}

TEST(OutputPathTest, ReadOnlyFolderIsReported) {
  RunOptions options;
  if (!OrdinaryUser(options)) GTEST_SKIP() << "no ordinary user to run as";
  ScratchDir dir;
  OpenToAll(dir);
  ASSERT_EQ(::mkdir(dir.File("ro").c_str(), 0555), 0);
  const ProgramRun run = RunProgram({kProgram, kExample, dir.File("ro/out.json"), "-s"}, options);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "Can't generate'" + dir.File("ro/out.json") + "' file");
  EXPECT_TRUE(dir.Entries() == std::vector<std::string>{"ro"});
}

TEST(OutputPathTest, DanglingLinkGetsTheFileItNames) {
  ScratchDir dir;
  ASSERT_EQ(::symlink("target.json", dir.File("link.json").c_str()), 0);
  const ProgramRun run = RunProgram({kProgram, kExample, dir.File("link.json"), "-s"});
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_EQ(TypeOf(dir.File("link.json")), mode_t{S_IFLNK});
  EXPECT_EQ(ReadFile(dir.File("target.json")), SortedExample());
  EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"link.json", "target.json"}));
}

TEST(OutputPathTest, LongestNameIsSaved) {
  ScratchDir dir;
  const std::string output = dir.File(std::string(255, 'x'));
  for (int run = 0; run < 2; ++run) {  // once new, once replacing
    EXPECT_EQ(RunProgram({kProgram, kExample, output, "-s"}).status, 1);
  }
  EXPECT_EQ(ReadFile(output), SortedExample());
  EXPECT_EQ(dir.Entries().size(), 1u);
}

// Inputs that would take all memory if read whole, under a limit of 2 GB of
// address space: each is refused with the ordinary message, never a crash.
TEST(HostileInputTest, RefusedUnderAMemoryLimit) {
  if (kSanitizerReservesAddressSpace)
    GTEST_SKIP() << "the sanitizer reserves more address space than the limit";
  ScratchDir dir;
  const auto sparse = [&dir](const char* name, const std::string& start, off_t size) {
    const std::string path = dir.File(name);
    WriteFile(path, start);
    EXPECT_EQ(::truncate(path.c_str(), size), 0);
    return path;
  };
  const std::string items = dir.File("items.txt");
  WriteFile(items, "AGE\n");
  const std::string inputs[] = {
      "/dev/zero",
      sparse("zeros", "", off_t{4} << 30),
      sparse("large", "{\"levels\": [", off_t{3} << 30),
      sparse("huge", "{\"levels\": [", off_t{5} << 30),
  };
  for (const std::string& input : inputs) {
    // Report, sort and recode mode all stream the input.
    const std::vector<std::vector<std::string>> commands = {
        {kProgram, input},
        {kProgram, input, dir.File("out.json"), "-s"},
        {kProgram, items, input, dir.File("out.json")},
    };
    for (const auto& command : commands) {
      RunOptions options;
      options.addressSpaceLimit = 2000L * 1000 * 1000;
      const ProgramRun run = RunProgram(command, options);
      EXPECT_EQ(run.status, 0) << input << " " << command.size();
      EXPECT_EQ(run.err, "Can't open '" + input + "' file for reading") << input << " " << command.size();
      EXPECT_EQ(run.out, "") << input;
      EXPECT_FALSE(FileExists(dir.File("out.json"))) << input;
    }
  }
}

}  // namespace
}  // namespace korva::testing
