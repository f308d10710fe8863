// Report, sort and delete mode in one pass over the input dictionary, in
// memory bounded by its largest value set rather than by the file.
#ifndef KORVA_EDITS_STREAM_SCAN_H_
#define KORVA_EDITS_STREAM_SCAN_H_

#include <cstdio>
#include <string>

#include "dictionary/file_io.h"
#include "dictionary/model.h"
#include "edits/results.h"

namespace korva {

enum class ScanMode { kReport, kSort, kDelete };

// The scan of one value set: in report mode appends its report line to
// `report` when it holds MISSING, NOTAPPL or DEFAULT values; in sort mode
// replaces its MISSING and NOTAPPL values by the standard ones at its end; in
// delete mode removes them and its DEFAULT values. Returns whether it may
// have changed the value set.
// TODO(edits): replace by the shared one-value-set scan of special_values.h
// once it lands; this copy must give exactly what ScanSpecialValues gives.
bool ScanValueSet(const CDictItem& item, CDictVSet& vset, ScanMode mode, std::string& report);

// Does what ScanSpecialValues does, with the same results, reading the input
// once in chunks and writing the output while it reads:
// - report mode writes the lines to `report` only once the whole input has
//   been read and found a dictionary;
// - sort and delete mode save through ReplaceFileAtomically; a fault found
//   late in the input removes the temporary file, so nothing is written.
// Unlike the model loader it reads files of any size.
int StreamSpecialValues(const char* inputPath, const char* outputPath, bool sortFlag, bool deleteFlag,
                        std::FILE* report, FileSystem& fs);

inline int StreamSpecialValues(const char* inputPath, const char* outputPath, bool sortFlag, bool deleteFlag,
                               std::FILE* report = stdout) {
  return StreamSpecialValues(inputPath, outputPath, sortFlag, deleteFlag, report, FileSystem::Default());
}

}  // namespace korva

#endif  // KORVA_EDITS_STREAM_SCAN_H_
