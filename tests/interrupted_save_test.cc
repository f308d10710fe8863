// The built programs when what they write to goes away, and when a save is
// interrupted: every run ends with its own status and message, or by the
// signal sent to it, and leaves nothing behind but what it was asked for.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "dictionary/json_writer.h"
#include "tests/run_program.h"
#include "tests/test_support.h"

namespace korva::testing {
namespace {

const std::string kProgram = KORVA_BINARY;
const std::string kDictProgram = KORVA_DICT_BINARY;
const std::string kExample = SourcePath("examples/census.json");

// A dictionary of some megabytes: far more than a pipe or a socket buffer
// holds, so that a reader that leaves early is noticed by the writer.
std::string LargeDictionary(int values = 30000) {
  std::vector<CDictValue> list;
  for (int i = 0; i < values; ++i) {
    list.push_back(i % 3 == 0 ? Special(MISSING, "Missing number " + std::to_string(i), std::to_string(i))
                              : Value("Ordinary value number " + std::to_string(i), std::to_string(i)));
  }
  return SerializeDictionary(DictWithItems({Item("BIG", 7, {VSet("BIG_VS1", list)})}));
}

// Reads `count` bytes from `fd`, or less at its end, then closes it.
void ReadSomeAndLeave(int fd, size_t count) {
  char buffer[64];
  size_t got = 0;
  for (ssize_t n; got < count && (n = ::read(fd, buffer, count - got)) > 0;) got += static_cast<size_t>(n);
  ::close(fd);
}

// Runs `args` with standard output on `fd` (and error captured); the exit
// status, or -1 when a signal ended the process.
ProgramRun RunWithOutput(const std::vector<std::string>& args, int fd) {
  ScratchDir capture;
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int err = ::open(capture.File("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 1);
    ::dup2(err, 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  ProgramRun run;
  run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  run.err = ReadFile(capture.File("err"));
  return run;
}

TEST(ReaderGoneTest, FifoWhoseReaderLeavesFailsTheSave) {
  ScratchDir dir;
  const std::string in = dir.File("in.json"), fifo = dir.File("pipe");
  WriteFile(in, LargeDictionary());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const char* mode : {"-s", "-d"}) {
    std::thread reader([&] { ReadSomeAndLeave(::open(fifo.c_str(), O_RDONLY), 10); });
    const ProgramRun run = RunProgram({kProgram, in, fifo, mode});
    reader.join();
    EXPECT_EQ(run.status, 0) << mode;
    EXPECT_EQ(run.err, "Can't generate'" + fifo + "' file") << mode;
  }
  EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"in.json", "pipe"}));
}

TEST(ReaderGoneTest, SocketWhoseListenerLeavesFailsTheSave) {
  ScratchDir dir;
  const std::string in = dir.File("in.json"), path = dir.File("socket");
  WriteFile(in, LargeDictionary());
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  std::thread reader([&] { ReadSomeAndLeave(::accept(listener, nullptr, nullptr), 10); });
  const ProgramRun run = RunProgram({kProgram, in, path, "-s"});
  reader.join();
  ::close(listener);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "Can't generate'" + path + "' file");
  EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"in.json", "socket"}));
}

TEST(ReaderGoneTest, ReportIntoAClosedPipeIsAnOrdinaryFailure) {
  ScratchDir dir;
  WriteFile(dir.File("in.json"), LargeDictionary());
  for (const std::string& input : {kExample, dir.File("in.json")}) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    ::close(ends[0]);  // as in `korva-specials FILE | true`
    const ProgramRun run = RunWithOutput({kProgram, input}, ends[1]);
    ::close(ends[1]);
    EXPECT_EQ(run.status, 0) << input;
    EXPECT_EQ(run.err, "Can't write the report to standard output") << input;
  }
}

TEST(ReaderGoneTest, KorvaDictIntoAClosedPipeIsAnOrdinaryFailure) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  ::close(ends[0]);
  const ProgramRun run = RunWithOutput({kDictProgram, "fmt", kExample, "-o", "-"}, ends[1]);
  ::close(ends[1]);
  EXPECT_EQ(run.status, 2) << run.err;  // its status for a file it cannot save
  EXPECT_NE(run.err, "");
}

}  // namespace
}  // namespace korva::testing
