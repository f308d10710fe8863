/*
 * Checks a data file against the layout its dictionary describes. The caller collects options with
 * TakesDataCheckValue and SetDataCheckOption, asks DataCheckUsage whether they fit together, then
 * runs CheckDataFile. That reads the layout first, because both the report and the data reader
 * work from it.
 */
#include "app/korva_dict_data.h"

#include "edits/data_check.h"
#include "edits/data_file.h"

namespace korva {

bool TakesDataCheckValue(std::string_view option) { return option == "--data" || option == "--format"; }

// Takes whatever is not "--data" as "--format", so ask TakesDataCheckValue about the option first.
void SetDataCheckOption(std::string_view option, const std::string& value, DataCheckArguments& arguments) {
  if (option == "--data") {
    arguments.hasData = true;
    arguments.data = value;
  } else {
    arguments.hasFormat = true;
    arguments.format = value;
  }
}

std::string DataCheckUsage(const DataCheckArguments& arguments, size_t operands) {
  // The format defaults to "text", so only hasFormat tells a given format from the default.
  if (arguments.hasFormat && !arguments.hasData) return "'--format' goes with '--data'";
  if (arguments.format != "text" && arguments.format != "csv" && arguments.format != "json")
    return "unknown format '" + arguments.format + "' (text, csv or json)";
  if (arguments.hasData && arguments.data.empty()) return "'--data' needs a file";
  if (arguments.hasData && operands != 1) return "'--data' takes one dictionary";
  return {};
}

int CheckDataFile(const std::string& dictionary, const DataCheckArguments& arguments, bool verbose,
                  Printer& out, Printer& err) {
  const std::string& data = arguments.data;
  const std::string& format = arguments.format;
  DataLayout layout;
  if (const Error error = ReadDataLayout(FileSystem::Default(), dictionary, layout); !error.ok()) {
    Diagnose(err, dictionary, error);
    return kDictFound;
  }
  const DataCheckFormat how = format == "csv"    ? DataCheckFormat::kCsv
                              : format == "json" ? DataCheckFormat::kJson
                                                 : DataCheckFormat::kText;
  // CSV and JSON lines go to `out` alone, so messages on `err` do not mix with them.
  Printer& to = how == DataCheckFormat::kText ? err : out;
  DataFaultReport report(layout, data, how, [&to](std::string_view line) { to.Write(line); });
  const DataReadResult result = ReadDataFile(FileSystem::Default(), data, layout, report);
  if (!result.error.ok()) {
    Diagnose(err, data, result.error);
    return kDictFound;
  }
  if (how == DataCheckFormat::kText && (verbose || report.errors() + report.warnings() > 0))
    err.Write(report.Summary(result));
  // Warnings alone still give kDictSuccess; a single error gives kDictFound.
  return report.errors() > 0 ? kDictFound : kDictSuccess;
}

}  // namespace korva
