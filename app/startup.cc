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
  return std::signal(SIGXFSZ, SIG_IGN) != SIG_ERR;
}

}  // namespace korva
