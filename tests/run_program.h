// Runs the built program as a separate process, for end-to-end tests.
#ifndef KORVA_TESTS_RUN_PROGRAM_H_
#define KORVA_TESTS_RUN_PROGRAM_H_

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "tests/test_support.h"

namespace korva::testing {

struct ProgramRun {
  int status = -1;  // the exit status, or -1 when the process did not exit
  std::string out;
  std::string err;
};

struct RunOptions {
  bool closeStdin = false;
  bool closeStdout = false;
  bool closeStderr = false;
  const char* stdoutPath = nullptr;  // instead of a capture file
  bool appendStdout = false;         // stdoutPath opened to append, as `>>` opens it
  // Given on standard input through a pipe, when set; else the test's own.
  std::optional<std::string> stdinText;
  long fileSizeLimit = -1;      // bytes, when >= 0
  long addressSpaceLimit = -1;  // bytes, when >= 0
  bool asUser = false;          // run as `user` and `group` instead of as the test
  uid_t user = 0;
  gid_t group = 0;
  // The folder the program starts in, so that an argument can be a bare
  // file name; the test's own folder when null.
  const char* workingDirectory = nullptr;
  // The program to start, instead of the one under test.
  const char* binary = nullptr;
};

inline ProgramRun RunProgram(const std::vector<std::string>& args, const RunOptions& options = {}) {
  ScratchDir capture;
  const std::string outPath = options.stdoutPath ? options.stdoutPath : capture.File("out");
  const std::string errPath = capture.File("err");
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // A process of its own writes the text, so that a program that reads
  // little of it neither blocks the test nor ends it by SIGPIPE.
  int input[2] = {-1, -1};
  pid_t writer = -1;
  if (options.stdinText && ::pipe(input) == 0) {
    writer = ::fork();
    if (writer == 0) {
      ::close(input[0]);
      const std::string& text = *options.stdinText;
      for (size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(input[1], text.data() + done, text.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      ::_exit(0);
    }
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (input[0] >= 0) {
      ::dup2(input[0], 0);
      ::close(input[0]);
      ::close(input[1]);
    }
    const int out =
        ::open(outPath.c_str(), O_WRONLY | O_CREAT | (options.appendStdout ? O_APPEND : O_TRUNC), 0644);
    const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::close(out);
    ::close(err);
    if (options.closeStdin) ::close(0);
    if (options.closeStdout) ::close(1);
    if (options.closeStderr) ::close(2);
    if (options.fileSizeLimit >= 0) {
      const rlimit limit{static_cast<rlim_t>(options.fileSizeLimit),
                         static_cast<rlim_t>(options.fileSizeLimit)};
      ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    if (options.addressSpaceLimit >= 0) {
      const rlimit limit{static_cast<rlim_t>(options.addressSpaceLimit),
                         static_cast<rlim_t>(options.addressSpaceLimit)};
      ::setrlimit(RLIMIT_AS, &limit);
    }
    if (options.asUser &&
        (::setgroups(0, nullptr) != 0 || ::setgid(options.group) != 0 || ::setuid(options.user) != 0)) {
      ::_exit(126);
    }
    if (options.workingDirectory != nullptr && ::chdir(options.workingDirectory) != 0) ::_exit(126);
    ::execv(options.binary != nullptr ? options.binary : KORVA_BINARY, argv.data());
    ::_exit(127);
  }
  if (input[0] >= 0) {
    ::close(input[0]);
    ::close(input[1]);
  }
  ProgramRun run;
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  if (writer > 0) ::waitpid(writer, nullptr, 0);
  if (WIFEXITED(wstatus)) run.status = WEXITSTATUS(wstatus);
  if (!options.stdoutPath) run.out = ReadFile(outPath);
  run.err = ReadFile(errPath);
  return run;
}

// Starts `binary` (the program under test unless said otherwise) with its
// output streams on /dev/null and returns its process id without waiting for
// it. `args` starts with the program name.
inline pid_t SpawnProgram(const std::vector<std::string>& args, const char* binary = KORVA_BINARY) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execv(binary, argv.data());
    ::_exit(127);
  }
  return pid;
}

}  // namespace korva::testing

#endif  // KORVA_TESTS_RUN_PROGRAM_H_
