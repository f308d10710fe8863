// korva-dict codebook as a user runs it: its exit statuses, its messages,
// and what it leaves at the output.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/run_program.h"
#include "tests/test_support.h"

namespace korva::testing {
namespace {

// Drives the codebook command through its argument list and compares exit status, output and
// messages. The tests reach it through Codebook, which puts the program and subcommand in front of
// their arguments. They tell status 2 for bad usage or an absent data file from status 1 for a
// faulty dictionary.
const std::string kProgram = KORVA_BINARY;
const std::string kExample = SourcePath("examples/census.json");
const std::string kData = SourcePath("examples/census.dat");

// `args` is taken by value, so the two leading words go into a copy and the caller's list stays as
// it was.
ProgramRun Codebook(std::vector<std::string> args, const RunOptions& options = {}) {
  args.insert(args.begin(), {kProgram, "codebook"});
  return RunProgram(args, options);
}

TEST(KorvaDictCodebookTest, UsageErrorsExitTwo) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const Case cases[] = {
      {{}, "korva-dict: codebook: needs one dictionary FILE\n"},
      {{kExample, kExample}, "korva-dict: codebook: needs one dictionary FILE\n"},
      {{"--format", "pdf", kExample},
       "korva-dict: codebook: unknown format 'pdf' (text, csv, json or html)\n"},
      {{"--data", "-", "-"}, "korva-dict: codebook: FILE and DATAFILE cannot both be standard input\n"},
      {{"--data"}, "korva-dict: codebook: option '--data' needs a value\n"},
  };
  for (const Case& c : cases) {
    const ProgramRun run = Codebook(c.args);
    EXPECT_EQ(run.status, 2);
    // Only the first line is compared. With no newline, npos + 1 wraps to 0 and the empty prefix
    // fails the comparison.
    EXPECT_EQ(run.err.substr(0, run.err.find('\n') + 1), c.message);
    EXPECT_EQ(run.out, "");
  }
}

TEST(KorvaDictCodebookTest, AFaultNamesItsFileAndLeavesTheOutputAsItWas) {
  ScratchDir dir;
  // The text is 12 characters long, so the fault is expected at column 13, one past its end.
  WriteFile(dir.File("bad.json"), "{\"levels\": [");
  WriteFile(dir.File("out.html"), "before");
  ProgramRun run = Codebook({"--format", "html", "-o", dir.File("out.html"), dir.File("bad.json")});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, dir.File("bad.json") +
                         ":1:13: error: not valid JSON: the text ends where a value should start\n");
  run = Codebook({"--data", dir.File("absent.dat"), "-o", dir.File("out.html"), kExample});
  EXPECT_EQ(run.status, 2);
  // rfind from position 0 yields 0 only for a prefix; the reason that follows is left open.
  EXPECT_EQ(run.err.rfind(dir.File("absent.dat") + ": error: ", 0), 0u) << run.err;
  EXPECT_EQ(ReadFile(dir.File("out.html")), "before");
}

TEST(KorvaDictCodebookTest, StandardInputServesForTheDictionaryOrTheData) {
  const ProgramRun fromFiles = Codebook({"--data", kData, "--format", "json", kExample});
  ASSERT_EQ(fromFiles.status, 0) << fromFiles.err;
  const ProgramRun dictionaryPiped =
      Codebook({"--data", kData, "--format", "json", "-"}, {.stdinText = ReadFile(kExample)});
  EXPECT_EQ(dictionaryPiped.status, 0) << dictionaryPiped.err;
  EXPECT_EQ(dictionaryPiped.out, fromFiles.out);
  const ProgramRun dataPiped =
      Codebook({"--data", "-", "--format", "json", kExample}, {.stdinText = ReadFile(kData)});
  EXPECT_EQ(dataPiped.status, 0) << dataPiped.err;
  // The report carries the data path, here `-`, so this run cannot be compared whole with
  // fromFiles.
  EXPECT_NE(dataPiped.out.find("\"data\":{\"path\":\"-\",\"lines\":22}"), std::string::npos) << dataPiped.out;
}

}  // namespace
}  // namespace korva::testing
