// Runs report, sort or delete mode through the streaming editor, with the
// command line of korva-specials, so the benchmarks can time the two paths
// side by side.
//   korva-stream-scan IN            report
//   korva-stream-scan IN OUT -s|-d  sort or delete
#include "edits/stream_scan.h"

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc == 2)
    return korva::StreamSpecialValues(argv[1], nullptr, false, false) == korva::kSucceeded ? 1 : 0;
  if (argc != 4) {
    std::fprintf(stderr, "usage: korva-stream-scan IN [OUT -s|-d]\n");
    return 2;
  }
  const bool sort = std::strcmp(argv[3], "-s") == 0;
  const bool del = std::strcmp(argv[3], "-d") == 0;
  return korva::StreamSpecialValues(argv[1], argv[2], sort, del) == korva::kSucceeded ? 1 : 0;
}
