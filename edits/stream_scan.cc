#include "edits/stream_scan.h"

#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "dictionary/json_stream.h"
#include "edits/special_values.h"
#include "edits/walk.h"

namespace korva {

// BEGIN copy of the classification in special_values.cc; keep the two equal.
bool ScanValueSet(const CDictItem& item, CDictVSet& vset, ScanMode mode, std::string& report) {
  bool notAppl = false, missing = false, deflt = false;
  FilterValues(vset, [&](const CDictValue& value) {
    if (!value.isSpecial) return true;
    switch (value.specialCode) {
      case MISSING: missing = true; return mode == ScanMode::kReport;
      case NOTAPPL: notAppl = true; return mode == ScanMode::kReport;
      case DEFAULT: deflt = true; return mode != ScanMode::kDelete;
      default: return true;
    }
  });
  if (!notAppl && !missing && !deflt) return false;
  switch (mode) {
    case ScanMode::kReport: {
      const auto line = [&](char* out, size_t size) {
        return std::snprintf(out, size, "%c %-32s %-32s %7s %7s %7s\n", item.contentType != 0 ? 'A' : 'N',
                             item.name.c_str(), vset.name.c_str(), notAppl ? "NOTAPPL" : "",
                             missing ? "MISSING" : "", deflt ? "DEFAULT" : "");
      };
      const size_t start = report.size();
      const int length = line(nullptr, 0);
      if (length <= 0) return false;
      report.resize(start + static_cast<size_t>(length) + 1);
      line(report.data() + start, static_cast<size_t>(length) + 1);
      report.resize(start + static_cast<size_t>(length));
      return false;
    }
    case ScanMode::kSort:
      AppendStandardSpecials(vset, item.length, (missing ? kWantMissing : 0) | (notAppl ? kWantNotAppl : 0));
      return missing || notAppl;
    case ScanMode::kDelete: return true;
  }
  return true;
}
// END copy.

int StreamSpecialValues(const char* inputPath, const char* outputPath, bool sortFlag, bool deleteFlag,
                        std::FILE* report, FileSystem& fs) {
  const ScanMode mode = deleteFlag ? ScanMode::kDelete : sortFlag ? ScanMode::kSort : ScanMode::kReport;
  const std::string input = inputPath;
  const ValueSetVisitor scan = [mode](const CDictItem& item, CDictVSet& vset, std::string& notes) {
    return ScanValueSet(item, vset, mode, notes);
  };
  // Reads the whole input without writing anything: what a failed save
  // still needs, to say whether the input was at fault.
  const auto inputIsADictionary = [&] {
    StreamTarget target;
    return StreamDictionaryFile(
               fs, input, [](const CDictItem&, CDictVSet&, std::string&) { return false; }, target)
        .ok();
  };

  if (mode == ScanMode::kReport) {
    StreamTarget target;
    if (!StreamDictionaryFile(fs, input, scan, target).ok()) return kCannotOpenFirstFile;
    const std::string& lines = target.notes;
    const bool written = std::fwrite(lines.data(), 1, lines.size(), report) == lines.size();
    return written && std::fflush(report) == 0 && !std::ferror(report) ? kSucceeded : kCannotWriteReport;
  }
  if (outputPath == nullptr) return inputIsADictionary() ? kCannotSave : kCannotOpenFirstFile;
  const std::string output = outputPath;

  // A device, a FIFO or a socket cannot take the text back: it gets it only
  // once the whole input has been found good.
  struct stat st;
  if (fs.Stat(output, st) == 0 && !S_ISREG(st.st_mode)) {
    std::string text;
    StreamTarget target;
    target.sink = [&text](std::string_view piece) {
      text.append(piece);
      return true;
    };
    if (!StreamDictionaryFile(fs, input, scan, target).ok()) return kCannotOpenFirstFile;
    const Error saved = ReplaceFileAtomically(
        output, [&text](const TextSink& sink) { return sink(text); }, fs);
    return saved.ok() ? kSucceeded : kCannotSave;
  }

  bool produced = false;
  Error inputError;
  const Error saved = ReplaceFileAtomically(
      output,
      [&](const TextSink& sink) {
        produced = true;
        StreamTarget target;
        target.sink = sink;
        inputError = StreamDictionaryFile(fs, input, scan, target);
        return inputError.ok() && !target.sinkFailed;
      },
      fs);
  if (saved.ok()) return kSucceeded;
  // A save that failed before the input was read whole may hide a fault of
  // the input, which counts first, as it does when the input is loaded
  // before the save.
  if (!produced) return inputIsADictionary() ? kCannotSave : kCannotOpenFirstFile;
  return inputError.ok() ? kCannotSave : kCannotOpenFirstFile;
}

}  // namespace korva
