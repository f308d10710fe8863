/*
 * Parses the export command line into an ExportRequest, has ExportDictionaryFile write the result
 * for the chosen target, then prints its errors or warnings. Combinations of target, data path and
 * operand are checked before the output descriptor is taken, so a usage error writes no output.
 * The first fault found in the outcome decides the exit status.
 */
#include "app/korva_dict_export.h"

#include "edits/export.h"

namespace korva {

int RunExportCommand(const std::vector<std::string>& args, std::string_view help, Printer& out,
                     Printer& err) {
  ExportRequest request;
  bool hasTarget = false;
  std::string output = "-";
  std::vector<std::string> operands;
  bool wantsHelp = false;
  // Reported after parsing, since a false return from set would be shown as an unknown option. It
  // is tested before hasTarget, which a bad target also sets.
  std::string badTarget;
  const auto takesValue = [](std::string_view option) {
    return option == "--to" || option == "--data" || option == "-o" || option == "--output";
  };
  const auto set = [&](std::string_view option, const std::string& value) {
    if (option == "--to") {
      hasTarget = true;
      if (value == "spss") {
        request.target = ExportTarget::kSpss;
      } else if (value == "r") {
        request.target = ExportTarget::kR;
      } else if (value == "stata") {
        request.target = ExportTarget::kStata;
      } else if (value == "ddi") {
        request.target = ExportTarget::kDdi;
      } else {
        badTarget = value;
      }
    } else if (option == "--data") {
      request.dataPath = value;
    } else if (option == "-o" || option == "--output") {
      output = value;
    } else {
      return false;
    }
    return true;
  };
  if (!ParseOptions(args, operands, wantsHelp, takesValue, set, err)) return kDictTrouble;
  if (wantsHelp) {
    out.Write(help);
    return kDictSuccess;
  }
  if (!badTarget.empty())
    return UsageError(err, "export: unknown target '" + badTarget + "' (spss, r, stata or ddi)");
  if (!hasTarget) return UsageError(err, "export: '--to' is needed (spss, r, stata or ddi)");
  if (operands.size() != 1) return UsageError(err, "export: needs one dictionary FILE");
  const std::string path = Shown(operands[0]);
  if (!request.dataPath.empty() && request.target == ExportTarget::kDdi)
    return UsageError(err, "export: '--data' is not taken by --to ddi: the document describes the data file");
  if (request.dataPath == "-" && request.target != ExportTarget::kR)
    return UsageError(err, std::string("export: '--data -' (standard input): the ") +
                               ExportTargetName(request.target) +
                               " output cannot read standard input; only --to r can");
  // Only the R target gets this far with "-" as data: "--to r --data - -" passes the two checks
  // above and stops here, as both would read the same stream.
  if (request.dataPath == "-" && operands[0] == "-")
    return UsageError(err, "export: standard input ('-') can be read once: as the dictionary or as --data");
  // Stays -1 for a named output; for standard output, Descriptor() flushes the Printer before the
  // library writes past its buffer.
  int fd = -1;
  if (output == "-") {
    fd = out.Descriptor();
    if (fd < 0) return kDictTrouble;  // reported once all is done
  }
  const ExportOutcome outcome =
      ExportDictionaryFile(request, InputPath(operands[0]), output == "-" ? std::string() : output, fd);
  // This fault and the next print the reason without a file name in front, unlike Diagnose below.
  // They differ in status: kDictTrouble here, kDictFound for the data path.
  if (outcome.outputFault) {
    err.Line("korva-dict: export: " + outcome.error.reason);
    return kDictTrouble;
  }
  if (outcome.dataPathFault) {
    err.Line("korva-dict: export: " + outcome.error.reason);
    return kDictFound;
  }
  if (!outcome.error.ok()) {
    const bool saving = outcome.error.kind == ErrorKind::kCannotSave;
    Diagnose(err, saving ? (output == "-" ? std::string("standard output") : output) : path, outcome.error);
    return outcome.error.kind == ErrorKind::kRefused ? kDictFound : kDictTrouble;
  }
  // Warnings do not change the exit status. With w.items at 3 a line says "3 items" and puts ",
  // ..." after the first name; with 1 it says "1 item" and the name alone.
  for (const ExportWarning& w : outcome.warnings) {
    err.Line(path + ": warning: " + ExportTargetName(request.target) + ": " + w.what + ": " +
             std::to_string(w.items) + (w.items == 1 ? " item" : " items") + " (" + Quoted(w.firstItem) +
             (w.items == 1 ? "" : ", ...") + "); see the comments in the output");
  }
  return kDictSuccess;
}

}  // namespace korva
