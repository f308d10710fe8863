// Runs report, sort or delete mode the way korva-specials did before it
// streamed: the whole dictionary loaded, edited in memory and saved. The
// benchmarks time it beside the program to show what streaming buys.
//   korva-model-scan IN            report
//   korva-model-scan IN OUT -s|-d  sort or delete
#include <cstdio>
#include <cstring>
#include <string>

#include "dictionary/dictionary_file.h"
#include "edits/special_values.h"

int main(int argc, char** argv) {
  using namespace korva;
  if (argc != 2 && argc != 4) {
    std::fprintf(stderr, "usage: korva-model-scan IN [OUT -s|-d]\n");
    return 2;
  }
  CDataDict dict;
  if (const Error error = LoadDictionary(argv[1], dict); !error.ok()) {
    std::fprintf(stderr, "%s: %s\n", argv[1], error.ToString().c_str());
    return 0;
  }
  if (argc == 2) {
    std::string lines;
    ReportSpecialValues(dict, lines);
    std::fwrite(lines.data(), 1, lines.size(), stdout);
    return 1;
  }
  if (std::strcmp(argv[3], "-d") == 0) {
    DeleteSpecialValues(dict);
  } else {
    SortSpecialValues(dict);
  }
  if (const Error error = SaveDictionary(dict, argv[2]); !error.ok()) {
    std::fprintf(stderr, "%s: %s\n", argv[2], error.ToString().c_str());
    return 0;
  }
  return 1;
}
