#include "app/korva_dict_edits.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>

#include "dictionary/file_io.h"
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
  bool check = false;
  bool strict = false;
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
    } else if (edits && option == "--check") {
      parsed.check = true;
    } else if (command == "recode" && option == "--strict") {
      parsed.strict = true;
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
  if (arguments.check && (arguments.hasOutput || arguments.inPlace || arguments.dryRun))
    return "'--check' writes nothing; drop '-o', '-i' and '--dry-run'";
  const auto readsStandardInput = std::count(arguments.operands.begin(), arguments.operands.end(), "-");
  if (readsStandardInput > 1) return "'-' (standard input) may stand once";
  if (readsStandardInput > 0 && arguments.hasItems && arguments.items == "-")
    return "the item list and a file cannot both be standard input";
  if (readsStandardInput > 0 && arguments.inPlace) return "'-i' cannot replace standard input";
  return "";
}

// Prints what the edit would change in each file, as diff prints it; with
// more than one file each line starts with the file's name. A file's lines
// are made as it streams and wait, in memory up to a bound and past it in a
// temporary file, until it has been read to its end: a file refused part way
// lists nothing.
int DryRun(const EditArguments& arguments, const FileEdit& edit, Printer& out, Printer& err, bool& allRead) {
  int status = kDictSuccess;
  const bool named = arguments.operands.size() > 1;
  for (const std::string& path : arguments.operands) {
    SpillBuffer lines;
    const std::string prefix = named ? Shown(path) + ": " : "";
    Error error = PreviewEdit(edit, InputPath(path), [&](const DictChange& change) {
      lines.Append(prefix + FormatChange(change) + "\n");
    });
    if (error.ok() && !lines.error().empty()) error = {ErrorKind::kUnreadable, lines.error()};
    if (!error.ok()) {
      Diagnose(err, Shown(path), error);
      status = kDictFound;
      allRead = false;
      continue;
    }
    if (!lines.ReadBack([&out](std::string_view piece) { return out.Write(piece); }) &&
        !lines.error().empty()) {
      Diagnose(err, Shown(path), {ErrorKind::kUnreadable, lines.error()});
      status = kDictFound;
    }
  }
  return status;
}

// Says which files the edit would change, writing nothing.
int CheckOnly(const EditArguments& arguments, const FileEdit& edit, Printer& err, bool& allRead) {
  int status = kDictSuccess;
  for (const std::string& path : arguments.operands) {
    bool same = false;
    if (const Error error = CompareEditWith(edit, InputPath(path), InputPath(path), same); !error.ok()) {
      Diagnose(err, Shown(path), error);
      status = kDictFound;
      allRead = false;
    } else if (!same) {
      err.Line(Shown(path) + ": would change");
      status = kDictFound;
    }
  }
  return status;
}

// Whether `path` names a regular file: only one may already hold a result.
bool IsRegularFile(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

int Edit(const EditArguments& arguments, Printer& out, Printer& err) {
  if (const std::string problem = EditArgumentsProblem(arguments); !problem.empty()) {
    return UsageError(err, arguments.command + ": " + problem);
  }
  FileEdit edit;
  edit.mode = arguments.command == "sort"     ? Mode::kSort
              : arguments.command == "delete" ? Mode::kDelete
                                              : Mode::kRecode;
  UnmatchedItemNames unmatched;
  if (edit.mode == Mode::kRecode) {
    const auto add = [&unmatched](const ItemListRead& read) { unmatched.Add(read); };
    if (const Error error = ReadItemListFile(arguments.items, edit.listed, add); !error.ok()) {
      Diagnose(err, Shown(arguments.items), error);
      return kDictFound;
    }
    edit.seeItem = [&unmatched](std::string_view name) { unmatched.See(name); };
  }
  // The item list is compared with the items only when every file was read:
  // a name may stand in one that was not.
  bool allRead = true;
  int status = kDictSuccess;
  if (arguments.dryRun) {
    status = DryRun(arguments, edit, out, err, allRead);
  } else if (arguments.check) {
    status = CheckOnly(arguments, edit, err, allRead);
  } else {
    for (const std::string& operand : arguments.operands) {
      const std::string path = InputPath(operand);
      const bool toStandardOutput = !arguments.inPlace && (!arguments.hasOutput || arguments.output == "-");
      const std::string target = arguments.inPlace ? path : arguments.output;
      Error error;
      if (toStandardOutput) {
        const int fd = out.Descriptor();
        if (fd < 0) {
          allRead = false;
          break;  // reported once all is done
        }
        error = EditDictionaryToDescriptor(edit, path, fd);
      } else {
        // A file that already holds the result is left as it is: its time
        // and its inode stay.
        bool same = false;
        if (IsRegularFile(path) && IsRegularFile(target)) error = CompareEditWith(edit, path, target, same);
        if (error.ok() && !same) error = EditDictionaryFile(edit, path, target);
      }
      if (error.ok()) continue;
      status = kDictFound;
      if (error.kind != ErrorKind::kCannotSave) {
        allRead = false;
        Diagnose(err, Shown(operand), error);
      } else {
        Diagnose(err,
                 toStandardOutput    ? "standard output"
                 : arguments.inPlace ? operand
                                     : arguments.output,
                 error);
      }
    }
  }
  for (const UnmatchedItemNames::Miss& miss :
       allRead ? unmatched.Misses() : std::vector<UnmatchedItemNames::Miss>()) {
    std::string line = Shown(arguments.items) + ":" + std::to_string(miss.line) +
                       ": warning: no item named " + Quoted(miss.name);
    if (!miss.nearest.empty()) line += "; did you mean " + Quoted(miss.nearest) + "?";
    err.Line(line);
    if (arguments.strict) status = std::max(status, kDictFound);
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
  if (StandardInputTwice(arguments.operands))
    return UsageError(err, "report: '-' (standard input) may stand once");
  // The text form's columns are as wide as their widest cell: its rows wait,
  // as cells, until every file is read, then come out under the heading.
  const bool text = format == ListFormat::kText;
  SpillBuffer textRows;
  TextWidths widths;
  if (!text) out.Write(ListHeader(format));
  KindCounts counts;
  int status = kDictSuccess;
  for (const std::string& operand : arguments.operands) {
    const std::string path = Shown(operand);
    // A file's rows wait until it has been read to its end, so that a file
    // refused part way lists nothing, as it edits nothing.
    SpillBuffer rows;
    KindCounts fileCounts;
    TextWidths fileWidths;
    Error error = ListSpecialValues(InputPath(operand), [&](const SpecialValueRow& read) {
      // Standard input is named as the messages name it.
      SpecialValueRow named;
      if (operand == "-") {
        named = read;
        named.file = path;
      }
      const SpecialValueRow& row = operand == "-" ? named : read;
      fileCounts.Add(row.value);
      if (text) {
        const std::string cells = TextCells(row);
        fileWidths.Add(cells);
        rows.Append(cells);
      } else {
        rows.Append(FormatRow(row, format));
      }
    });
    if (error.ok() && !rows.error().empty()) error = {ErrorKind::kUnreadable, rows.error()};
    if (!error.ok()) {
      Diagnose(err, path, error);
      status = kDictFound;
      continue;
    }
    for (const auto& [code, count] : fileCounts.byCode) counts.byCode[code] += count;
    widths.Add(fileWidths);
    const bool copied = rows.ReadBack(
        [&](std::string_view piece) { return text ? textRows.Append(piece) : out.Write(piece); });
    if (!copied && !rows.error().empty()) {
      Diagnose(err, path, {ErrorKind::kUnreadable, rows.error()});
      status = kDictFound;
    } else if (!copied && !textRows.error().empty()) {
      Diagnose(err, path, {ErrorKind::kUnreadable, textRows.error()});
      status = kDictFound;
    }
  }
  if (!text) return status;
  out.Write(ListHeader(format, widths));
  std::string line;  // a row cut between two pieces
  const bool written = textRows.ReadBack([&](std::string_view piece) {
    for (size_t end; (end = piece.find('\n')) != std::string_view::npos; piece.remove_prefix(end + 1)) {
      line.append(piece.substr(0, end + 1));
      if (!out.Write(TextLine(line, widths))) return false;
      line.clear();
    }
    line.append(piece);
    return true;
  });
  if (!written && !textRows.error().empty()) {
    err.Line("korva-dict: report: " + textRows.error());
    status = kDictFound;
  }
  out.Write(FormatCounts(counts));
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
