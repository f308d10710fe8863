/*
 * Finds special values in value sets, drops the ones a mode rejects and appends standard
 * replacements, either in memory or during a streamed copy. In memory, ScanValueSet collects the
 * kinds while it filters, and SortValueSet then feeds those kinds to AppendStandardSpecials. The
 * streamed form splits the same work into two callbacks: one judges a value and records its kind
 * as a bit, the other reads the bits when the value set ends. ScanSpecialValues runs that form on
 * files and turns the outcome into a result code.
 */
#include "edits/special_values.h"

#include <algorithm>
#include <new>
#include <string>
#include <string_view>

#include "dictionary/dictionary_file.h"
#include "edits/walk.h"

namespace korva {
namespace {

CDictValue StandardValue(SpecialCode code, int itemLength) {
  CDictValue value;
  CDictVPair pair;
  if (code == MISSING) {
    value.label = "Missing";
    value.keyword = "MISSING";
    // A negative length is raised to 0 before the cast, which would otherwise turn it into a huge
    // size. Length 3 gives "999", length 0 an empty string.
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

// Flags are only ever set here, so two MISSING values count the same as one.
void Note(FoundKinds& found, const CDictValue& value) {
  if (!value.isSpecial) return;
  switch (value.specialCode) {
    case MISSING: found.missing = true; break;
    case NOTAPPL: found.notAppl = true; break;
    case DEFAULT: found.deflt = true; break;
    default: break;
  }
}

}  // namespace

void AppendStandardSpecials(CDictVSet& vset, int itemLength, int specialFlags) {
  AppendStandardSpecials(vset.values, itemLength, specialFlags);
}

void AppendStandardSpecials(std::vector<CDictValue>& values, int itemLength, int specialFlags) {
  if (specialFlags & kWantMissing) values.push_back(StandardValue(MISSING, itemLength));
  if (specialFlags & kWantNotAppl) values.push_back(StandardValue(NOTAPPL, itemLength));
}

void AppendNotApplValue(CDictVSet& vset, int itemLength) {
  AppendStandardSpecials(vset, itemLength, kWantNotAppl);
}

FoundKinds FindSpecialKinds(const CDictVSet& vset) {
  FoundKinds found;
  for (const CDictValue& value : vset.values) Note(found, value);
  return found;
}

FoundKinds ScanValueSet(CDictVSet& vset, Mode mode) {
  FoundKinds found;
  // The kind is noted before the verdict, so a value about to be removed still counts; returning
  // true keeps the value.
  FilterValues(vset, [&](const CDictValue& value) {
    Note(found, value);
    return !value.isSpecial || !DropsSpecialValue(mode, value.specialCode);
  });
  return found;
}

void SortValueSet(CDictVSet& vset, int itemLength) {
  const FoundKinds found = ScanValueSet(vset, Mode::kSort);
  // The scan has already removed the old values, so only `found` still knows which kinds to
  // restore. DEFAULT values stay where they are and need no flag.
  AppendStandardSpecials(vset, itemLength,
                         (found.missing ? kWantMissing : 0) | (found.notAppl ? kWantNotAppl : 0));
}

void SortSpecialValues(CDataDict& dict) {
  ForEachValueSet(dict, [](CDictItem& item, CDictVSet& vset) { SortValueSet(vset, item.length); });
}

void DeleteSpecialValues(CDataDict& dict) {
  ForEachValueSet(dict, [](CDictItem&, CDictVSet& vset) { ScanValueSet(vset, Mode::kDelete); });
}

void ReportSpecialValues(const CDataDict& dict, std::string& text) {
  ForEachValueSet(dict, [&](const CDictItem& item, const CDictVSet& vset) {
    const FoundKinds found = FindSpecialKinds(vset);
    if (found.any()) AppendReportLine(text, item, vset, found);
  });
}

namespace {

// `field` padded with blanks to `width` bytes, after it or before it; a
// longer one is kept whole.
void AppendField(std::string& text, std::string_view field, size_t width, bool alignLeft) {
  // Unsigned subtraction needs the test first: 32 - 33 would wrap to an enormous pad.
  const size_t pad = field.size() < width ? width - field.size() : 0;
  if (!alignLeft) text.append(pad, ' ');
  text.append(field);
  if (alignLeft) text.append(pad, ' ');
}

}  // namespace

void AppendReportLine(std::string& text, const CDictItem& item, const CDictVSet& vset,
                      const FoundKinds& found) {
  // The line printf's "%c %-32s %-32s %7s %7s %7s\n" makes, built by hand:
  // it is written once per value set.
  text.push_back(item.contentType != 0 ? 'A' : 'N');
  text.push_back(' ');
  AppendField(text, item.name, 32, true);
  text.push_back(' ');
  AppendField(text, vset.name, 32, true);
  text.push_back(' ');
  // An absent kind still fills its 7 columns with blanks, so the later kinds stay in their places.
  AppendField(text, found.notAppl ? "NOTAPPL" : "", 7, false);
  text.push_back(' ');
  AppendField(text, found.missing ? "MISSING" : "", 7, false);
  text.push_back(' ');
  AppendField(text, found.deflt ? "DEFAULT" : "", 7, false);
  text.push_back('\n');
}

namespace {

// The kinds met so far, as bits of an edit's state.
constexpr uint32_t kMetMissing = 1;
constexpr uint32_t kMetNotAppl = 2;
constexpr uint32_t kMetDefault = 4;

// State 5, for instance, unpacks to MISSING and DEFAULT.
FoundKinds KindsOf(uint32_t state) {
  FoundKinds found;
  found.missing = (state & kMetMissing) != 0;
  found.notAppl = (state & kMetNotAppl) != 0;
  found.deflt = (state & kMetDefault) != 0;
  return found;
}

}  // namespace

ValueEdit SpecialValueEdit(Mode mode) {
  ValueEdit edit;
  // `mode` is captured by copy because the callbacks run after this function has returned. The
  // kinds go into `state`, not into the closure, so one edit can serve many value sets.
  edit.value = [mode](const CDictItem&, const CDictVSet&, CDictValue& value, uint32_t& state, std::string&) {
    if (!value.isSpecial) return ValueFate::kKeep;
    switch (value.specialCode) {
      case MISSING: state |= kMetMissing; break;
      case NOTAPPL: state |= kMetNotAppl; break;
      case DEFAULT: state |= kMetDefault; break;
      default: break;
    }
    return DropsSpecialValue(mode, value.specialCode) ? ValueFate::kDrop : ValueFate::kKeep;
  };
  edit.end = [mode](const CDictItem& item, const CDictVSet& vset, uint32_t state,
                    std::vector<CDictValue>& more, std::string& notes) {
    const FoundKinds found = KindsOf(state);
    if (mode == Mode::kReport && found.any()) AppendReportLine(notes, item, vset, found);
    if (mode == Mode::kSort) {
      // The standard values go to `more`, sized by this item's length; flags of 0 add nothing.
      AppendStandardSpecials(more, item.length,
                             (found.missing ? kWantMissing : 0) | (found.notAppl ? kWantNotAppl : 0));
    }
  };
  return edit;
}

int ScanSpecialValues(const char* inputPath, const char* outputPath, bool sortFlag, bool deleteFlag,
                      std::FILE* report, FileSystem& fs) {
  const Mode mode = ScanModeOf(sortFlag, deleteFlag);
  const bool saves = mode != Mode::kReport;
  try {
    StreamedEdit edit =
        StreamEditDictionary(inputPath, saves ? outputPath : nullptr, SpecialValueEdit(mode), fs);
    // A bad input is reported ahead of any save failure, so a null output path yields kCannotSave
    // only when the input loaded.
    if (!edit.load.ok()) return kCannotOpenFirstFile;
    if (saves) return outputPath != nullptr && edit.save.ok() ? kSucceeded : kCannotSave;
    // The lines go out only now, so a run that fails part way prints none.
    // Many of them wait in a temporary file, and come back a piece at a time.
    const bool written = edit.notes.ReadBack([report](std::string_view lines) {
      return std::fwrite(lines.data(), 1, lines.size(), report) == lines.size();
    });
    // fwrite may only fill the stream's buffer, so a full device can show up first at the flush.
    return written && std::fflush(report) == 0 && !std::ferror(report) ? kSucceeded : kCannotWriteReport;
  } catch (const std::bad_alloc&) {
    return saves ? kCannotSave : kCannotWriteReport;
  }
}

}  // namespace korva
