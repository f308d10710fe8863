/*
 * Parses the codebook command line into a CodebookRequest, has WriteCodebookFile produce the
 * document and turns its outcome into a message and an exit status. ParseOptions fills the request
 * through the two lambdas. The checks on the values run after it, so -h wins over an unknown
 * format or a missing operand, and nothing is opened until they pass.
 */
#include "app/korva_dict_codebook.h"

#include "edits/codebook.h"

namespace korva {

int RunCodebookCommand(const std::vector<std::string>& args, std::string_view help, Printer& out,
                       Printer& err) {
  CodebookRequest request;
  std::string output = "-";
  std::vector<std::string> operands;
  bool wantsHelp = false;
  // Kept until parsing is over: if set returned false for a bad format, ParseOptions would report
  // an unknown option instead.
  std::string badFormat;
  const auto takesValue = [](std::string_view option) {
    return option == "--format" || option == "--data" || option == "-o" || option == "--output";
  };
  const auto set = [&](std::string_view option, const std::string& value) {
    if (option == "--format") {
      if (value == "text") {
        request.format = CodebookFormat::kText;
      } else if (value == "csv") {
        request.format = CodebookFormat::kCsv;
      } else if (value == "json") {
        request.format = CodebookFormat::kJson;
      } else if (value == "html") {
        request.format = CodebookFormat::kHtml;
      } else {
        badFormat = value;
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
  if (!badFormat.empty())
    return UsageError(err, "codebook: unknown format '" + badFormat + "' (text, csv, json or html)");
  if (operands.size() != 1) return UsageError(err, "codebook: needs one dictionary FILE");
  if (operands[0] == "-" && request.dataPath == "-")
    return UsageError(err, "codebook: FILE and DATAFILE cannot both be standard input");
  // "-": standard input, which the library reads as any other file.
  const std::string path = operands[0] == "-" ? "/dev/stdin" : operands[0];
  int fd = -1;
  // Descriptor() flushes the Printer first, so the library's direct writes come after whatever was
  // printed. For a named output fd stays -1 and the path is passed instead.
  if (output == "-") {
    fd = out.Descriptor();
    if (fd < 0) return kDictTrouble;  // reported once all is done
  }
  const CodebookOutcome outcome =
      WriteCodebookFile(request, path, output == "-" ? std::string() : output, fd);
  if (!outcome.error.ok()) {
    const bool saving = outcome.error.kind == ErrorKind::kCannotSave;
    // The message names the file at fault: the output when saving failed, the data file when
    // dataFault is set, otherwise the dictionary.
    const std::string where = saving              ? (output == "-" ? std::string("standard output") : output)
                              : outcome.dataFault ? request.dataPath
                                                  : path;
    Diagnose(err, where, outcome.error);
    // Only a refused dictionary gives kDictFound; a refused data file counts as trouble, like a
    // failed read or save.
    return outcome.error.kind == ErrorKind::kRefused && !outcome.dataFault ? kDictFound : kDictTrouble;
  }
  return kDictSuccess;
}

}  // namespace korva
