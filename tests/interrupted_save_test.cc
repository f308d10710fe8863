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

#include <cstdlib>
#include <cstring>
#include <filesystem>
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
  const int listener = ListeningSocket(path);
  ASSERT_GE(listener, 0);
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

// A run of the program whose input is a FIFO the test writes, so that the
// test chooses the moment at which the save stands still: once a piece is
// written, the program has read all but what the pipe holds (one page).
class FedRun {
 public:
  FedRun(const std::vector<std::string>& args, const std::string& fifo) {
    ::signal(SIGPIPE, SIG_IGN);  // the program may go before the test stops writing
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    errPath_ = capture_.File("err");
    pid_ = ::fork();
    if (pid_ == 0) {
      // Whatever the test runner ignores, the program starts as a shell
      // would start it in the foreground.
      for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) ::signal(signal, SIG_DFL);
      const int err = ::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(err, 2);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    fd_ = ::open(fifo.c_str(), O_WRONLY);
    ::fcntl(fd_, F_SETPIPE_SZ, 4096);
  }
  ~FedRun() {
    if (fd_ >= 0) ::close(fd_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }

  void Feed(std::string_view text) {
    while (!text.empty()) {
      const ssize_t n = ::write(fd_, text.data(), text.size());
      if (n <= 0) return;
      text.remove_prefix(static_cast<size_t>(n));
    }
  }
  void EndInput() {
    ::close(fd_);
    fd_ = -1;
  }
  // Waits for the end; `run.status` is -1 and `signal` set when a signal
  // ended it.
  ProgramRun Wait(int* signal = nullptr) {
    int wstatus = 0;
    ::waitpid(pid_, &wstatus, 0);
    pid_ = -1;
    ProgramRun run;
    run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    if (signal != nullptr) *signal = WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0;
    run.err = ReadFile(errPath_);
    return run;
  }

 private:
  ScratchDir capture_;
  std::string errPath_;
  pid_t pid_ = -1;
  int fd_ = -1;
};

// Whether the folder's file system makes unnamed files that can be named
// later, as the save needs to leave no temporary file even when killed.
bool MakesUnnamedFiles(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  struct stat st;
  const bool reachable = ::stat(("/proc/self/fd/" + std::to_string(fd)).c_str(), &st) == 0;
  ::close(fd);
  return reachable;
}

TEST(InterruptedSaveTest, KilledAtTwentyMomentsLeavesTheOldOutputOrTheWholeNewOne) {
  ScratchDir dir;
  const std::string in = dir.File("in"), out = dir.File("out.json");
  const std::string input = LargeDictionary();
  WriteFile(in, input);
  ASSERT_EQ(RunProgram({kProgram, in, out, "-s"}).status, 1);
  const std::string newText = ReadFile(out);
  ASSERT_EQ(::unlink(in.c_str()), 0);
  ASSERT_EQ(::mkfifo(in.c_str(), 0600), 0);
  const bool unnamed = MakesUnnamedFiles(dir.path());
  const std::string oldText = "the old file\n";

  int sawOld = 0, sawNew = 0;
  for (int moment = 0; moment < 20; ++moment) {
    WriteFile(out, oldText);
    FedRun run({kProgram, in, out, "-s"}, in);
    if (moment < 16) {  // at one sixteenth after another of the input
      run.Feed(std::string_view(input).substr(0, input.size() * moment / 16));
    } else {  // while it ends, and once it has ended
      run.Feed(input);
      run.EndInput();
      if (moment < 19) ::usleep(static_cast<useconds_t>(moment - 16) * 3000);
    }
    if (moment < 19) ::kill(run.pid(), SIGKILL);
    run.Wait();
    const std::string text = ReadFile(out);
    (text == oldText ? sawOld : sawNew) += 1;
    EXPECT_TRUE(text == oldText || text == newText) << "moment " << moment << ": " << text.size() << " bytes";
    if (unnamed) {
      EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"in", "out.json"})) << "moment " << moment;
    }
  }
  EXPECT_GE(sawOld, 16);
  EXPECT_GE(sawNew, 1);
}

TEST(InterruptedSaveTest, AnEndingSignalMidSaveEndsTheRunAndLeavesNothing) {
  ScratchDir dir;
  const std::string in = dir.File("in"), out = dir.File("out.json");
  const std::string input = LargeDictionary();
  ASSERT_EQ(::mkfifo(in.c_str(), 0600), 0);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    WriteFile(out, "old");
    FedRun run({kProgram, in, out, "-d"}, in);
    run.Feed(std::string_view(input).substr(0, input.size() / 2));
    ::kill(run.pid(), signal);
    int endedBy = 0;
    run.Wait(&endedBy);
    EXPECT_EQ(endedBy, signal);
    EXPECT_EQ(ReadFile(out), "old") << signal;
    EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"in", "out.json"})) << signal;
  }
}

// How a run goes when an ending signal is sent to it as it enters its first
// rename, the one that puts its new file in place, which can be made to fail.
struct SignalAtRenameRun {
  const char* name;
  bool dict;  // korva-dict sort -i first second, else korva-specials in first -s
  int signal;
  bool renameFails;
};

// Runs `args` under strace, which sends `signal` to the program as it enters
// its first rename (making that rename fail with EIO when `fail`) and logs
// its renames and syncs to `log`.
ProgramRun RunWithSignalAtRename(const std::vector<std::string>& args, int signal, bool fail,
                                 const std::string& log, int& endedBy) {
  ScratchDir capture;
  std::vector<std::string> all = {"strace",
                                  "-f",
                                  "-qq",
                                  "-o",
                                  log,
                                  "-e",
                                  "trace=rename,renameat,renameat2,fsync",
                                  "-e",
                                  std::string("inject=rename,renameat,renameat2:") +
                                      (fail ? "error=EIO:" : "") + "signal=" + std::to_string(signal) +
                                      ":when=1"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (const std::string& a : all) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    for (const int each : {SIGINT, SIGTERM, SIGHUP}) ::signal(each, SIG_DFL);
    const int err = ::open(capture.File("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(err, 2);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  ProgramRun run;
  run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  endedBy = WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0;
  run.err = ReadFile(capture.File("err"));
  return run;
}

TEST(InterruptedSaveTest, ASignalAtTheRenameWaitsForTheFolderSyncAndTheReport) {
  {
    ScratchDir probe;
    if (::system(("strace -o '" + probe.File("log") + "' true 2>/dev/null").c_str()) != 0) {
      GTEST_SKIP() << "strace cannot trace a program here (ptrace refused, or strace missing)";
    }
  }
  const std::string input = "\n" + ReadFile(kExample);  // not in the layout: every edit writes
  ScratchDir reference;
  WriteFile(reference.File("in.json"), input);
  ASSERT_EQ(RunProgram({kProgram, reference.File("in.json"), reference.File("sorted.json"), "-s"}).status, 1);
  const std::string sorted = ReadFile(reference.File("sorted.json"));
  const SignalAtRenameRun runs[] = {
      {"korva-specials, SIGINT", false, SIGINT, false},
      {"korva-specials, SIGTERM, the rename fails", false, SIGTERM, true},
      {"korva-dict sort -i, SIGHUP", true, SIGHUP, false},
      {"korva-dict sort -i, SIGINT, the rename fails", true, SIGINT, true},
  };
  for (const SignalAtRenameRun& c : runs) {
    ScratchDir dir;
    const std::string in = dir.File("in.json"), first = dir.File("first.json"),
                      second = dir.File("second.json");
    WriteFile(in, input);
    WriteFile(first, input);
    WriteFile(second, input);
    const std::vector<std::string> args =
        c.dict ? std::vector<std::string>{kDictProgram, "sort", "-i", first, second}
               : std::vector<std::string>{kProgram, in, first, "-s"};
    ScratchDir logs;
    int endedBy = 0;
    const ProgramRun run = RunWithSignalAtRename(args, c.signal, c.renameFails, logs.File("log"), endedBy);
    EXPECT_EQ(endedBy, c.signal) << c.name << ": " << run.err;
    // The outcome is reported before the signal ends the run.
    if (c.renameFails) {
      EXPECT_NE(run.err.find(c.dict ? first : "Can't generate'" + first + "' file"), std::string::npos)
          << c.name << ": " << run.err;
    }
    EXPECT_EQ(ReadFile(first), c.renameFails ? input : sorted) << c.name;
    EXPECT_EQ(ReadFile(second), input) << c.name << ": the next file was edited";
    EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"first.json", "in.json", "second.json"})) << c.name;
    if (!c.renameFails) {
      // The folder is synced after the rename, before the signal ends the run.
      const std::string log = ReadFile(logs.File("log"));
      const size_t rename = log.find("rename");
      ASSERT_NE(rename, std::string::npos) << c.name << ": " << log;
      EXPECT_NE(log.find("fsync(", rename), std::string::npos) << c.name << ": " << log;
    }
  }
}

TEST(InterruptedSaveTest, AFolderReplacedByALinkMidSaveFailsTheSaveAndKeepsNothing) {
  ScratchDir dir;
  const std::string in = dir.File("in"), folder = dir.File("d"), victim = dir.File("victim");
  const std::string input = LargeDictionary();
  ASSERT_EQ(::mkfifo(in.c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(victim.c_str(), 0755), 0);
  WriteFile(folder + "/out.json", "old");
  WriteFile(victim + "/out.json", "the other folder's file");
  FedRun run({kProgram, in, folder + "/out.json", "-s"}, in);
  run.Feed(std::string_view(input).substr(0, input.size() / 2));
  // mv d d.orig; ln -s victim d
  ASSERT_EQ(::rename(folder.c_str(), dir.File("d.orig").c_str()), 0);
  ASSERT_EQ(::symlink("victim", folder.c_str()), 0);
  run.Feed(std::string_view(input).substr(input.size() / 2));
  run.EndInput();
  const ProgramRun ended = run.Wait();
  EXPECT_EQ(ended.status, 0);
  EXPECT_EQ(ended.err, "Can't generate'" + folder + "/out.json' file");
  EXPECT_EQ(ReadFile(dir.File("d.orig/out.json")), "old");
  EXPECT_EQ(ReadFile(victim + "/out.json"), "the other folder's file");
  for (const std::string& each : {dir.File("d.orig"), victim}) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(each))
      names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"out.json"}) << each;
  }
}

TEST(InterruptedSaveTest, AnInputThatNeverSendsMakesNothingAtTheOutput) {
  ScratchDir dir;
  const std::string in = dir.File("in"), out = dir.File("out.json");
  ASSERT_EQ(::mkfifo(in.c_str(), 0600), 0);
  FedRun run({kProgram, in, out, "-s"}, in);
  run.Feed("  \n");  // white space only: not yet a start
  ::usleep(200 * 1000);
  // Nothing the program holds open lies in the output's folder but its
  // input: no folder, no file, named or not.
  const std::string fds = "/proc/" + std::to_string(run.pid()) + "/fd";
  for (const auto& entry : std::filesystem::directory_iterator(fds)) {
    std::error_code error;
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (target != in) {
      EXPECT_NE(target.rfind(dir.path(), 0), 0u) << target;
    }
  }
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"in"});
  run.EndInput();
  const ProgramRun ended = run.Wait();
  EXPECT_EQ(ended.status, 0);
  EXPECT_EQ(ended.err, "Can't open '" + in + "' file for reading");
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"in"});
}

}  // namespace
}  // namespace korva::testing
