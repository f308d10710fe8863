// korva-dict check --data, run as a user runs it: the data file checked
// against its dictionary, every fault with its line and column.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <string>

#include "tests/run_program.h"
#include "tests/test_support.h"

namespace korva::testing {
namespace {

// Runs the check command with a data file and a dictionary, and compares the faults it prints with
// expected text, mostly whole and in order. The input comes from the example files or from small
// dictionaries and data built in place, whose byte layout fixes the expected lines and columns.
// Status 0 stands for no errors, 1 for faults found or a data file that cannot be opened, and 2
// for bad usage.
const std::string kProgram = KORVA_BINARY;

TEST(KorvaDictDataTest, TheExampleIsCleanAndItsFaultyTwinShowsEveryKindOfFault) {
  const std::string dict = SourcePath("examples/census.json");
  ProgramRun run = RunProgram({kProgram, "check", "--data", SourcePath("examples/census.dat"), dict});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out + run.err, "");
  // With -v a run without faults still prints its totals; the run above, without it, prints
  // nothing.
  run = RunProgram({kProgram, "check", "-v", "--data=" + SourcePath("examples/census.dat"), dict});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, dict + ": ok\n");
  EXPECT_EQ(run.err, SourcePath("examples/census.dat") + ": 22 lines, 22 records: 0 errors, 0 warnings\n");

  const std::string data = "census-faults.dat";
  RunOptions options;
  const std::string examples = SourcePath("examples");
  // Running inside the examples folder lets the messages begin with the bare file name, whatever
  // the source path is. The option holds a pointer into `examples`, so that string has to outlive
  // the run.
  options.workingDirectory = examples.c_str();
  run = RunProgram({kProgram, "check", "--data", data, "census.json"}, options);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(
      run.err,
      "census-faults.dat:1:1: error: PID: record 'PID' comes before the head of level 'HOUSEHOLD' (record "
      "'HHID')\n"
      "census-faults.dat:6:2: error: LINE: the identifier of this case of level 'PERSON' was met before, "
      "at line 4\n"
      "census-faults.dat:7:2: error: P01_SEX: 'x' is not a number\n"
      "census-faults.dat:8:3: error: P02_AGE: '130' is in no value of value set 'P02_AGE_VS1'\n"
      "census-faults.dat:9:6: warning: DEMOGRAPHY: the line is 5 bytes long, shorter than record "
      "'DEMOGRAPHY' (6 bytes): the rest is read as blanks\n"
      "census-faults.dat:10:3: warning: EDUCATION: the line is 2 bytes long, shorter than record "
      "'EDUCATION' (4 bytes): the rest is read as blanks\n"
      "census-faults.dat:10:3: error: P11_LEVEL: a blank field, and no value of value set 'P11_LEVEL_VS1' "
      "is blank\n"
      "census-faults.dat:11:1: error: -: no record has the type code '6'\n"
      "census-faults.dat:12:2: error: PROVINCE: the identifier of this case of level 'HOUSEHOLD' was met "
      "before, at line 2\n"
      "census-faults.dat:13:6: error: H04_NOTE: 'Wo\\xffd                                    ' is not "
      "valid UTF-8\n"
      "census-faults.dat:14:9: error: HOUSING: a NUL byte\n"
      "census-faults.dat:15:2: error: PROVINCE: '04' is in no value of value set 'PROVINCE_VS1'\n"
      "census-faults.dat:16:4: error: PID: the line ends with a carriage return alone; read as a line "
      "break\n"
      "census-faults.dat:18:7: warning: DEMOGRAPHY: the line is 16 bytes long, longer than record "
      "'DEMOGRAPHY' (6 bytes)\n"
      "census-faults.dat: 19 lines, 18 records: 11 errors, 3 warnings\n");
}

TEST(KorvaDictDataTest, ShowsTwentyFaultsOfAnItemAndKindAndSummarisesTheRest) {
  ScratchDir dir;
  WriteFile(dir.File("d.json"), R"({"levels": [{"name": "L", "head": {"name": "H", "items": [
      {"name": "ID", "length": 3}, {"name": "AGE", "length": 2, "valueSets": [{"name": "V", "values": [
        {"label": "a", "pairs": [{"from": "0", "to": "20"}]}]}]}]}}]})");
  std::string data;
  // The padding keeps ID three digits wide, so k = 7 gives 00799 and k = 12 gives 01299. AGE then
  // starts at column 4 in each line, and 99 lies outside the range 0 to 20.
  for (int k = 0; k < 30; ++k) data += (k < 10 ? "00" : "0") + std::to_string(k) + "99\n";
  // A fault of another kind in the same item, placed after the first kind has passed its limit of
  // twenty.
  data += "001x1\n";
  WriteFile(dir.File("d.dat"), data);
  const ProgramRun run = RunProgram({kProgram, "check", "--data", dir.File("d.dat"), dir.File("d.json")});
  EXPECT_EQ(run.status, 1);
  const std::string d = dir.File("d.dat");
  std::string expected;
  for (int k = 1; k <= 20; ++k) {
    expected += d + ":" + std::to_string(k) + ":4: error: AGE: '99' is in no value of value set 'V'\n";
  }
  expected += d + ":31:4: error: AGE: 'x1' is not a number\n" + d +
              ": 31 lines, 31 records: 31 errors, 0 warnings\n" + d +
              ": faults by item and kind:\n"
              "  AGE: no-value: 30 errors, 10 more not shown\n"
              "  AGE: not-a-number: 1 error\n";
  EXPECT_EQ(run.err, expected);
}

TEST(KorvaDictDataTest, ReadsStandardInputAFifoAnEmptyFileAndABinaryOne) {
  ScratchDir dir;
  const std::string dict = SourcePath("examples/census.json");
  const std::string example = ReadFile(SourcePath("examples/census-faults.dat"));
  RunOptions piped;
  piped.stdinText = example;
  ProgramRun run = RunProgram({kProgram, "check", "--data", "-", "--format", "csv", dict}, piped);
  EXPECT_EQ(run.status, 1);
  // The leading and trailing line breaks pin the match to one whole CSV row, whose file column is
  // `-` for standard input.
  EXPECT_NE(run.out.find("\r\n-,7,2,error,not-a-number,DEMOGRAPHY,P01_SEX,'x' is not a number\r\n"),
            std::string::npos)
      << run.out;

  const std::string fifo = dir.File("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO for writing blocks until a reader opens it, so the writer needs a process of
  // its own while this one runs the program.
  const pid_t writer = ::fork();
  if (writer == 0) {
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes it.
    // That has to come before _exit, which runs no destructors.
    std::ofstream(fifo, std::ios::binary) << example;
    ::_exit(0);
  }
  run = RunProgram({kProgram, "check", "--data", fifo, dict});
  ::waitpid(writer, nullptr, 0);
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find(fifo + ": 19 lines, 18 records: 11 errors, 3 warnings\n"), std::string::npos)
      << run.err;

  WriteFile(dir.File("empty"), "");
  run = RunProgram({kProgram, "check", "-v", "--data", dir.File("empty"), dict});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, dir.File("empty") + ": 0 lines, 0 records: 0 errors, 0 warnings\n");

  // A binary file: a few faults shown of each kind, nothing held whole.
  std::string binary;
  // 7919 is odd, so each run of 256 bytes holds every byte value once, NUL and newline included.
  // The largest product, 299999 * 7919 = 2375692081, still fits in uint32_t but would overflow a
  // 32-bit int.
  for (uint32_t k = 0; k < 300000; ++k) binary += static_cast<char>(k * 7919 % 256);
  WriteFile(dir.File("binary"), binary);
  run = RunProgram({kProgram, "check", "--data", dir.File("binary"), dict});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find(": faults by item and kind:\n"), std::string::npos);

  run = RunProgram({kProgram, "check", "--data", dir.File("none"), dict});
  EXPECT_EQ(run.status, 1);
  // The file name appears twice, first as the place of the fault and then inside the reason.
  // Status is 1 here, while the codebook command is expected to give 2 for an absent data file.
  EXPECT_EQ(run.err, dir.File("none") + ": error: cannot open '" + dir.File("none") +
                         "': No such file or directory\n");
}

TEST(KorvaDictDataTest, RefusesWhatNoDataFileCanFollowAndUsageErrors) {
  ScratchDir dir;
  // Item X starts at 2, which leaves byte 1 of the line for type code A. The line breaks and
  // indentation of this raw string count: record B opens on its third line after six spaces, hence
  // the 3:7 expected below. Reindenting it moves that column.
  WriteFile(dir.File("half.json"), R"({"levels": [{"name": "L", "records": [
      {"name": "A", "typeCode": "A", "items": [{"name": "X", "length": 1, "start": 2}]},
      {"name": "B", "items": [{"name": "Y", "length": 1}]}]}]})");
  // This line fits record A, so the message expected below can come only from the dictionary.
  WriteFile(dir.File("d.dat"), "A1\n");
  // The dictionary's own faults are told, with their places, and the data
  // file is not read.
  ProgramRun run = RunProgram({kProgram, "check", "--data", dir.File("d.dat"), dir.File("half.json")});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err,
            dir.File("half.json") +
                ":3:7: error: record 'B' has no type code and record 'A' one: either every record that has "
                "items has a type code, or none has\n");
  const std::string dict = SourcePath("examples/census.json");
  // In order: a format without a data file, an unknown format, two dictionaries for one data file,
  // and --data without its value.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"check", "--format", "csv", dict},
           {"check", "--data", dir.File("d.dat"), "--format", "xml", dict},
           {"check", "--data", dir.File("d.dat"), dict, dict},
           {"check", "--data"},
       }) {
    std::vector<std::string> line{kProgram};
    line.insert(line.end(), args.begin(), args.end());
    run = RunProgram(line);
    EXPECT_EQ(run.status, 2) << args.back();
    EXPECT_NE(run.err.find("Try 'korva-dict --help'"), std::string::npos);
  }
}

}  // namespace
}  // namespace korva::testing
