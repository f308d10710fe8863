// The operations of the program, and what each removes from a value set.
#ifndef KORVA_EDITS_MODE_H_
#define KORVA_EDITS_MODE_H_

#include <cstdint>

#include "dictionary/model.h"

namespace korva {

// One per operation a command line can ask for.
enum class Mode {
  kReport,  // list the value sets holding special values; change nothing
  kSort,    // one standard MISSING and NOTAPPL value at the end of each value set
  kDelete,  // remove every MISSING, NOTAPPL and DEFAULT value
  kRecode,  // ready listed items for a not-applicable recode
};

// The mode of the scan worker's two flags: delete wins over sort, and
// neither is a report.
constexpr Mode ScanModeOf(bool sortFlag, bool deleteFlag) {
  return deleteFlag ? Mode::kDelete : sortFlag ? Mode::kSort : Mode::kReport;
}

// Whether `mode` removes a special value (isSpecial set) of `code` from its
// value set. Codes other than the three kinds are never removed.
constexpr bool DropsSpecialValue(Mode mode, int32_t code) {
  switch (mode) {
    case Mode::kReport: return false;
    case Mode::kSort: return code == MISSING || code == NOTAPPL;
    case Mode::kDelete: return code == MISSING || code == NOTAPPL || code == DEFAULT;
    case Mode::kRecode: return code == NOTAPPL;
  }
  return false;
}

}  // namespace korva

#endif  // KORVA_EDITS_MODE_H_
