#include "app/front_end.h"

#include <optional>

#include "app/command_line.h"
#include "app/startup.h"
#include "edits/recode.h"
#include "edits/special_values.h"

namespace korva {
namespace {

// Stands in for the program name when the system passed none.
constexpr const char* kDefaultProgramName = "korva-specials";

void WriteUsage(std::FILE* out, const char* program) {
  std::fprintf(out, "Use: %s ItemListFileName InputDicFileName OutputDicFileName\n", program);
  std::fprintf(out, "This utility generates NOTAPPL for the recode file\n");
  std::fprintf(out,
               "The columns 28-30 of the item label is filled with '-NA', all the text in value-set are "
               "deleted  and NOTAPPL is added\n");
  std::fprintf(out, "\n");
  std::fprintf(out, "ItemListFileName contains a list of items (one per line)\n");
  std::fprintf(out, "InputDicFileName and OutputDicFileName are KORVA dictionary names\n");
  std::fprintf(out, "\n");
  std::fprintf(out, "Use: %s InputDicFileName\n", program);
  std::fprintf(out,
               "This utility generates a list of all items having NOTAPPL/MISSING/DEFAULT values defined\n");
  std::fprintf(out, "\n");
  std::fprintf(out, "Use: %s InputDicFileName OutputDicFileName -s[ort]\n", program);
  std::fprintf(out, "This utility sort the special values: MISSING & NOTAPPL\n");
  std::fprintf(out, "\n");
  std::fprintf(out, "Use: %s InputDicFileName OutputDicFileName -d[elete]\n", program);
  std::fprintf(out, "This utility delete the special values: MISSING, DEFAULT & NOTAPPL\n");
  std::fprintf(out, "\n");
  std::fprintf(out, "InputDicFileName is a KORVA dictionary names\n");
  std::fprintf(out, "\n");
}

// The messages a run can end with. Each names at most one word of the
// command line; none ends with a newline.
enum class Message { kNone, kCannotOpen, kCannotGenerate, kCannotWriteReport };

void WriteMessage(std::FILE* out, Message message, const char* word) {
  switch (message) {
    case Message::kNone: break;
    case Message::kCannotOpen: std::fprintf(out, "Can't open '%s' file for reading", word); break;
    case Message::kCannotGenerate: std::fprintf(out, "Can't generate'%s' file", word); break;
    case Message::kCannotWriteReport: std::fprintf(out, "Can't write the report to standard output"); break;
  }
}

enum class Worker { kScan, kRecode };

Worker WorkerOf(Mode mode) { return mode == Mode::kRecode ? Worker::kRecode : Worker::kScan; }

// How a run ends for each result of each worker: the message, the position
// on the command line of the word it names (0: none), and the exit status.
// The program's success status is 1; a failure it reports ends with 0.
struct Outcome {
  Worker worker;
  int result;
  Message message;
  int word;
  int exitStatus;
};

constexpr Outcome kOutcomes[] = {
    {Worker::kScan, kSucceeded, Message::kNone, 0, 1},
    {Worker::kScan, kCannotOpenFirstFile, Message::kCannotOpen, 1, 0},
    {Worker::kScan, kCannotSave, Message::kCannotGenerate, 2, 0},
    {Worker::kScan, kCannotWriteReport, Message::kCannotWriteReport, 0, 0},
    {Worker::kRecode, kSucceeded, Message::kNone, 0, 1},
    {Worker::kRecode, kCannotOpenFirstFile, Message::kCannotOpen, 1, 0},
    {Worker::kRecode, kCannotOpenDictionary, Message::kCannotOpen, 2, 0},
    {Worker::kRecode, kCannotSave, Message::kCannotGenerate, 3, 0},
};

// A result the worker has no row for is a failure without a message.
constexpr Outcome kUnknownResult = {Worker::kScan, 0, Message::kNone, 0, 0};

const Outcome& OutcomeOf(Worker worker, int result) {
  for (const Outcome& outcome : kOutcomes) {
    if (outcome.worker == worker && outcome.result == result) return outcome;
  }
  return kUnknownResult;
}

}  // namespace

FrontEnd FrontEnd::Default() {
  FrontEnd frontEnd;
  frontEnd.initialize = InitializeRuntime;
  frontEnd.scan = [](const char* input, const char* output, bool sortFlag, bool deleteFlag) {
    return ScanSpecialValues(input, output, sortFlag, deleteFlag);
  };
  frontEnd.recode = PrepareRecode;
  return frontEnd;
}

int RunFrontEnd(int argc, const char* const* argv, const FrontEnd& frontEnd) {
  const std::optional<Mode> mode = ClassifyCommandLine(argc, argv);

  if (!frontEnd.initialize()) {
    std::fprintf(frontEnd.messages, "Fatal Error: MFC initialization failed\n");
    return 1;
  }
  if (!mode) {
    WriteUsage(frontEnd.messages, argc > 0 && argv[0] != nullptr ? argv[0] : kDefaultProgramName);
    return 0;
  }

  const Worker worker = WorkerOf(*mode);
  const int result = worker == Worker::kRecode
                         ? frontEnd.recode(argv[1], argv[2], argv[3])
                         : frontEnd.scan(argv[1], *mode == Mode::kReport ? nullptr : argv[2],
                                         *mode == Mode::kSort, *mode == Mode::kDelete);
  const Outcome& outcome = OutcomeOf(worker, result);
  WriteMessage(frontEnd.messages, outcome.message, outcome.word > 0 ? argv[outcome.word] : nullptr);
  return outcome.exitStatus;
}

}  // namespace korva
