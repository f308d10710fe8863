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

enum class ExportTarget { kSpss, kR, kStata, kDdi };

struct ExportRequest {
  ExportTarget target = ExportTarget::kSpss;
  // The fixed-width data file the output reads; empty: the output labels
  // data already read; "-": standard input, which only the R script reads.
  // The output names exactly this file (see DataFileName), or nothing is
  // written.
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
  // Set with a kRefused error when the target cannot name the data file.
  bool dataPathFault = false;
  // Set with a kRefused error when the output is the dictionary or the data
  // file itself (the same file, under any name or link).
  bool outputFault = false;
  std::vector<ExportWarning> warnings;
};

// Reads the dictionary at `inputPath` twice from one opening, in chunks (a
// pipe read again from the copy kept of it): first to check its meaning
// and take the names the items ask for, which no rename takes; then an item
// at a time, its value sets a value at a time. Writes the target's text to
// `outputPath` as every save does (whole or not at all), or to the open
// descriptor `fd` when `outputPath` is empty, once the whole input has been
// read and accepted. What must wait (the sections of the output, an item's
// first value set) waits in SpillBuffers: memory does not grow with the
// dictionary but by the hashes kept to make names unique (8 bytes a valid
// name asked for, about 40 a name given), an item's special codes, each
// once (about 20 bytes a code), and, while an item is made, the hash of each
// value it labels (8 bytes), by which two codes of one value are labelled
// once.
ExportOutcome ExportDictionaryFile(const ExportRequest& request, const std::string& inputPath,
                                   const std::string& outputPath, int fd,
                                   FileSystem& fs = FileSystem::Default());

// The data file's name as the target's output writes it, so that the
// target opens exactly that file and runs nothing; empty, with the reason in
// `why`, when the target cannot name it safely.
std::string DataFileName(ExportTarget target, const std::string& path, std::string& why);

// The output's name for the target: "SPSS", "R", "Stata" or "DDI".
const char* ExportTargetName(ExportTarget target);

}  // namespace korva

#endif  // KORVA_EDITS_EXPORT_H_
