// What the rooms of the store share (file_io_posix.cc, file_io_save.cc,
// file_io_spill.cc), and no one else sees: the wording of a failed call's
// reason, the names of temporary files, a folder held open, and the signals
// held back while a temporary file is named or written (SIGINT, SIGTERM and
// SIGHUP, and after a save until TakeHeldSignal; SIGXFSZ), with the threads
// that take none of them.
#ifndef KORVA_DICTIONARY_FILE_IO_INTERNAL_H_
#define KORVA_DICTIONARY_FILE_IO_INTERNAL_H_

#include <fcntl.h>
#include <signal.h>
#include <time.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <utility>

#include "dictionary/file_io.h"

namespace korva::file_io_internal {

// "STEP 'PATH': " and the text of errno.
std::string Describe(const char* step, const std::string& path);

// A name of fixed length, so that any name the system accepts for the
// output also leaves room for the temporary file.
std::string TemporaryName();

constexpr int kEndingSignalList[] = {SIGINT, SIGTERM, SIGHUP};

// The ending signals a save held back from its rename on and that came
// meanwhile: they stay held, so that the caller reports the save's outcome
// first, until TakeHeldSignal.
struct HeldAfterSave {
  bool held = false;
  sigset_t old;  // the mask to go back to
};
extern HeldAfterSave heldAfterSave;

// Blocks SIGINT, SIGTERM and SIGHUP for its lifetime, so that a temporary
// file gets its name and its removal on a signal in one step, and loses
// both in one step. A signal sent meanwhile is taken once it ends, unless
// HoldPast is called.
class EndingSignalsHeld {
 public:
  EndingSignalsHeld() {
    sigset_t signals;
    sigemptyset(&signals);
    for (const int signal : kEndingSignalList) sigaddset(&signals, signal);
    held_ = ::pthread_sigmask(SIG_BLOCK, &signals, &old_) == 0;
  }
  ~EndingSignalsHeld() {
    if (held_) ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  EndingSignalsHeld(const EndingSignalsHeld&) = delete;
  EndingSignalsHeld& operator=(const EndingSignalsHeld&) = delete;

  // Should one of the signals have come meanwhile, keeps them held past
  // this object's end, until TakeHeldSignal: at the caller's next load or
  // save, or at the process's exit.
  void HoldPast() {
    sigset_t pending;
    if (!held_ || ::sigpending(&pending) != 0) return;
    bool came = false;
    for (const int signal : kEndingSignalList)
      came = came || (sigismember(&pending, signal) == 1 && sigismember(&old_, signal) == 0);
    if (!came) return;
    static const bool atExit = std::atexit(TakeHeldSignal) == 0;
    if (!atExit) return;  // taken at once, as before
    if (!heldAfterSave.held) {
      heldAfterSave.old = old_;
      heldAfterSave.held = true;
    }
    held_ = false;
  }

 private:
  sigset_t old_;
  bool held_ = false;
};

// Starts `run` on a thread that takes none of the ending signals, so that
// one sent to the process reaches the thread that holds it back while a
// save renames its file.
template <class Run>
std::thread ThreadWithoutEndingSignals(Run run) {
  sigset_t signals, old;
  sigemptyset(&signals);
  for (const int signal : kEndingSignalList) sigaddset(&signals, signal);
  const bool blocked = ::pthread_sigmask(SIG_BLOCK, &signals, &old) == 0;
  try {
    std::thread thread(std::move(run));
    if (blocked) ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return thread;
  } catch (...) {
    if (blocked) ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    throw;
  }
}

// Holds SIGXFSZ back for its lifetime, so that a write past the file-size
// limit fails with EFBIG instead of ending the process. A signal raised
// meanwhile is taken off before the mask is restored.
class FileSizeSignalHeld {
 public:
  FileSizeSignalHeld() {
    sigemptyset(&signal_);
    sigaddset(&signal_, SIGXFSZ);
    held_ = ::pthread_sigmask(SIG_BLOCK, &signal_, &old_) == 0;
  }
  ~FileSizeSignalHeld() {
    if (!held_) return;
    sigset_t pending;
    if (!sigismember(&old_, SIGXFSZ) && ::sigpending(&pending) == 0 && sigismember(&pending, SIGXFSZ)) {
      const timespec now{0, 0};
      ::sigtimedwait(&signal_, nullptr, &now);
    }
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  FileSizeSignalHeld(const FileSizeSignalHeld&) = delete;
  FileSizeSignalHeld& operator=(const FileSizeSignalHeld&) = delete;

 private:
  sigset_t signal_;
  sigset_t old_;
  bool held_ = false;
};

// The folder of a save, open for the calls made at it; closed at the end.
class OpenFolder {
 public:
  OpenFolder(FileSystem& fs, const std::string& path) : fs_(fs) {
    fd_ = fs.Open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  }
  ~OpenFolder() {
    if (fd_ >= 0) fs_.Close(fd_);
  }
  OpenFolder(const OpenFolder&) = delete;
  OpenFolder& operator=(const OpenFolder&) = delete;
  int fd() const { return fd_; }

 private:
  FileSystem& fs_;
  int fd_ = -1;
};

}  // namespace korva::file_io_internal

#endif  // KORVA_DICTIONARY_FILE_IO_INTERNAL_H_
