// Classifies arbitrary argument vectors (words separated by NUL bytes) and
// checks the rules every classification keeps.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "app/command_line.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> words(1, "korva-specials");
  // One argument is open before any byte is read, so a NUL only starts the next: "a", NUL, "b"
  // gives argc 3, and a lone NUL gives two empty arguments.
  words.emplace_back();
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      words.emplace_back();
    } else {
      words.back().push_back(static_cast<char>(data[i]));
    }
  }
  // Empty input takes the open argument back, which is how argc 1 is reached.
  if (size == 0) words.pop_back();
  std::vector<const char*> argv;
  // Pointers are taken only once words has stopped growing, as growth could move the strings.
  for (const std::string& w : words) argv.push_back(w.c_str());
  const int argc = static_cast<int>(argv.size());
  const std::optional<korva::Mode> mode = korva::ClassifyCommandLine(argc, argv.data());

  using korva::Mode;
  if (argc != 2 && argc != 4 && mode) std::abort();
  if (argc == 2 && mode && *mode != Mode::kReport) std::abort();
  if (argc == 4 && !mode) std::abort();
  if (argc == 4 && mode == Mode::kRecode) {
    for (const char* sw : {"-s", "-sort", "-d", "-del"}) {
      if (std::strcmp(argv[3], sw) == 0) std::abort();
    }
  }
  return 0;
}
