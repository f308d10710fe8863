#include "app/command_line.h"

#include <strings.h>

#include <cstring>

namespace korva {
namespace {

constexpr const char* kHelpWords[] = {"?", "/?", "/h", "/help", "-h", "-help"};

bool IsHelpWord(const char* word) {
  for (const char* help : kHelpWords) {
    if (::strcasecmp(word, help) == 0) return true;
  }
  return false;
}

}  // namespace

Classification ClassifyCommandLine(int argc, const char* const* argv) {
  Classification c;
  bool usageWanted = false;
  if (argc == 2) usageWanted = IsHelpWord(argv[1]);
  if (argc == 4) {
    const char* word = argv[3];
    c.sortFlag = std::strcmp(word, "-s") == 0 || std::strcmp(word, "-sort") == 0;
    c.deleteFlag = std::strcmp(word, "-d") == 0 || std::strcmp(word, "-del") == 0;
  }
  if (argc != 2 && argc != 4) usageWanted = true;

  if (usageWanted) {
    c.mode = Mode::kUsage;
  } else if (argc == 2) {
    c.mode = Mode::kReport;
  } else if (c.sortFlag) {
    c.mode = Mode::kSort;
  } else if (c.deleteFlag) {
    c.mode = Mode::kDelete;
  } else {
    c.mode = Mode::kRecode;
  }
  return c;
}

}  // namespace korva
