#include "app/korva_dict_edits.h"

#include <algorithm>

#include "edits/diff.h"
#include "edits/file_edits.h"
#include "edits/special_value_list.h"

namespace korva {
namespace {

// The command line of one of these commands.
struct EditArguments {
  std::string command;
  std::vector<std::string> operands;
  bool help = false;
  bool inPlace = false;
  bool dryRun = false;
  bool hasOutput = false;
  std::string output;
  bool hasItems = false;
  std::string items;
  std::string format = "text";
};

// Reads the options of sort, delete, recode or report (ParseOptions).
bool ParseEditArguments(const std::vector<std::string>& args, EditArguments& parsed, Printer& err) {
  const std::string& command = args[0];
  parsed.command = command;
  const bool edits = command != "report";
  const auto takesValue = [&](std::string_view option) {
    return (edits && (option == "-o" || option == "--output")) ||
           (command == "recode" && option == "--items") || (!edits && option == "--format");
  };
  const auto set = [&](std::string_view option, const std::string& value) {
    if (takesValue(option)) {
      if (option == "--items") {
        parsed.hasItems = true;
        parsed.items = value;
      } else if (option == "--format") {
        parsed.format = value;
      } else {
        parsed.hasOutput = true;
        parsed.output = value;
      }
    } else if (edits && option == "--dry-run") {
      parsed.dryRun = true;
    } else if (edits && (option == "-i" || option == "--in-place")) {
      parsed.inPlace = true;
    } else {
      return false;
    }
    return true;
  };
  return ParseOptions(args, parsed.operands, parsed.help, takesValue, set, err);
}

// What is wrong with the arguments of sort, delete or recode; empty when
// nothing is.
std::string EditArgumentsProblem(const EditArguments& arguments) {
  if (arguments.operands.empty()) return "no file named";
  if (arguments.hasOutput && arguments.inPlace) return "'-o' and '-i' exclude each other";
  if (arguments.hasOutput && arguments.operands.size() > 1)
    return "'-o' takes one input file; '-i' edits several";
  if (arguments.command == "recode" && !arguments.hasItems) return "'--items LIST' names the items to recode";
  return "";
}

// Prints what the edit would change in each file, as diff prints it; with
// more than one file each line starts with the file's name.
int DryRun(const EditArguments& arguments, const FileEdit& edit, Printer& out, Printer& err) {
  int status = kDictSuccess;
  const bool named = arguments.operands.size() > 1;
  for (const std::string& path : arguments.operands) {
    std::vector<DictChange> changes;
    if (const Error error = PreviewEdit(edit, path, changes); !error.ok()) {
      Diagnose(err, path, error);
      status = kDictFound;
      continue;
    }
    for (const DictChange& change : changes) out.Line((named ? path + ": " : "") + FormatChange(change));
  }
  return status;
}

int Edit(const EditArguments& arguments, Printer& out, Printer& err) {
  if (const std::string problem = EditArgumentsProblem(arguments); !problem.empty()) {
    return UsageError(err, arguments.command + ": " + problem);
  }
  FileEdit edit;
  edit.mode = arguments.command == "sort"     ? Mode::kSort
              : arguments.command == "delete" ? Mode::kDelete
                                              : Mode::kRecode;
  if (edit.mode == Mode::kRecode) {
    if (const Error error = ReadItemListFile(arguments.items, edit.listed); !error.ok()) {
      Diagnose(err, arguments.items, error);
      return kDictFound;
    }
  }
  if (arguments.dryRun) return DryRun(arguments, edit, out, err);
  int status = kDictSuccess;
  for (const std::string& path : arguments.operands) {
    const bool toStandardOutput = !arguments.inPlace && (!arguments.hasOutput || arguments.output == "-");
    Error error;
    if (toStandardOutput) {
      const int fd = out.Descriptor();
      if (fd < 0) break;  // reported once all is done
      error = EditDictionaryToDescriptor(edit, path, fd);
    } else {
      error = EditDictionaryFile(edit, path, arguments.inPlace ? path : arguments.output);
    }
    if (error.ok()) continue;
    status = kDictFound;
    if (error.kind != ErrorKind::kCannotSave) {
      Diagnose(err, path, error);
    } else {
      Diagnose(err,
               toStandardOutput    ? "standard output"
               : arguments.inPlace ? path
                                   : arguments.output,
               error);
    }
  }
  return status;
}

// Lists the special values of each file; the text form ends with the counts.
int Report(const EditArguments& arguments, Printer& out, Printer& err) {
  ListFormat format;
  if (arguments.format == "text") {
    format = ListFormat::kText;
  } else if (arguments.format == "csv") {
    format = ListFormat::kCsv;
  } else if (arguments.format == "json") {
    format = ListFormat::kJson;
  } else {
    return UsageError(err, "report: unknown format '" + arguments.format + "'; use text, csv or json");
  }
  if (arguments.operands.empty()) return UsageError(err, "report: no file named");
  size_t fileWidth = 0;
  for (const std::string& path : arguments.operands) fileWidth = std::max(fileWidth, path.size());
  out.Write(ListHeader(format, fileWidth));
  KindCounts counts;
  int status = kDictSuccess;
  for (const std::string& path : arguments.operands) {
    // A file's rows wait until it has been read to its end, so that a file
    // refused part way lists nothing, as it edits nothing.
    SpillBuffer rows;
    KindCounts fileCounts;
    Error error = ListSpecialValues(path, [&](const SpecialValueRow& row) {
      fileCounts.Add(row.value);
      rows.Append(FormatRow(row, format, fileWidth));
    });
    if (error.ok() && !rows.error().empty()) error = {ErrorKind::kUnreadable, rows.error()};
    if (!error.ok()) {
      Diagnose(err, path, error);
      status = kDictFound;
      continue;
    }
    for (const auto& [code, count] : fileCounts.byCode) counts.byCode[code] += count;
    if (!rows.ReadBack([&](std::string_view piece) { return out.Write(piece); }) && !rows.error().empty()) {
      Diagnose(err, path, {ErrorKind::kUnreadable, rows.error()});
      status = kDictFound;
    }
  }
  if (format == ListFormat::kText) out.Write(FormatCounts(counts));
  return status;
}

}  // namespace

bool IsEditCommand(const std::string& command) {
  return command == "sort" || command == "delete" || command == "recode" || command == "report";
}

int RunEditCommand(const std::vector<std::string>& args, std::string_view help, Printer& out, Printer& err) {
  EditArguments arguments;
  if (!ParseEditArguments(args, arguments, err)) return kDictTrouble;
  if (arguments.help) {
    out.Write(help);
    return kDictSuccess;
  }
  if (arguments.command == "report") return Report(arguments, out, err);
  return Edit(arguments, out, err);
}

}  // namespace korva
