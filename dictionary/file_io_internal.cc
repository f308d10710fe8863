// What the rooms of the store share: see file_io_internal.h.
#include "dictionary/file_io_internal.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

namespace korva {
namespace file_io_internal {

std::string Describe(const char* step, const std::string& path) {
  return std::string(step) + " '" + path + "': " + std::strerror(errno);
}

std::string TemporaryName() {
  static std::mt19937_64 random{std::random_device{}() ^ static_cast<uint64_t>(::getpid())};
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string name = ".korva-XXXXXXXXXX";
  for (size_t i = name.size() - 10; i < name.size(); ++i)
    name[i] = kLetters[random() % (sizeof kLetters - 1)];
  return name;
}

HeldAfterSave heldAfterSave;

}  // namespace file_io_internal

using file_io_internal::heldAfterSave;

void TakeHeldSignal() {
  if (!heldAfterSave.held) return;
  heldAfterSave.held = false;
  // What the caller wrote of the outcome goes out before the signal ends
  // the process.
  std::fflush(nullptr);
  ::pthread_sigmask(SIG_SETMASK, &heldAfterSave.old, nullptr);
}

}  // namespace korva
