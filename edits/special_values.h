// The special-value scan behind report, sort and delete mode, and the
// standard special values it and the recode preparation append.
#ifndef KORVA_EDITS_SPECIAL_VALUES_H_
#define KORVA_EDITS_SPECIAL_VALUES_H_

#include <cstdio>
#include <string>
#include <vector>

#include "dictionary/dictionary_file.h"
#include "dictionary/model.h"
#include "edits/mode.h"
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
void AppendStandardSpecials(std::vector<CDictValue>& values, int itemLength, int specialFlags);

// Appends the standard NOTAPPL value.
void AppendNotApplValue(CDictVSet& vset, int itemLength);

// The kinds of special value met in one value set. Values whose isSpecial is
// not set, and special codes other than the three kinds, count as none.
struct FoundKinds {
  bool notAppl = false;
  bool missing = false;
  bool deflt = false;

  bool any() const { return notAppl || missing || deflt; }
  bool operator==(const FoundKinds&) const = default;
};

// The kinds of special value `vset` holds.
FoundKinds FindSpecialKinds(const CDictVSet& vset);

// Removes from `vset` the special values that `mode` drops
// (DropsSpecialValue), keeping the order of the rest, and returns the kinds
// it met, whether removed or not.
FoundKinds ScanValueSet(CDictVSet& vset, Mode mode);

// Sort mode on one value set of an item `itemLength` long: its MISSING and
// NOTAPPL values give way to one standard MISSING and one standard NOTAPPL
// value at its end, each only where its kind was present.
void SortValueSet(CDictVSet& vset, int itemLength);

// Sort mode, or delete mode (every MISSING, NOTAPPL and DEFAULT value
// removed), on every value set of `dict`.
void SortSpecialValues(CDataDict& dict);
void DeleteSpecialValues(CDataDict& dict);

// Report mode: appends to `text` one line for each value set of `dict` that
// holds special values, in walk order, formatted
//   "%c %-32s %-32s %7s %7s %7s\n"
// with 'A' (alphanumeric item) or 'N', the item's name, the value set's name,
// and "NOTAPPL", "MISSING", "DEFAULT" or nothing for each kind; a name longer
// than 32 bytes is written whole.
void ReportSpecialValues(const CDataDict& dict, std::string& text);

// Appends the report line of a value set of `item` in which `found` were met.
void AppendReportLine(std::string& text, const CDictItem& item, const CDictVSet& vset,
                      const FoundKinds& found);

// `mode` (report, sort or delete) as an edit at the grain of values, for a
// stream: in sort and delete mode each value set comes out as SortValueSet
// and ScanValueSet leave it in memory; in report mode each value set that
// holds special values appends its report line (AppendReportLine) to the
// notes, as ReportSpecialValues does.
ValueEdit SpecialValueEdit(Mode mode);

// The worker of report, sort and delete mode: reads the dictionary at
// `inputPath` once, in chunks, and
// - neither flag: writes the report lines to `report` once the whole input
//   has been read, and saves nothing;
// - sortFlag: sorts its special values;
// - deleteFlag (which wins over sortFlag): deletes them;
// in sort and delete mode writing the edited dictionary to `outputPath`
// while it reads (StreamEditDictionary). Returns kSucceeded,
// kCannotOpenFirstFile when the input cannot be read or is not a dictionary
// (nothing is then written anywhere), kCannotSave when the save fails (the
// output path keeps what it held), or kCannotWriteReport when `report`
// refused its lines. Running out of memory is one of these failures, never
// an exception.
int ScanSpecialValues(const char* inputPath, const char* outputPath, bool sortFlag, bool deleteFlag,
                      std::FILE* report, FileSystem& fs);

// The same on the real file system, with the report on standard output.
inline int ScanSpecialValues(const char* inputPath, const char* outputPath, bool sortFlag, bool deleteFlag,
                             std::FILE* report = stdout) {
  return ScanSpecialValues(inputPath, outputPath, sortFlag, deleteFlag, report, FileSystem::Default());
}

}  // namespace korva

#endif  // KORVA_EDITS_SPECIAL_VALUES_H_
