// korva-dict export: a dictionary carried into the analyst's tools, as
// SPSS/PSPP syntax, an R script or a Stata do-file that reads the
// fixed-width data file the dictionary describes (or labels data already
// read), each special value made a user-missing value with its label.
#ifndef KORVA_EDITS_EXPORT_H_
#define KORVA_EDITS_EXPORT_H_

#include <cstdint>
#include <string>
#include <vector>

#include "dictionary/dictionary_file.h"
#include "dictionary/error.h"

namespace korva {

enum class ExportTarget { kSpss, kR, kStata };

struct ExportRequest {
  ExportTarget target = ExportTarget::kSpss;
  // The fixed-width data file the output reads, as the output names it;
  // empty: the output labels data already read.
  std::string dataPath;
};

// What one export met that its target cannot hold as the dictionary says:
// each kind once, with how many items it touched and the first of them.
struct ExportWarning {
  std::string what;
  int64_t items = 0;
  std::string firstItem;
  bool operator==(const ExportWarning&) const = default;
};

struct ExportOutcome {
  // The input's error (not found, unreadable, refused by the reader), or a
  // kRefused one for a dictionary the target cannot be made from (its
  // records' type codes disagree, say: `dictionaryFault` set), or the
  // save's (kCannotSave). Nothing is written unless it is ok.
  Error error;
  bool dictionaryFault = false;
  std::vector<ExportWarning> warnings;
};

// Reads the dictionary at `inputPath` twice, in chunks: first for the names
// the items ask for, then an item at a time, its value sets a value at a
// time, and writes the target's text to `outputPath` as every save does
// (whole or not at all), or to the open descriptor `fd` when `outputPath` is
// empty, once the whole input has been read and accepted. What must wait
// (the sections of the output, an item's first value set) waits in
// SpillBuffers: memory does not grow with the dictionary but by the hashes
// kept to make names unique (8 bytes a valid name asked for, about 40 a name
// given) and an item's special codes, each once (about 20 bytes a code).
ExportOutcome ExportDictionaryFile(const ExportRequest& request, const std::string& inputPath,
                                   const std::string& outputPath, int fd,
                                   FileSystem& fs = FileSystem::Default());

// The output's name for the target: "SPSS", "R" or "Stata".
const char* ExportTargetName(ExportTarget target);

}  // namespace korva

#endif  // KORVA_EDITS_EXPORT_H_
