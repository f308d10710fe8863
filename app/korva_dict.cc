/*
 * Carries out one korva-dict command line, from its words to an exit status. The first word picks
 * the command: check, fmt and diff have their options read into one record and are done here,
 * while the others receive the whole argument list and do their own reading. Files are streamed
 * through the dictionary library, results go to one printer and diagnostics to another. A
 * command's status is provisional, because standard output is finished only after the command
 * returns, and a failure there turns the status into kDictTrouble.
 */
#include "app/korva_dict.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "app/korva_dict_codebook.h"
#include "app/korva_dict_data.h"
#include "app/korva_dict_edits.h"
#include "app/korva_dict_export.h"
#include "app/korva_dict_output.h"
#include "dictionary/dictionary_file.h"
#include "dictionary/json_member_names.h"
#include "dictionary/json_writer.h"
#include "edits/diff.h"
#include "edits/file_edits.h"
#include "edits/meaning_check.h"

namespace korva {
namespace {

// Printed for -h and --help here and also handed to the edit, export and codebook commands, so
// there is one text for all. The exit statuses it promises are the kDict constants; a change to
// either has to be made in both.
constexpr char kHelp[] =
    "Usage: korva-dict check [-v] FILE...\n"
    "  or:  korva-dict check [-v] --data DATAFILE [--format text|csv|json] FILE\n"
    "  or:  korva-dict fmt [--check] FILE...\n"
    "  or:  korva-dict fmt FILE -o OUT\n"
    "  or:  korva-dict diff [--json] OLD NEW\n"
    "  or:  korva-dict sort|delete [--dry-run | --check] [-o OUT | -i] FILE...\n"
    "  or:  korva-dict recode --items LIST [--strict] [--dry-run | --check]\n"
    "                         [-o OUT | -i] FILE...\n"
    "  or:  korva-dict report [--format text|csv|json] FILE...\n"
    "  or:  korva-dict export --to spss|r|stata [--data DATAFILE] [-o OUT] FILE\n"
    "  or:  korva-dict codebook [--data DATAFILE] [--format text|csv|json|html]\n"
    "                           [-o OUT] FILE\n"
    "Check, format, compare and edit KORVA data dictionary files.\n"
    "\n"
    "  check            load each FILE; for one that is refused, print\n"
    "                   FILE:LINE:COLUMN: error: REASON (the column counts bytes)\n"
    "                   and warn of a member named one slip from a known one:\n"
    "                   FILE:LINE:COLUMN: warning: unknown member 'NAME' of ...\n"
    "                   and tell every fault of meaning (names, columns, codes,\n"
    "                   type codes) as FILE:LINE:COLUMN: error|warning: ...;\n"
    "                   with --data, then the data file against the dictionary:\n"
    "                   DATAFILE:LINE:COLUMN: error|warning: ITEM: REASON\n"
    "  fmt              rewrite each FILE in place in the canonical layout;\n"
    "                   a file already in it is left untouched\n"
    "  diff             list the differences between two dictionaries, one per line\n"
    "  sort             one standard MISSING and NOTAPPL value at the end of each\n"
    "                   value set that held one, as korva-specials -s does\n"
    "  delete           remove every MISSING, NOTAPPL and DEFAULT value, as -d does\n"
    "  recode           ready the items named in LIST for a not-applicable recode,\n"
    "                   as korva-specials' recode mode does\n"
    "  report           list every special value, one row each\n"
    "  export           write SPSS/PSPP syntax, an R script or a Stata do-file that\n"
    "                   reads DATAFILE (or labels data already read), each special\n"
    "                   value a missing value with its label\n"
    "  codebook         document each item: its columns, type, values and labels;\n"
    "                   with --data, the count and share of each code, the codes\n"
    "                   in no value, the totals by kind\n"
    "\n"
    "  -v, --verbose    check: also print 'FILE: ok' for each good file\n"
    "  --check          fmt: write nothing; exit 1 when a file is not canonical\n"
    "  -o, --output=OUT fmt: write to OUT instead, '-' for standard output\n"
    "  --json           diff: one JSON object per line\n"
    "  -o, --output=OUT sort, delete, recode: write the result of the one FILE to\n"
    "                   OUT, '-' for standard output (the default without -i)\n"
    "  -i, --in-place   sort, delete, recode: replace each FILE with its result;\n"
    "                   a file that would not change is not written\n"
    "  --dry-run        sort, delete, recode: write nothing; print what would\n"
    "                   change, as diff prints it\n"
    "  --check          sort, delete, recode: write nothing; print 'FILE: would\n"
    "                   change' and exit 1 for each file the edit would change\n"
    "  --items=LIST     recode: the file listing the items, one name a line\n"
    "  --strict         recode: exit 1 when a line of LIST names no item\n"
    "  FILE or LIST '-' standard input, once a command line (fmt: with -o or --check)\n"
    "  --format=FORMAT  report: text (the default), csv or json (one object a line)\n"
    "  --data=DATAFILE  check: the fixed-width data file to check, '-' for standard\n"
    "                   input\n"
    "  --format=FORMAT  check --data: text (the default: the first 20 faults of\n"
    "                   each item and kind, then a summary), csv or json (every\n"
    "                   fault, one object a line) on standard output\n"
    "  --to=TARGET      export: spss, r, stata or ddi (DDI Codebook 2.5)\n"
    "  --data=DATAFILE  export: the fixed-width data file the output reads (not ddi)\n"
    "  -o, --output=OUT export: write to OUT, '-' for standard output (the default)\n"
    "  --data=DATAFILE  codebook: the fixed-width data file to count\n"
    "  --format=FORMAT  codebook: text (the default), csv, json or html (one page)\n"
    "  -o, --output=OUT codebook: write to OUT, '-' for standard output (the default)\n"
    "  -h, --help       print this help and exit\n"
    "  --version        print the version and exit\n"
    "\n"
    "Exit status: 0 success, no problem or no difference; 1 check: a file refused,\n"
    "with an error of meaning, or not readable; fmt --check: a file not canonical;\n"
    "diff: differences found; 2 usage error; fmt: a file that cannot be loaded or\n"
    "saved; diff: a file that cannot be loaded; standard output that cannot be\n"
    "written. sort, delete, recode and report: 0 success; 1 a file refused or not\n"
    "saved (the others are still done), --check: a file would change, recode\n"
    "--strict: a line of LIST names no item; 2 usage error, or (report, --dry-run)\n"
    "standard output that cannot be written. export: 0 written, warnings or not;\n"
    "1 the dictionary refused (an error of meaning too); 2 usage\n"
    "error, a file that cannot be read, or the output not saved. codebook: the\n"
    "same as export.\n";

// The command line of one command: its options and its operands.
struct Arguments {
  // The file names in command-line order. How many are allowed is left to each command, so parsing
  // accepts an empty list.
  std::vector<std::string> operands;
  bool verbose = false;
  // The options that check --data brings with it, filled by SetDataCheckOption and judged later by
  // DataCheckUsage.
  DataCheckArguments data;
  bool check = false;
  bool json = false;
  // Kept apart from the name, so that an output option is recognised as given whatever its value
  // is.
  bool hasOutput = false;
  std::string output;
  bool help = false;
};

// Reads the options of check, fmt or diff (ParseOptions).
bool ParseArguments(const std::string& command, const std::vector<std::string>& args, Arguments& parsed,
                    Printer& err) {
  // Tells the parser which options are followed by a value. The answer depends on the command: -o
  // takes one under fmt, but under diff it does not and is then turned down by the setter below.
  const auto takesValue = [&](std::string_view option) {
    return (command == "fmt" && (option == "-o" || option == "--output")) ||
           (command == "check" && TakesDataCheckValue(option));
  };
  // Stores one option, or returns false when the command does not have it. That keeps options from
  // leaking between commands: --json is stored for diff and refused for fmt, so a command need not
  // check for options that are not its own.
  const auto set = [&](std::string_view option, const std::string& value) {
    if (command == "check" && TakesDataCheckValue(option)) {
      SetDataCheckOption(option, value, parsed.data);
    } else if (takesValue(option)) {
      // The data options of check were taken by the branch above, so what still takes a value here
      // can only be fmt's output option.
      parsed.hasOutput = true;
      parsed.output = value;
    } else if (command == "check" && (option == "-v" || option == "--verbose")) {
      parsed.verbose = true;
    } else if (command == "fmt" && option == "--check") {
      parsed.check = true;
    } else if (command == "diff" && option == "--json") {
      parsed.json = true;
    } else {
      return false;
    }
    return true;
  };
  return ParseOptions(args, parsed.operands, parsed.help, takesValue, set, err);
}

// Checks the usage first, so nothing is read on a bad command line, then takes the files one by
// one. A refused file does not stop the rest: with a bad first file and a good second one, both
// are read and the result is kDictFound.
int Check(const Arguments& arguments, Printer& out, Printer& err) {
  if (arguments.operands.empty()) return UsageError(err, "check: no file named");
  if (StandardInputTwice(arguments.operands))
    return UsageError(err, "check: '-' (standard input) may stand once");
  // An empty string means the data options fit together and suit the number of files.
  if (const std::string usage = DataCheckUsage(arguments.data, arguments.operands.size()); !usage.empty())
    return UsageError(err, "check: " + usage);
  if (arguments.data.hasData && arguments.operands[0] == "-")
    return UsageError(err, "check: with --data, the dictionary must be a file (it is read twice)");
  int status = kDictSuccess;
  for (const std::string& operand : arguments.operands) {
    const std::string path = Shown(operand);
    // Starts afresh for each file and is shared with the callback below, which must therefore not
    // outlive this pass of the loop.
    bool refused = false;
    MeaningCheck meaning([&](const MeaningFault& fault) {
      err.Line(path + ":" + std::to_string(fault.line) + ":" + std::to_string(fault.column) +
               (fault.error ? ": error: " : ": warning: ") + fault.message);
      // Only an error refuses the file, and a later warning cannot undo it. A file with nothing
      // but warnings still counts as good and is called ok under -v.
      refused = refused || fault.error;
    });
    StreamVisitor visit;
    StreamTarget readOnly;
    // A member one slip from a known one is warned of as the reader meets
    // it, so a refused file is warned of up to its fault; the faults of
    // meaning are told with it in file order.
    readOnly.unknownMember = [&](std::span<const Member> known, std::string_view name, int64_t line,
                                 int64_t column) {
      // A name that is not close to a known one passes without a word.
      if (const std::optional<NearMember> near = NearKnownMember(known, name)) {
        // The leading false marks a warning, so a misspelt member alone does not refuse the file.
        // It goes through the meaning check rather than straight to the printer, to take its place
        // among the other faults.
        meaning.Add({false, line, column,
                     "unknown member " + Quoted(std::string(name)) + " of " + std::string(near->object) +
                         "; did you mean " + Quoted(std::string(near->known)) + "?"});
      }
    };
    // Has to happen before the streaming call, since the check sees the file through these two
    // objects.
    meaning.Attach(visit, readOnly);
    const Error error = StreamDictionaryFile(FileSystem::Default(), InputPath(operand), visit, readOnly);
    // Comes before the refused flag is tested, so that a fault told as late as this still counts.
    // It also puts the faults of meaning ahead of the load error.
    meaning.Finish();
    if (!error.ok()) {
      Diagnose(err, path, error);
      refused = true;
    }
    if (refused) {
      status = kDictFound;
      // Skips the ok line and the data check: data is compared only with a dictionary that was
      // accepted.
      continue;
    }
    if (arguments.verbose) out.Line(path + ": ok");
    if (arguments.data.hasData)
      status = std::max(status, CheckDataFile(operand, arguments.data, arguments.verbose, out, err));
  }
  return status;
}

// Formats each file in up to two reads: the first compares it with the canonical layout, the
// second writes. A file already in the layout is thus never written. A file in trouble is reported
// and the loop goes on.
int Format(const Arguments& arguments, Printer& out, Printer& err) {
  if (arguments.operands.empty()) return UsageError(err, "fmt: no file named");
  // Several inputs would all be written to the same output.
  if (arguments.hasOutput && arguments.operands.size() > 1) {
    return UsageError(err, "fmt: '-o' takes one input file");
  }
  if (arguments.hasOutput && arguments.check)
    return UsageError(err, "fmt: '--check' writes nothing; drop '-o'");
  if (StandardInputTwice(arguments.operands))
    return UsageError(err, "fmt: '-' (standard input) may stand once");
  const bool readsStandardInput =
      std::find(arguments.operands.begin(), arguments.operands.end(), "-") != arguments.operands.end();
  // Without -o the target is the input itself, which standard input cannot be; --check is let
  // through because it writes nothing.
  if (readsStandardInput && !arguments.hasOutput && !arguments.check) {
    return UsageError(err, "fmt: standard input cannot be rewritten in place; give '-o OUT'");
  }
  int status = kDictSuccess;
  for (const std::string& operand : arguments.operands) {
    const std::string shown = Shown(operand);
    const std::string path = InputPath(operand);
    // There is no earlier content to compare with on standard output, so this case skips the
    // comparison and always writes.
    if (arguments.hasOutput && arguments.output == "-") {
      // Standard output gets the text only once the whole input is read;
      // it waits in a private temporary file past a bound.
      const int fd = out.Descriptor();
      if (fd < 0) break;  // reported once all is done
      const StreamedEdit edit = StreamEditToDescriptor(path, fd, StreamVisitor());
      if (!edit.load.ok()) {
        // A load error is blamed on the input and a save error on the output, so the message names
        // the side that failed.
        Diagnose(err, shown, edit.load);
        status = kDictTrouble;
      } else if (!edit.save.ok()) {
        Diagnose(err, "standard output", edit.save);
        status = kDictTrouble;
      }
      continue;
    }
    // In place, the file is compared with its own layout. With -o it is the output's present
    // content that counts: if OUT already holds the right text, it is left alone.
    const std::string target = arguments.hasOutput ? arguments.output : path;
    // A pipe or a device can be read only once: it is formatted in one read.
    struct stat input {};
    // A failed Stat also counts as a single read, so a missing file skips the comparison and gets
    // its error from the writing call below.
    const bool once =
        !arguments.check && (FileSystem::Default().Stat(path, input) != 0 || !S_ISREG(input.st_mode));
    bool same = false;
    // When only one read is possible, an empty Error stands in for the comparison and same stays
    // false, which leads straight to the write.
    if (const Error error = once ? Error() : CompareWithLayout(FileSystem::Default(), path, target, same);
        !error.ok()) {
      Diagnose(err, shown, error);
      status = kDictTrouble;
      continue;
    }
    if (same) continue;
    if (arguments.check) {
      err.Line(shown + ": not in the canonical layout");
      // Taking the larger value keeps earlier trouble: a file that failed to load (2) followed by
      // one not in the layout (1) still ends with 2.
      status = std::max(status, kDictFound);
      continue;
    }
    // A second read, writing the layout while it reads.
    const StreamedEdit edit = StreamEditDictionary(path, target.c_str(), StreamVisitor());
    if (!edit.load.ok()) {
      Diagnose(err, shown, edit.load);
      status = kDictTrouble;
    } else if (!edit.save.ok()) {
      Diagnose(err, target, edit.save);
      status = kDictTrouble;
    }
  }
  return status;
}

// Compares two files and returns kDictFound when they differ. Trouble with either file outranks
// differences, so a caller can trust that 0 or 1 means both were loaded.
int Diff(const Arguments& arguments, Printer& out, Printer& err) {
  if (arguments.operands.size() != 2) return UsageError(err, "diff: needs two files, OLD and NEW");
  if (StandardInputTwice(arguments.operands))
    return UsageError(err, "diff: '-' (standard input) may stand once");
  // Each change is printed as it is found: a member changed in many places
  // needs no list of its changes.
  const FileDiff found = DiffDictionaryFiles(
      InputPath(arguments.operands[0]), InputPath(arguments.operands[1]), [&](const DictChange& change) {
        out.Line(arguments.json ? FormatChangeJson(change) : FormatChange(change));
      });
  bool loaded = true;
  // The errors are indexed like the operands, and both are looked at before returning, so two bad
  // files are both reported in one run.
  for (int k = 0; k < 2; ++k) {
    if (!found.errors[k].ok()) {
      Diagnose(err, Shown(arguments.operands[k]), found.errors[k]);
      loaded = false;
    }
  }
  if (!loaded) return kDictTrouble;
  // No list of changes was kept, so the flag is the only record that there were any.
  return found.any ? kDictFound : kDictSuccess;
}

}  // namespace

// Picks the command and settles the final status. The command must be the first word, so in "-v
// check FILE" the -v is taken for an unknown command. The order of the branches matters: unknown
// names are ruled out before options are parsed, which lets the last branch assume diff.
int RunKorvaDict(const std::vector<std::string>& args, std::FILE* outStream, std::FILE* errStream) {
  Printer out(outStream);
  Printer err(errStream);
  int status = kDictSuccess;
  // An empty first word is treated like no command at all.
  const std::string command = args.empty() ? "" : args[0];
  if (command.empty()) {
    status = UsageError(err, "no command given");
  } else if (command == "-h" || command == "--help") {
    out.Write(kHelp);
  } else if (command == "--version") {
    out.Line("korva-dict " KORVA_VERSION);
  } else if (IsEditCommand(command)) {
    status = RunEditCommand(args, kHelp, out, err);
  } else if (command == "export") {
    status = RunExportCommand(args, kHelp, out, err);
  } else if (command == "codebook") {
    status = RunCodebookCommand(args, kHelp, out, err);
  } else if (command != "check" && command != "fmt" && command != "diff") {
    // Declared in the condition, the parsed arguments stay in scope for all the branches that
    // follow it.
    status = UsageError(err, "unknown command '" + command + "'");
  } else if (Arguments arguments; !ParseArguments(command, args, arguments, err)) {
    status = kDictTrouble;
  } else if (arguments.help) {
    // Help comes before the command's own checks, so it is printed even when no file is named.
    out.Write(kHelp);
  } else if (command == "check") {
    status = Check(arguments, out, err);
  } else if (command == "fmt") {
    status = Format(arguments, out, err);
  } else {
    status = Diff(arguments, out, err);
  }
  // Output can fail as late as this, so the result is checked once for every command. It overrides
  // what the command returned: a diff that found changes (1) but could not print them ends with 2.
  if (!out.Finish()) {
    err.Line(std::string("korva-dict: cannot write to standard output: ") + out.Reason());
    status = kDictTrouble;
  }
  // Finished last because the lines above may still add a message to it.
  err.Finish();
  return status;
}

}  // namespace korva
