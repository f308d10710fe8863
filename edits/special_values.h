// The special-value scan behind report, sort and delete mode, and the
// standard special values it and the recode preparation append.
#ifndef KORVA_EDITS_SPECIAL_VALUES_H_
#define KORVA_EDITS_SPECIAL_VALUES_H_

#include <cstdio>

#include "dictionary/model.h"
#include "edits/results.h"

namespace korva {

// Bits of AppendStandardSpecials' `specialFlags`; each equals its kind's code.
inline constexpr int kWantMissing = 1;
inline constexpr int kWantNotAppl = 2;

// Appends the standard MISSING value if bit 0 of `specialFlags` is set, then
// the standard NOTAPPL value if bit 1 is; other bits are ignored. Their pair's
// `from` is sized by `itemLength`: "9" repeated for MISSING, blanks (at least
// one) for NOTAPPL.
void AppendStandardSpecials(CDictVSet& vset, int itemLength, int specialFlags);

// Appends the standard NOTAPPL value.
void AppendNotApplValue(CDictVSet& vset, int itemLength);

// Loads the dictionary at `inputPath` and walks every value set:
// - neither flag: writes a line to `report` for each value set holding
//   MISSING, NOTAPPL or DEFAULT values, and saves nothing;
// - sortFlag: replaces the MISSING and NOTAPPL values of each value set by
//   one standard MISSING and one standard NOTAPPL value at its end, each only
//   where its kind was present;
// - deleteFlag (which wins over sortFlag): removes them and DEFAULT values.
// Sort and delete mode then save the dictionary under `outputPath`.
// Returns kSucceeded, kCannotOpenFirstFile when the input cannot be opened
// (nothing is then written anywhere), kCannotSave when the save fails (the
// output path keeps what it held), or kCannotWriteReport when `report`
// refused its lines.
int ScanSpecialValues(const char* inputPath, const char* outputPath, bool sortFlag, bool deleteFlag,
                      std::FILE* report);

// The same with the report on standard output.
inline int ScanSpecialValues(const char* inputPath, const char* outputPath, bool sortFlag, bool deleteFlag) {
  return ScanSpecialValues(inputPath, outputPath, sortFlag, deleteFlag, stdout);
}

}  // namespace korva

#endif  // KORVA_EDITS_SPECIAL_VALUES_H_
