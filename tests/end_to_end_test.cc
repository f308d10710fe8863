// The built program, run as a user runs it: command forms, texts on the
// standard streams, exit statuses and the files it leaves.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "dictionary/json_writer.h"
#include "tests/run_program.h"
#include "tests/sanitizers.h"
#include "tests/test_support.h"

namespace korva::testing {
namespace {

const std::string kProgram = KORVA_BINARY;
const std::string kExample = SourcePath("examples/census.json");

// The result is compared byte for byte with standard error, spacing included, so a change to the
// program's wording has to be made here as well. The program name is expected as it was given on
// the command line.
std::string Usage(const std::string& program) {
  return "Use: " + program +
         " ItemListFileName InputDicFileName OutputDicFileName\n"
         "This utility generates NOTAPPL for the recode file\n"
         "The columns 28-30 of the item label is filled with '-NA', all the text in value-set are deleted  "
         "and "
         "NOTAPPL is added\n"
         "\n"
         "ItemListFileName contains a list of items (one per line)\n"
         "InputDicFileName and OutputDicFileName are KORVA dictionary names\n"
         "\n"
         "Use: " +
         program +
         " InputDicFileName\n"
         "This utility generates a list of all items having NOTAPPL/MISSING/DEFAULT values defined\n"
         "\n"
         "Use: " +
         program +
         " InputDicFileName OutputDicFileName -s[ort]\n"
         "This utility sort the special values: MISSING & NOTAPPL\n"
         "\n"
         "Use: " +
         program +
         " InputDicFileName OutputDicFileName -d[elete]\n"
         "This utility delete the special values: MISSING, DEFAULT & NOTAPPL\n"
         "\n"
         "InputDicFileName is a KORVA dictionary names\n"
         "\n";
}

// One line per value set that has a special value, which is why P02_AGE appears twice. NOTAPPL,
// MISSING and DEFAULT each have a fixed column, and an absent one leaves seven blanks, so the
// trailing blanks are part of the expected text.
const char kExampleReport[] =
    "N H01_TENURE                       H01_TENURE_VS1                   NOTAPPL MISSING        \n"
    "N H02_ROOMS                        H02_ROOMS_VS1                            MISSING DEFAULT\n"
    "A H03_WALLS                        H03_WALLS_VS1                                    DEFAULT\n"
    "N P02_AGE                          P02_AGE_VS1                      NOTAPPL MISSING        \n"
    "N P02_AGE                          P02_AGE_VS2                              MISSING        \n"
    "N P03_MARITAL                      P03_MARITAL_VS1                  NOTAPPL                \n"
    "N P10_SCHOOL                       P10_SCHOOL_VS1                   NOTAPPL MISSING        \n";

TEST(EndToEndTest, UsageTextForHelpWordsAndWrongCounts) {
  const std::vector<std::vector<std::string>> commands = {{kProgram},
                                                          {kProgram, "?"},
                                                          {kProgram, "/HELP"},
                                                          {kProgram, "-H"},
                                                          {kProgram, "a", "b"},
                                                          {kProgram, "a", "b", "c", "d"},
                                                          {kProgram, "-h", "-h", "-s", "-d", "?"}};
  for (const auto& command : commands) {
    const ProgramRun run = RunProgram(command);
    // Status 1 means the work was done; usage and failures both end with 0, the reverse of the
    // shell's habit. The tests therefore look at the message as well as the status.
    EXPECT_EQ(run.status, 0) << command.size();
    EXPECT_EQ(run.err, Usage(kProgram)) << command.size();
    EXPECT_EQ(run.out, "") << command.size();
  }
}

TEST(EndToEndTest, ReportModeOnTheExample) {
  const ProgramRun run = RunProgram({kProgram, kExample});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, kExampleReport);
}

TEST(EndToEndTest, SortModeLeavesOneStandardPairPerValueSet) {
  ScratchDir dir;
  const ProgramRun run = RunProgram({kProgram, kExample, dir.File("sorted.json"), "-sort"});
  EXPECT_EQ(run.status, 1);
  // Joined so that one comparison shows both streams empty.
  EXPECT_EQ(run.err + run.out, "");
  const CDataDict sorted = MustParse(ReadFile(dir.File("sorted.json")));
  const CDictVSet& tenure = sorted.levels[0].records[0].items[0].valueSets[0];
  std::vector<std::string> labels;
  for (const CDictValue& v : tenure.values) labels.push_back(v.label + "/" + v.pairs[0].from);
  // The special values come after the ordinary ones, MISSING before NOTAPPL, each with a single
  // pair; the code of NotAppl is one blank.
  EXPECT_EQ(labels, (std::vector<std::string>{"Owned/1", "Rented/2", "Other/3", "Missing/9", "NotAppl/ "}));
  // The report of the sorted file names the same value sets.
  EXPECT_EQ(RunProgram({kProgram, dir.File("sorted.json")}).out, kExampleReport);
  // Unknown members are still there.
  const std::string text = ReadFile(dir.File("sorted.json"));
  // The weight must come back as 1.50 with its last zero, which reading it as a number and
  // printing it again could lose.
  EXPECT_NE(text.find(R"("x-range-check": { "min": 1, "max": 30, "weight": 1.50 })"), std::string::npos);
  EXPECT_NE(text.find(R"("x-collected-by": "CAPI")"), std::string::npos);
  // Sorting the sorted file changes nothing, byte for byte.
  ASSERT_EQ(RunProgram({kProgram, dir.File("sorted.json"), dir.File("again.json"), "-s"}).status, 1);
  EXPECT_EQ(ReadFile(dir.File("again.json")), text);
}

TEST(EndToEndTest, DeleteModeRemovesEverySpecialValue) {
  ScratchDir dir;
  const ProgramRun run = RunProgram({kProgram, kExample, dir.File("deleted.json"), "-del"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err + run.out, "");
  const ProgramRun report = RunProgram({kProgram, dir.File("deleted.json")});
  EXPECT_EQ(report.status, 1);
  // A dictionary with no special values gives an empty report and still counts as a success, hence
  // status 1 above.
  EXPECT_EQ(report.out, "");
  // The value of another code stays.
  EXPECT_NE(ReadFile(dir.File("deleted.json")).find("\"special\": 7"), std::string::npos);
}

// Input and output are the same path. The empty report shows that the edited dictionary took the
// place of the old one, and the folder listing shows that the save left no second file beside it.
TEST(EndToEndTest, SavingOverTheInputWorks) {
  ScratchDir dir;
  WriteFile(dir.File("dict.json"), ReadFile(kExample));
  ASSERT_EQ(RunProgram({kProgram, dir.File("dict.json"), dir.File("dict.json"), "-d"}).status, 1);
  EXPECT_EQ(RunProgram({kProgram, dir.File("dict.json")}).out, "");
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"dict.json"});
}

TEST(EndToEndTest, UnopenableInputIsReportedAndNothingIsWritten) {
  ScratchDir dir;
  WriteFile(dir.File("broken.json"), "{\"levels\": [");
  WriteFile(dir.File("out.json"), "old");
  // Three ways for an input to fail: no such file, JSON that breaks off, and a folder. All three
  // must give the same message.
  for (const std::string& input : {dir.File("missing.json"), dir.File("broken.json"), dir.path()}) {
    // The first command spells out its type so that the element type of the list can be deduced;
    // bare braces alone would not compile. The commands cover a report, a save over an existing
    // file and a save to a new one.
    for (const std::vector<std::string>& command : {std::vector<std::string>{kProgram, input},
                                                    {kProgram, input, dir.File("out.json"), "-s"},
                                                    {kProgram, input, dir.File("new.json"), "-d"}}) {
      const ProgramRun run = RunProgram(command);
      EXPECT_EQ(run.status, 0) << input;
      EXPECT_EQ(run.err, "Can't open '" + input + "' file for reading") << input;
      EXPECT_EQ(run.out, "") << input;
    }
  }
  EXPECT_EQ(ReadFile(dir.File("out.json")), "old");
  EXPECT_FALSE(FileExists(dir.File("new.json")));
}

TEST(EndToEndTest, HelpWordWithOthersIsNotHelp) {
  // Unlike "?", "/HELP" and "-H", the bare word is taken as the name of an input, so this is a
  // report on a file called help. The test needs the working directory to have no such file.
  const ProgramRun run = RunProgram({kProgram, "help"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "Can't open 'help' file for reading");
}

TEST(EndToEndTest, FailedSaveIsReportedAndTheOldFileStays) {
  ScratchDir dir;
  WriteFile(dir.File("out.json"), "old");
  // The first output has no folder to go in, the second is itself a folder, and the third fails
  // only after writing has begun. That last case depends on the sorted example being longer than
  // 4096 bytes; a shorter one would be saved and the status would be 1.
  const struct {
    std::string output;
    long limit;
  } cases[] = {
      {dir.File("no/such/folder/out.json"), -1},
      {dir.path(), -1},
      {dir.File("out.json"), 4096},  // the file-size limit is hit mid-write
  };
  for (const auto& c : cases) {
    RunOptions options;
    options.fileSizeLimit = c.limit;
    const ProgramRun run = RunProgram({kProgram, kExample, c.output, "-s"}, options);
    EXPECT_EQ(run.status, 0) << c.output;
    EXPECT_EQ(run.err, "Can't generate'" + c.output + "' file") << c.output;
  }
  EXPECT_EQ(ReadFile(dir.File("out.json")), "old");
  // The broken-off save must leave neither a partial file nor a temporary one next to the old
  // output.
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"out.json"});
}

TEST(EndToEndTest, ReportThatCannotBeWrittenIsNotASuccess) {
  RunOptions closed;
  closed.closeStdout = true;
  RunOptions full;
  // /dev/full opens normally and fails each write with ENOSPC. With buffered output the error may
  // show only at the flush, so a program that checks just its print calls could miss it.
  full.stdoutPath = "/dev/full";
  for (const RunOptions& options : {closed, full}) {
    const ProgramRun run = RunProgram({kProgram, kExample}, options);
    EXPECT_EQ(run.status, 0) << (options.closeStdout ? "closed" : "full");
    EXPECT_EQ(run.err, "Can't write the report to standard output")
        << (options.closeStdout ? "closed" : "full");
  }
}

TEST(EndToEndTest, ClosedStandardStreamsDoNotCatchTheDictionary) {
  ScratchDir dir;
  RunOptions options;
  options.closeStdin = options.closeStdout = options.closeStderr = true;
  const ProgramRun run = RunProgram({kProgram, kExample, dir.File("out.json"), "-s"}, options);
  // With standard error closed no message can be seen, so the status and the saved file have to
  // tell the outcome. The report on that file shows that it loads and has the expected special
  // values.
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(RunProgram({kProgram, dir.File("out.json")}).out, kExampleReport);
}

// A dictionary whose report is longer than the 1 MiB the report lines wait
// in memory, so that they wait in a temporary file.
std::string DictionaryWithALongReport(const ScratchDir& dir) {
  std::vector<CDictItem> items;
  // Each item has one MISSING value and so gives one report line. At about 90 characters a line,
  // as in kExampleReport, 15000 items come to some 1.35 million bytes, against 1048576 in 1 MiB.
  // Fewer items or shorter lines could bring the text back under the limit, and the test using it
  // would no longer reach the temporary file.
  for (int i = 0; i < 15000; ++i) {
    const std::string name = "ITEM" + std::to_string(i);
    items.push_back(
        Item(name, 3, {VSet(name + "_VS1", {Special(MISSING, "Missing", "999"), Value("Yes", "1")})}));
  }
  const std::string path = dir.File("long-report.json");
  WriteFile(path, SerializeDictionary(DictWithItems(std::move(items))));
  return path;
}

// Standard output closed at start, the text long enough to wait in a
// temporary file: the run fails with its message, whatever file is open
// when the text goes out.
TEST(EndToEndTest, ClosedStandardOutputFailsTextThatWaitedInAFile) {
  ScratchDir dir;
  const std::string input = DictionaryWithALongReport(dir);
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{kProgram, input}, "Can't write the report to standard output"},
      {{kProgram, input, "/dev/stdout", "-s"}, "Can't generate'/dev/stdout' file"},
  };
  for (const auto& c : cases) {
    for (const bool closeAll : {false, true}) {
      RunOptions options;
      // A newly opened file gets the lowest free descriptor. With 0 and 1 both closed, files
      // opened by the run could land on those numbers, and text meant for standard output could
      // then go into one of them and look written.
      options.closeStdin = options.closeStdout = true;
      options.closeStderr = closeAll;
      const ProgramRun run = RunProgram(c.args, options);
      EXPECT_EQ(run.status, 0) << c.args.size() << " arguments, all closed " << closeAll;
      // With standard error closed too there is nowhere for the message to go, so only the status
      // can show the failure.
      EXPECT_EQ(run.err, closeAll ? "" : c.message) << c.args.size() << " arguments";
    }
  }
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"long-report.json"});
}

// What the descriptor `fd` of process `pid` shows: the path it was opened
// by, "" when it is not open.
std::string OpenAs(pid_t pid, int fd) {
  // readlink adds no terminating NUL, so the string is built from the returned length. A process
  // that has ended gives "" just as a closed descriptor does.
  char target[4096];
  const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
  return n < 0 ? "" : std::string(target, static_cast<size_t>(n));
}

// Descriptors 0 to 2 closed at start are taken by /dev/null before anything
// is opened. Were they not, the input would land on 0, the output's folder
// on 1 and the new file of the save on 2, where every message to standard
// error would go into the saved dictionary. Looked at mid-save: the input is
// a FIFO that has sent the start of the dictionary only.
TEST(EndToEndTest, ClosedStandardDescriptorsTakeNoFileOfTheSave) {
  ScratchDir dir;
  const std::string fifo = dir.File("in.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string output = dir.File("out.json");
  // The child does nothing but close, exec and, if exec fails, _exit, which leaves without
  // flushing the output buffers copied from the test process.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(0);
    ::close(1);
    ::close(2);
    ::execl(kProgram.c_str(), kProgram.c_str(), fifo.c_str(), output.c_str(), "-s",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  const std::string text = ReadFile(kExample);
  // Opening a FIFO for writing blocks until someone opens it for reading, so when this returns the
  // program has its input open.
  const int writer = ::open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(writer, 0);
  // The writing end stays open after the first half, so the program sees no end of file and waits
  // for more. That holds the save at a point where its descriptors can be looked at.
  const size_t half = text.size() / 2;
  ASSERT_EQ(::write(writer, text.data(), half), static_cast<ssize_t>(half));
  // The save has begun once a descriptor shows the new file, unnamed in the
  // output's folder.
  std::vector<std::string> shown;
  // At 5 ms a try this waits about 10 seconds at most. The list is cleared on each try, so after
  // the loop it holds the one look in which the save was seen.
  for (int tries = 0; tries < 2000; ++tries) {
    shown.clear();
    bool saving = false;
    for (int fd = 0; fd < 16; ++fd) {
      shown.push_back(OpenAs(pid, fd));
      // Linux shows an unnamed file as a path inside its folder, so a prefix is enough to find it.
      // The "/" at the end of the prefix keeps out a descriptor open on the folder itself, and the
      // FIFO, which lies in the same folder, is excluded by name.
      saving = saving || (shown.back().rfind(dir.path() + "/", 0) == 0 && shown.back() != fifo);
    }
    if (saving) break;
    ::usleep(5000);
  }
  // Checked while the program is still waiting for the second half, so these are its descriptors
  // in the middle of the save.
  for (int fd = 0; fd <= 2; ++fd) EXPECT_EQ(shown[fd], "/dev/null") << "descriptor " << fd;
  ASSERT_EQ(::write(writer, text.data() + half, text.size() - half),
            static_cast<ssize_t>(text.size() - half));
  ::close(writer);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  // An ordinary run with its streams open gives the reference. A message written into the saved
  // dictionary would make the two files differ.
  ScratchDir other;
  ASSERT_EQ(RunProgram({kProgram, kExample, other.File("sorted.json"), "-s"}).status, 1);
  EXPECT_EQ(ReadFile(output), ReadFile(other.File("sorted.json")));
}

TEST(EndToEndTest, KillDuringSaveLeavesTheOldFileOrTheNewOneWhole) {
  ScratchDir dir;
  // Large enough that loading and saving take a good part of a second.
  std::vector<CDictValue> values;
  // One value in three is special, spread through the whole set, so the sort has work to do from
  // start to end.
  for (int i = 0; i < 200000; ++i) {
    values.push_back(i % 3 == 0 ? Special(MISSING, "Missing number " + std::to_string(i), std::to_string(i))
                                : Value("Ordinary value number " + std::to_string(i), std::to_string(i)));
  }
  WriteFile(dir.File("in.json"),
            SerializeDictionary(DictWithItems({Item("BIG", 7, {VSet("BIG_VS1", values)})})));
  ASSERT_EQ(RunProgram({kProgram, dir.File("in.json"), dir.File("new.json"), "-s"}).status, 1);
  // An undisturbed run gives the only text, besides the old one, that a killed run may leave.
  const std::string newText = ReadFile(dir.File("new.json"));
  const std::string oldText = "the old file\n";

  int sawOld = 0;
  // Eleven kills, from 0 to 500 ms after the start. The old text is put back before each, so a
  // result never carries over from the run before.
  for (int delayMs = 0; delayMs <= 500; delayMs += 50) {
    WriteFile(dir.File("out.json"), oldText);
    // The program may finish before the kill. It then stays a zombie until waitpid, so its pid
    // cannot pass to another process and the signal hits nothing else.
    const pid_t pid = SpawnProgram({kProgram, dir.File("in.json"), dir.File("out.json"), "-s"});
    ::usleep(static_cast<useconds_t>(delayMs) * 1000);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    const std::string text = ReadFile(dir.File("out.json"));
    if (text == oldText) {
      ++sawOld;
    } else {
      // Sizes are compared first because a cut file then shows as two numbers. The texts are
      // compared inside EXPECT_TRUE so that a failure does not print megabytes.
      EXPECT_EQ(text.size(), newText.size()) << "killed after " << delayMs << " ms";
      EXPECT_TRUE(text == newText) << "killed after " << delayMs << " ms";
    }
  }
  // At least one kill must have come before the new file was in place, or the loop has shown
  // nothing. No new file is asked for, since on a slow machine all eleven kills may come early.
  EXPECT_GT(sawOld, 0);
}

// Whatever memory the program is short of, it ends with its success or with
// one of its messages, prints no part of a report and leaves no file behind.
TEST(EndToEndTest, RunningOutOfMemoryIsAnOrdinaryFailure) {
  if (kSanitizerReservesAddressSpace) GTEST_SKIP() << "the sanitizer cannot run under an address-space limit";
  ScratchDir dir;
  std::vector<CDictValue> values;
  for (int i = 0; i < 100000; ++i) {
    values.push_back(i % 3 == 0 ? Special(MISSING, "Missing number " + std::to_string(i), std::to_string(i))
                                : Value("Ordinary value number " + std::to_string(i), std::to_string(i)));
  }
  const std::string in = dir.File("in.json"), out = dir.File("out.json");
  // values[0] is special, since 0 % 3 is 0, so SMALL adds a report line after BIG's. A report that
  // stopped between the two would differ from the full one.
  WriteFile(in, SerializeDictionary(DictWithItems({Item("BIG", 7, {VSet("BIG_VS1", values)}),
                                                   Item("SMALL", 1, {VSet("SMALL_VS1", {values[0]})})})));
  const ProgramRun fullReport = RunProgram({kProgram, in});
  ASSERT_EQ(fullReport.status, 1);
  ASSERT_EQ(RunProgram({kProgram, in, dir.File("sorted.json"), "-s"}).status, 1);
  // Kept in memory and the file removed, because the folder listing in the loop allows only
  // in.json and out.json.
  const std::string sorted = ReadFile(dir.File("sorted.json"));
  ::unlink(dir.File("sorted.json").c_str());

  const auto withLimit = [](long bytes) {
    RunOptions options;
    options.addressSpaceLimit = bytes;
    return options;
  };
  // Below the limit the program needs to start and load the example at all,
  // the loader and the allocator fail before the program runs; above the one
  // a sort of the large file needs, nothing fails. The limits tried lie
  // between.
  constexpr long kMiB = 1L << 20;
  // low rises by 8 MiB until a report on the small example succeeds. high then starts from low and
  // doubles until a sort of the large file does: from 24 MiB it would try 24, 48, 96 and so on.
  long low = 8 * kMiB;
  while (low < 4096 * kMiB && RunProgram({kProgram, kExample}, withLimit(low)).status != 1) low += 8 * kMiB;
  long high = low;
  while (high < 16384 * kMiB && RunProgram({kProgram, in, out, "-s"}, withLimit(high)).status != 1) high *= 2;
  // Reaching the ceiling means that no limit tried let the large sort succeed, so there is no
  // range to test.
  ASSERT_LT(high, 16384 * kMiB);
  ::unlink(out.c_str());

  WriteFile(out, "old");
  int failures = 0;
  constexpr int kSteps = 16;
  for (int step = 0; step <= kSteps; ++step) {
    // Seventeen limits, both ends included. With low at 24 MiB and high at 192 MiB, they lie 10.5
    // MiB apart and step 8 gives 108 MiB. Multiplying before dividing keeps the rounding below one
    // byte.
    const long limit = low + (high - low) * step / kSteps;
    const ProgramRun sort = RunProgram({kProgram, in, out, "-s"}, withLimit(limit));
    if (sort.status == 1) {
      EXPECT_EQ(sort.err, "") << limit;
      EXPECT_EQ(ReadFile(out), sorted) << limit;
      // The old text is put back so that a failure at the next limit can be told from this
      // success.
      WriteFile(out, "old");
    } else {
      ++failures;
      EXPECT_EQ(sort.status, 0) << limit;
      // Memory may run out while the input is read or while the output is made, and either message
      // will do. Any other text, such as that of an uncaught exception, fails the test.
      EXPECT_TRUE(sort.err == "Can't open '" + in + "' file for reading" ||
                  sort.err == "Can't generate'" + out + "' file")
          << limit << ": " << sort.err;
      EXPECT_EQ(ReadFile(out), "old") << limit;
    }
    EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"in.json", "out.json"})) << limit;

    const ProgramRun report = RunProgram({kProgram, in}, withLimit(limit));
    if (report.status == 1) {
      EXPECT_EQ(report.out, fullReport.out) << limit;
    } else {
      ++failures;
      EXPECT_EQ(report.status, 0) << limit;
      // A failed report must print nothing at all, so the program cannot send lines out as it
      // finds them; it has to hold them until the whole input has been read.
      EXPECT_EQ(report.out, "") << limit;
      EXPECT_TRUE(report.err == "Can't open '" + in + "' file for reading" ||
                  report.err == "Can't write the report to standard output")
          << limit << ": " << report.err;
    }
  }
  // If every run had succeeded, the limits would have tested nothing about a shortage of memory.
  EXPECT_GT(failures, 0);
}

}  // namespace
}  // namespace korva::testing
