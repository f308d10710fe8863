// korva-dict's sort, delete and recode as a user runs them: the same bytes as
// korva-specials' modes, wherever the result goes, and what a refused file,
// a failed save or a wrong command line does.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/run_program.h"
#include "tests/test_support.h"

namespace korva::testing {
namespace {

// Runs korva-dict as a child process and checks its exit status, both output streams and the files
// it leaves. For the edit commands the expected bytes come from running korva-specials on the same
// input: SpecialsResult gets them, DictCommand builds the matching korva-dict arguments, and Plus
// adds the options and files of one run. Most edit tests loop over kEdits, each working in its own
// ScratchDir. SpecialsResult leaves its output in that folder, which matters where a test lists
// the folder's entries. The report tests at the end compare one korva-dict run with another.
const std::string kProgram = KORVA_BINARY;
const std::string kExample = SourcePath("examples/census.json");
const std::string kOdd = SourcePath("tests/korva_dict/odd-order.json");
const std::string kExampleItems = SourcePath("examples/recode-items.txt");
const std::string kOddItems = SourcePath("tests/korva_dict/odd-items.txt");

// Runs korva-specials with its output streams discarded; returns its exit status.
int RunSpecials(std::vector<std::string> args) {
  // The program's path goes in front as argv[0]. The vector is taken by value, so the insertion
  // does not reach the caller's arguments.
  args.insert(args.begin(), KORVA_SPECIALS_BINARY);
  int wstatus = 0;
  ::waitpid(SpawnProgram(args, KORVA_SPECIALS_BINARY), &wstatus, 0);
  // A child ended by a signal has no exit status. The -1 given for it cannot be mistaken for the 1
  // that SpecialsResult expects.
  return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
}

// Pairs a korva-dict command with the korva-specials switch that does the same edit. The null
// pointer is more than a missing value: SpecialsResult and DictCommand both test it to tell
// recode, which needs an item list, from the others.
struct EditCase {
  const char* command;
  const char* specialsSwitch;  // null for recode
};
const EditCase kEdits[] = {{"sort", "-s"}, {"delete", "-d"}, {"recode", nullptr}};

// What korva-specials writes for `edit` on `input`.
std::string SpecialsResult(const EditCase& edit, const std::string& input, const std::string& items,
                           const ScratchDir& dir) {
  // The name is the same for every call, so a later call overwrites the file. Callers keep the
  // returned bytes, or read specials.json before the next call.
  const std::string out = dir.File("specials.json");
  const int status =
      edit.specialsSwitch ? RunSpecials({input, out, edit.specialsSwitch}) : RunSpecials({items, input, out});
  // korva-specials exits with 1 when it succeeds, so 0 would be a failure here. This is an EXPECT
  // because gtest's ASSERT macros cannot be used in a function that returns a value.
  EXPECT_EQ(status, 1) << edit.command << " " << input;
  return ReadFile(out);
}

// korva-dict's arguments for `edit`, before the output options and files.
std::vector<std::string> DictCommand(const EditCase& edit, const std::string& items) {
  std::vector<std::string> args = {kProgram, edit.command};
  // Only recode takes --items. Passing it to sort is a usage error, as
  // UsageErrorsExitTwoAndTouchNothing shows, so `items` is left out for the other commands.
  if (!edit.specialsSwitch) args.insert(args.end(), {"--items", items});
  return args;
}

// Returns a new list and leaves the argument alone, so a test can build `command` once and extend
// it differently for each run. Calls nest: the inner one joins options and files, the outer one
// puts the command before them.
std::vector<std::string> Plus(std::vector<std::string> args, const std::vector<std::string>& more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

TEST(KorvaDictEditTest, SameBytesAsKorvaSpecialsWhereverTheResultGoes) {
  ScratchDir dir;
  // The example as it is, in the canonical layout (the stream copies value
  // sets it leaves alone), and a file with its members out of order, CRLF
  // line ends and a special code of its own.
  const std::string canonical = dir.File("canonical.json");
  // An ASSERT, because the second input below is this file and every comparison on it would fail
  // without it.
  ASSERT_EQ(RunProgram({kProgram, "fmt", kExample, "-o", canonical}).status, 0);
  const std::pair<std::string, std::string> inputs[] = {
      {kExample, kExampleItems}, {canonical, kExampleItems}, {kOdd, kOddItems}};
  for (const auto& [input, items] : inputs) {
    for (const EditCase& edit : kEdits) {
      const std::string expected = SpecialsResult(edit, input, items, dir);
      const std::string shown = std::string(edit.command) + " " + input;
      const std::vector<std::string> command = DictCommand(edit, items);

      // Three spellings of standard output must give the same bytes: no option, `-o -` and `-o-`.
      // The first element spells out its type because the loop's element type is deduced from it;
      // bare braces have no type of their own.
      for (const std::vector<std::string>& options : {std::vector<std::string>{}, {"-o", "-"}, {"-o-"}}) {
        const ProgramRun run = RunProgram(Plus(command, Plus(options, {input})));
        EXPECT_EQ(run.status, 0) << shown;
        EXPECT_EQ(run.err, "") << shown;
        EXPECT_EQ(run.out, expected) << shown;
      }
      const std::string out = dir.File("out.json");
      // The output is removed before each run, so bytes left by the previous run or the previous
      // edit cannot pass for this one's.
      for (const std::vector<std::string>& options :
           {std::vector<std::string>{"-o", out}, {"--output=" + out}}) {
        ::unlink(out.c_str());
        // The input comes before the options here and after them in the loop above, so both orders
        // are covered.
        const ProgramRun run = RunProgram(Plus(command, Plus({input}, options)));
        EXPECT_EQ(run.status, 0) << shown;
        EXPECT_EQ(run.out + run.err, "") << shown;
        EXPECT_EQ(ReadFile(out), expected) << shown;
      }
      // -i edits the file it is given, and two of the inputs belong to the source tree, so it
      // works on a copy.
      const std::string copy = dir.File("copy.json");
      WriteFile(copy, ReadFile(input));
      const ProgramRun run = RunProgram(Plus(command, {"-i", copy}));
      EXPECT_EQ(run.status, 0) << shown;
      EXPECT_EQ(run.out + run.err, "") << shown;
      EXPECT_EQ(ReadFile(copy), expected) << shown;
    }
  }
  // The whole listing is compared, so a temporary file left behind by a save would show up as an
  // extra entry.
  EXPECT_EQ(dir.Entries(),
            (std::vector<std::string>{"canonical.json", "copy.json", "out.json", "specials.json"}));
}

TEST(KorvaDictEditTest, ARefusedFileIsNamedWithItsReasonAndTheOthersAreStillDone) {
  ScratchDir dir;
  const std::string bad = dir.File("bad.json");
  WriteFile(bad, "{\"levels\": [1]}");
  const std::string missing = dir.File("missing.json");
  // Column 13 is the `1` inside the array: the opening brace is column 1, `"levels"` takes 2 to 9,
  // the colon 10, the blank 11 and the bracket 12.
  const std::string badReason = bad + ":1:13: error: a level must be a JSON object\n";
  const std::string missingReason =
      missing + ": error: cannot open '" + missing + "': No such file or directory\n";
  for (const EditCase& edit : kEdits) {
    const std::vector<std::string> command = DictCommand(edit, kExampleItems);
    const std::string expected = SpecialsResult(edit, kExample, kExampleItems, dir);
    // In place: the good files are edited, the bad one keeps its bytes.
    const std::string first = dir.File("first.json");
    const std::string last = dir.File("last.json");
    WriteFile(first, ReadFile(kExample));
    WriteFile(last, ReadFile(kExample));
    // The two failing files stand between the good ones, so `last` is edited only if the run goes
    // on after a failure. The messages are expected in the order of the command line.
    ProgramRun run = RunProgram(Plus(command, {"-i", first, bad, missing, last}));
    EXPECT_EQ(run.status, 1) << edit.command;
    EXPECT_EQ(run.out, "") << edit.command;
    EXPECT_EQ(run.err, badReason + missingReason) << edit.command;
    EXPECT_EQ(ReadFile(first), expected) << edit.command;
    EXPECT_EQ(ReadFile(last), expected) << edit.command;
    EXPECT_EQ(ReadFile(bad), "{\"levels\": [1]}") << edit.command;
    // To standard output: nothing of the refused file.
    run = RunProgram(Plus(command, {kExample, bad, kExample}));
    EXPECT_EQ(run.status, 1) << edit.command;
    // The two results follow each other with nothing between them, and the refused file in the
    // middle adds no bytes.
    EXPECT_EQ(run.out, expected + expected) << edit.command;
    EXPECT_EQ(run.err, badReason) << edit.command;
    // To a file: nothing written.
    run = RunProgram(Plus(command, {bad, "-o", dir.File("never.json")}));
    EXPECT_EQ(run.status, 1) << edit.command;
    EXPECT_EQ(run.err, badReason) << edit.command;
    // Even an empty file would fail this: the output must not be created before the input has been
    // accepted.
    EXPECT_FALSE(FileExists(dir.File("never.json"))) << edit.command;
  }
}

TEST(KorvaDictEditTest, AFailedSaveNamesTheOutputAndLeavesWhatItHeld) {
  ScratchDir dir;
  // The parent folder does not exist, so the output cannot be created.
  const std::string nowhere = dir.File("no-such-folder/out.json");
  for (const EditCase& edit : kEdits) {
    const ProgramRun run = RunProgram(Plus(DictCommand(edit, kExampleItems), {kExample, "-o", nowhere}));
    EXPECT_EQ(run.status, 1) << edit.command;
    // rfind with position 0 can match only at the start, which makes this a test of the prefix.
    // The system's reason after it is left open.
    EXPECT_EQ(run.err.rfind(nowhere + ": error: ", 0), 0u) << run.err;
  }
  // Standard output closed: the result is not saved.
  RunOptions closed;
  closed.closeStdout = true;
  const ProgramRun run = RunProgram({kProgram, "sort", kExample}, closed);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err.rfind("standard output: error: cannot write: ", 0), 0u) << run.err;
}

// -i gives the name a new file, whole, or leaves the old one: it never
// writes into the file itself. Under a file-size limit smaller than the
// result (SIGXFSZ as the shell leaves it, not ignored) the old bytes stay;
// a second hard link keeps the old text, as after `sed -i`.
TEST(KorvaDictEditTest, InPlaceReplacesTheFileWholeOrNotAtAll) {
  ScratchDir dir;
  const std::string original = ReadFile(kExample);
  const std::string path = dir.File("census.json");
  const std::string other = dir.File("other-name.json");
  for (const EditCase& edit : kEdits) {
    // The file this call leaves is unlinked straight away, because the listing below must hold
    // census.json alone.
    const std::string expected = SpecialsResult(edit, kExample, kExampleItems, dir);
    ::unlink(dir.File("specials.json").c_str());
    // Both conditions give the test its meaning. A result of 4096 bytes or fewer would fit under
    // the limit and be saved, and a result equal to the original could not show whether the old
    // bytes were kept.
    ASSERT_GT(expected.size(), 4096u);
    ASSERT_NE(expected, original);

    WriteFile(path, original);
    RunOptions limited;
    limited.fileSizeLimit = 4096;
    ProgramRun run = RunProgram(Plus(DictCommand(edit, kExampleItems), {"-i", path}), limited);
    // By default SIGXFSZ ends the process. Status 1 with a message means the program outlived the
    // failed write and reported it.
    EXPECT_EQ(run.status, 1) << edit.command;
    EXPECT_EQ(run.err.rfind(path + ": error: ", 0), 0u) << edit.command << ": " << run.err;
    // Comparing with == inside EXPECT_TRUE keeps a failure short: gtest prints the message, not
    // both files.
    EXPECT_TRUE(ReadFile(path) == original) << edit.command << ": the old bytes were written over";
    // A partly written temporary file must be gone after the failed save too.
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"census.json"}) << edit.command;

    // Both names now stand for one inode, so writing into the file would change what `other`
    // reads. link fails if the new name exists, which is why the loop unlinks `other` at its end.
    ASSERT_EQ(::link(path.c_str(), other.c_str()), 0);
    struct stat before;
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    run = RunProgram(Plus(DictCommand(edit, kExampleItems), {"-i", path}));
    EXPECT_EQ(run.status, 0) << edit.command << ": " << run.err;
    EXPECT_TRUE(ReadFile(path) == expected) << edit.command;
    EXPECT_TRUE(ReadFile(other) == original) << edit.command << ": the other link saw the change";
    struct stat after, kept;
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    ASSERT_EQ(::stat(other.c_str(), &kept), 0);
    // The comparison is reliable because `other` still holds the old inode, so its number cannot
    // be given to the new file.
    EXPECT_NE(after.st_ino, before.st_ino) << edit.command;
    EXPECT_EQ(kept.st_ino, before.st_ino) << edit.command;
    // The count falls from 2 to 1 once `path` no longer refers to the old file.
    EXPECT_EQ(kept.st_nlink, 1u) << edit.command;
    ::unlink(other.c_str());
  }
}

TEST(KorvaDictEditTest, AnItemListThatCannotBeReadRecodesNothing) {
  ScratchDir dir;
  const std::string copy = dir.File("copy.json");
  WriteFile(copy, ReadFile(kExample));
  // One list does not exist. The other is a folder, which exists but cannot be read as a file, so
  // testing for existence alone would not catch it.
  for (const std::string& list : {dir.File("no-list.txt"), dir.path()}) {
    const ProgramRun run = RunProgram({kProgram, "recode", "--items", list, "-i", copy});
    EXPECT_EQ(run.status, 1) << list;
    EXPECT_EQ(run.err.rfind(list + ": error: ", 0), 0u) << run.err;
    EXPECT_EQ(ReadFile(copy), ReadFile(kExample));
  }
}

// --dry-run prints what diff prints between the file and korva-specials'
// result, and writes nothing.
TEST(KorvaDictEditTest, DryRunPrintsTheDiffAndWritesNothing) {
  ScratchDir dir;
  const std::string copy = dir.File("copy.json");
  WriteFile(copy, ReadFile(kExample));
  for (const EditCase& edit : kEdits) {
    // Called for the specials.json it leaves, which the diff below reads; the returned bytes are
    // not needed.
    SpecialsResult(edit, kExample, kExampleItems, dir);
    const ProgramRun diff = RunProgram({kProgram, "diff", kExample, dir.File("specials.json")});
    ASSERT_EQ(diff.status, 1);
    // Without a difference the comparisons below would only match one empty string with another.
    ASSERT_NE(diff.out, "");
    // --dry-run wins over -i and -o: the copy keeps its bytes and x.json is not created.
    for (const std::vector<std::string>& options : {std::vector<std::string>{"--dry-run"},
                                                    {"--dry-run", "-i"},
                                                    {"--dry-run", "-o", dir.File("x.json")}}) {
      const ProgramRun run = RunProgram(Plus(DictCommand(edit, kExampleItems), Plus(options, {copy})));
      // The status is 0 although there are differences, where diff itself gives 1 for the same
      // text.
      EXPECT_EQ(run.status, 0) << edit.command;
      EXPECT_EQ(run.err, "") << edit.command;
      EXPECT_EQ(run.out, diff.out) << edit.command;
    }
    EXPECT_EQ(ReadFile(copy), ReadFile(kExample));
    EXPECT_FALSE(FileExists(dir.File("x.json")));
    // With several files each line names its file.
    const ProgramRun run = RunProgram(Plus(DictCommand(edit, kExampleItems), {"--dry-run", copy, kOdd}));
    EXPECT_EQ(run.status, 0);
    // Compares the first line only. The length is the name, 2 for the colon and blank, and the
    // diff's first line with its newline: a line of 30 characters gives the name's size + 2 + 31.
    EXPECT_EQ(run.out.substr(0, copy.size() + 2 + diff.out.find('\n') + 1),
              copy + ": " + diff.out.substr(0, diff.out.find('\n') + 1));
  }
}

TEST(KorvaDictEditTest, UsageErrorsExitTwoAndTouchNothing) {
  ScratchDir dir;
  const std::string copy = dir.File("copy.json");
  WriteFile(copy, ReadFile(kExample));
  // Covers a missing file, an option without its value, -i together with -o, two inputs for one
  // output, recode without a list, options that belong to another command, an unknown option, and
  // a value given to a switch that takes none.
  const std::vector<std::vector<std::string>> commands = {
      {"sort"},
      {"delete", "-o"},
      {"sort", "-i", "-o", "x.json", copy},
      {"delete", copy, copy, "-o", "x.json"},
      {"recode", copy},
      {"recode", "--items"},
      {"sort", "--items", kExampleItems, copy},
      {"sort", "--format", "csv", copy},
      {"delete", "-x", copy},
      {"sort", "--dry-run=yes", copy},
      {"sort", "--in-place=no", copy},
  };
  for (const auto& args : commands) {
    const ProgramRun run = RunProgram(Plus({kProgram}, args));
    EXPECT_EQ(run.status, 2) << args[0] << " " << args.size();
    EXPECT_EQ(run.out, "") << args[0];
    EXPECT_NE(run.err.find("Try 'korva-dict --help'"), std::string::npos) << run.err;
  }
  EXPECT_EQ(ReadFile(copy), ReadFile(kExample));
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"copy.json"});
}

TEST(KorvaDictReportTest, RefusedFilesAreNamedAndTheOthersListed) {
  ScratchDir dir;
  const std::string bad = dir.File("bad.json");
  WriteFile(bad, "{\"levels\": [1]}");
  // The baseline for the run below. It writes `--format json` as two arguments and the other run
  // uses `--format=json`, so both forms must work.
  const ProgramRun good = RunProgram({kProgram, "report", "--format", "json", kExample});
  EXPECT_EQ(good.status, 0);
  EXPECT_EQ(good.err, "");
  const ProgramRun run =
      RunProgram({kProgram, "report", "--format=json", bad, kExample, dir.File("none.json")});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, good.out);
  EXPECT_EQ(run.err.substr(0, run.err.find('\n') + 1), bad + ":1:13: error: a level must be a JSON object\n");
  // One line for each of the two refused files. Only the first is compared in full above; the
  // unreadable one is just counted.
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 2);
}

TEST(KorvaDictReportTest, AFileRefusedAtItsEndListsNothing) {
  ScratchDir dir;
  std::string text = ReadFile(kExample);
  // erase with a position alone drops everything from there on, so whatever follows the last brace
  // goes with it.
  text.erase(text.rfind('}'));  // every special value read, then no closing brace
  const std::string cut = dir.File("cut.json");
  WriteFile(cut, text);
  for (const char* format : {"text", "csv", "json"}) {
    const ProgramRun good = RunProgram({kProgram, "report", "--format", format, kExample});
    // The cut file comes first. If its rows were printed as they were read, the fault at its end
    // would be found too late to take them back, and the line count below would be too high.
    const ProgramRun run = RunProgram({kProgram, "report", "--format", format, cut, kExample});
    EXPECT_EQ(run.status, 1) << format;
    // The file column is as wide as the longest name: compare the rows only.
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'),
              std::count(good.out.begin(), good.out.end(), '\n'))
        << format << "\n"
        << run.out;
    EXPECT_EQ(run.out.find(cut), std::string::npos) << format;
  }
}

TEST(KorvaDictReportTest, UsageErrorsExitTwo) {
  // -i and -o are refused here although the edit commands take them.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"report"},
                                               {"report", "--format", "xml", kExample},
                                               {"report", "--format"},
                                               {"report", "-i", kExample},
                                               {"report", "-o", "x.json", kExample}}) {
    const ProgramRun run = RunProgram(Plus({kProgram}, args));
    EXPECT_EQ(run.status, 2) << args.size();
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("Try 'korva-dict --help'"), std::string::npos) << run.err;
  }
}

}  // namespace
}  // namespace korva::testing
