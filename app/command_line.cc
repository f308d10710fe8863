/*
 * Chooses the mode by the word count first and by the words second, without looking at any file.
 */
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

std::optional<Mode> ClassifyCommandLine(int argc, const char* const* argv) {
  if (argc == 2) {
    if (IsHelpWord(argv[1])) return std::nullopt;
    return Mode::kReport;
  }
  // The count includes the program name, so 4 means three arguments and argv[3] below is the last
  // of them.
  if (argc != 4) return std::nullopt;
  const char* word = argv[3];
  if (std::strcmp(word, "-s") == 0 || std::strcmp(word, "-sort") == 0) return Mode::kSort;
  if (std::strcmp(word, "-d") == 0 || std::strcmp(word, "-del") == 0) return Mode::kDelete;
  return Mode::kRecode;
}

}  // namespace korva
