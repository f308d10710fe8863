#include "edits/special_values.h"

#include <algorithm>
#include <string>

#include "edits/walk.h"

namespace korva {
namespace {

enum class Mode { kReport, kSort, kDelete };

// Which kinds the scan of one value set met.
struct Found {
  bool notAppl = false;
  bool missing = false;
  bool deflt = false;
  bool any() const { return notAppl || missing || deflt; }
};

CDictValue StandardValue(SpecialCode code, int itemLength) {
  CDictValue value;
  CDictVPair pair;
  if (code == MISSING) {
    value.label = "Missing";
    value.keyword = "MISSING";
    pair.from.assign(static_cast<size_t>(std::max(itemLength, 0)), '9');
  } else {
    value.label = "NotAppl";
    value.keyword = "NOTAPPL";
    // One blank right-aligned in a field of the item's width.
    pair.from.assign(static_cast<size_t>(std::max(itemLength, 1)), ' ');
  }
  value.isSpecial = true;
  value.specialCode = code;
  value.AddVPair(pair);
  return value;
}

// Classifies the values of `vset`, removing those the mode drops.
Found ScanValues(CDictVSet& vset, Mode mode) {
  Found found;
  FilterValues(vset, [&](const CDictValue& value) {
    if (!value.isSpecial) return true;
    switch (value.specialCode) {
      case MISSING: found.missing = true; return mode == Mode::kReport;
      case NOTAPPL: found.notAppl = true; return mode == Mode::kReport;
      case DEFAULT: found.deflt = true; return mode != Mode::kDelete;
      default: return true;
    }
  });
  return found;
}

void ReportLine(std::FILE* report, const CDictItem& item, const CDictVSet& vset, const Found& found) {
  std::fprintf(report, "%c %-32s %-32s %7s %7s %7s\n", item.contentType != 0 ? 'A' : 'N', item.name.c_str(),
               vset.name.c_str(), found.notAppl ? "NOTAPPL" : "", found.missing ? "MISSING" : "",
               found.deflt ? "DEFAULT" : "");
}

}  // namespace

void AppendStandardSpecials(CDictVSet& vset, int itemLength, int specialFlags) {
  if (specialFlags & kWantMissing) vset.AddValue(StandardValue(MISSING, itemLength));
  if (specialFlags & kWantNotAppl) vset.AddValue(StandardValue(NOTAPPL, itemLength));
}

void AppendNotApplValue(CDictVSet& vset, int itemLength) {
  AppendStandardSpecials(vset, itemLength, kWantNotAppl);
}

int ScanSpecialValues(const char* inputPath, const char* outputPath, bool sortFlag, bool deleteFlag,
                      std::FILE* report) {
  const Mode mode = deleteFlag ? Mode::kDelete : sortFlag ? Mode::kSort : Mode::kReport;
  CDataDict dict;
  if (!dict.Open(inputPath, false)) return kCannotOpenFirstFile;

  ForEachValueSet(dict, [&](CDictItem& item, CDictVSet& vset) {
    const Found found = ScanValues(vset, mode);
    if (!found.any()) return;
    switch (mode) {
      case Mode::kReport: ReportLine(report, item, vset, found); break;
      case Mode::kSort:
        AppendStandardSpecials(vset, item.length,
                               (found.missing ? kWantMissing : 0) | (found.notAppl ? kWantNotAppl : 0));
        break;
      case Mode::kDelete: break;
    }
  });

  if (mode == Mode::kReport) {
    return std::fflush(report) == 0 && !std::ferror(report) ? kSucceeded : kCannotWriteReport;
  }
  return outputPath != nullptr && dict.Save(outputPath) ? kSucceeded : kCannotSave;
}

}  // namespace korva
