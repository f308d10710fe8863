#include "app/startup.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace korva {

bool InitializeRuntime() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open() takes the lowest free descriptor: this one, as the lower ones
    // are already open.
    if (::open("/dev/null", O_RDONLY) != fd) return false;
  }
  // A write past the file-size limit, or to a pipe or socket whose reader
  // went away, fails with EFBIG or EPIPE and is reported as any other
  // failed write, instead of ending the process.
  return std::signal(SIGXFSZ, SIG_IGN) != SIG_ERR && std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
}

}  // namespace korva
