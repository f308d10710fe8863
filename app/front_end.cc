#include "app/front_end.h"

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

void WriteCannotOpen(std::FILE* out, const char* path) {
  std::fprintf(out, "Can't open '%s' file for reading", path);
}

void WriteCannotGenerate(std::FILE* out, const char* path) {
  std::fprintf(out, "Can't generate'%s' file", path);
}

void WriteScanMessage(std::FILE* out, int result, const char* const* argv) {
  switch (result) {
    case kCannotOpenFirstFile: WriteCannotOpen(out, argv[1]); break;
    case kCannotSave: WriteCannotGenerate(out, argv[2]); break;
    case kCannotWriteReport: std::fprintf(out, "Can't write the report to standard output"); break;
    default: break;
  }
}

void WriteRecodeMessage(std::FILE* out, int result, const char* const* argv) {
  switch (result) {
    case kCannotOpenFirstFile: WriteCannotOpen(out, argv[1]); break;
    case kCannotOpenDictionary: WriteCannotOpen(out, argv[2]); break;
    case kCannotSave: WriteCannotGenerate(out, argv[3]); break;
    default: break;
  }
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
  const Classification command = ClassifyCommandLine(argc, argv);

  if (!frontEnd.initialize()) {
    std::fprintf(frontEnd.messages, "Fatal Error: MFC initialization failed\n");
    return 1;
  }
  if (command.mode == Mode::kUsage) {
    WriteUsage(frontEnd.messages, argc > 0 && argv[0] != nullptr ? argv[0] : kDefaultProgramName);
    return 0;
  }

  int result;
  if (command.mode == Mode::kRecode) {
    result = frontEnd.recode(argv[1], argv[2], argv[3]);
    WriteRecodeMessage(frontEnd.messages, result, argv);
  } else {
    result = frontEnd.scan(argv[1], command.mode == Mode::kReport ? nullptr : argv[2], command.sortFlag,
                           command.deleteFlag);
    WriteScanMessage(frontEnd.messages, result, argv);
  }
  return result == kSucceeded ? 1 : 0;
}

}  // namespace korva
