// korva-dict's sort, delete and recode on files they would not change:
// --check says so and writes nothing, -i leaves such a file as it is, and
// "-" reads standard input.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/run_program.h"
#include "tests/test_support.h"

namespace korva::testing {
namespace {

const std::string kProgram = KORVA_BINARY;
const std::string kExample = SourcePath("examples/census.json");
const std::string kItems = SourcePath("examples/recode-items.txt");

// Recode can't run without its item list, so the list is added here and the tests can treat the
// three commands alike.
std::vector<std::string> Command(const std::string& command) {
  if (command == "recode") return {kProgram, "recode", "--items", kItems};
  return {kProgram, command};
}

// The first list is taken by value and returned, so one base command can be extended many times
// without growing.
std::vector<std::string> Plus(std::vector<std::string> args, const std::vector<std::string>& more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// The example after `command`, and the example in the layout alone.
std::string Result(const std::string& command) {
  // The expected text comes from the program itself, run in its plainest form. The tests here
  // therefore show that the other ways of running agree with it, not that the edit is right.
  const ProgramRun run = RunProgram(Plus(Command(command), {kExample}));
  EXPECT_EQ(run.status, 0) << run.err;
  return run.out;
}

// The word struct is needed because the function stat() hides the type of the same name. On
// failure the zeroed structure is returned after the failure is recorded.
struct stat StatOf(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  return status;
}

TEST(KorvaDictUnchangedTest, CheckExitsOneForAFileThatWouldChangeAndWritesNothing) {
  ScratchDir dir;
  for (const std::string command : {"sort", "delete", "recode"}) {
    SCOPED_TRACE(command);
    const std::string done = dir.File(command + ".json");
    WriteFile(done, Result(command));
    const std::string canonical = dir.File("canonical.json");
    // This file is in the layout but not yet edited, so a "would change" for it must come from the
    // edit and not from the formatting.
    ASSERT_EQ(RunProgram({kProgram, "fmt", kExample, "-o", canonical}).status, 0);
    // The list of names is taken after both files are made, so any name added later comes from a
    // --check run.
    const auto before = dir.Entries();
    // The edit done, the example in its own layout (the edit would still
    // change it), and both at once.
    ProgramRun run = RunProgram(Plus(Command(command), {"--check", done}));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out + run.err, "");
    run = RunProgram(Plus(Command(command), {"--check", canonical}));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, canonical + ": would change\n");
    // The option stands among the files, and unchanged files surround the one that would change: a
    // single such file sets the status to 1, and only it is named.
    run = RunProgram(Plus(Command(command), {done, "--check", canonical, done}));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, canonical + ": would change\n");
    // Standard input, from a pipe.
    for (const auto& [text, status] : {std::pair{ReadFile(done), 0}, {ReadFile(canonical), 1}}) {
      // The same two texts must give the same answers without a file name; the message then says
      // "standard input" in its place.
      run = RunProgram(Plus(Command(command), {"--check", "-"}), {.stdinText = text});
      EXPECT_EQ(run.status, status);
      EXPECT_EQ(run.err, status == 0 ? "" : "standard input: would change\n");
    }
    EXPECT_EQ(dir.Entries(), before);
    EXPECT_EQ(ReadFile(done), Result(command));
  }
}

// A file that already holds the result keeps its inode, its other names
// and its time; one that does not is replaced.
TEST(KorvaDictUnchangedTest, InPlaceLeavesAFileThatWouldNotChangeUntouched) {
  ScratchDir dir;
  for (const std::string command : {"sort", "delete", "recode"}) {
    SCOPED_TRACE(command);
    const std::string done = dir.File("done.json");
    const std::string link = dir.File("link.json");
    const std::string changes = dir.File("changes.json");
    ::unlink(done.c_str());
    ::unlink(link.c_str());
    WriteFile(done, Result(command));
    WriteFile(changes, ReadFile(kExample));
    // A second name for the same inode makes a replacement visible. link() refuses a name that
    // exists, which is why both names are removed at the start of each round.
    ASSERT_EQ(::link(done.c_str(), link.c_str()), 0);
    // Access and modification time are set to a moment far in the past, so a rewrite shows even
    // when whole seconds are compared.
    const timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, done.c_str(), old, 0), 0);
    const struct stat before = StatOf(done);
    // The first run must skip one file and replace the other. In the second, the output is another
    // name of the input, and replacing it would split the two names.
    for (const std::vector<std::string>& options :
         {std::vector<std::string>{"-i", done, changes}, {done, "-o", link}}) {
      const ProgramRun run = RunProgram(Plus(Command(command), options));
      EXPECT_EQ(run.status, 0);
      EXPECT_EQ(run.out + run.err, "");
      const struct stat after = StatOf(done);
      EXPECT_EQ(after.st_ino, before.st_ino);
      // Had either name been replaced by a new file, the count for the old inode would have
      // dropped to 1.
      EXPECT_EQ(after.st_nlink, 2u);
      EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
      // The file that did need the change serves as the counterpart: it proves that -i was at work
      // while the other was left alone.
      EXPECT_EQ(ReadFile(changes), Result(command));
    }
  }
}

TEST(KorvaDictUnchangedTest, ADashReadsStandardInput) {
  ScratchDir dir;
  const std::string text = ReadFile(kExample);
  for (const std::string command : {"sort", "delete", "recode"}) {
    SCOPED_TRACE(command);
    const std::string expected = Result(command);
    ProgramRun run = RunProgram(Plus(Command(command), {"-"}), {.stdinText = text});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, expected);
    const std::string out = dir.File("out.json");
    // The output is shared by the three commands, so from the second round on it holds another
    // command's result and must be replaced.
    run = RunProgram(Plus(Command(command), {"-", "-o", out}), {.stdinText = text});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(ReadFile(out), expected);
    run = RunProgram(Plus(Command(command), {"--dry-run", "-"}), {.stdinText = text});
    // The dry run's report has to be the same for a named file and for standard input.
    EXPECT_EQ(run.out, RunProgram(Plus(Command(command), {"--dry-run", kExample})).out);
    // A refused input is named as standard input.
    run = RunProgram(Plus(Command(command), {"-"}), {.stdinText = "{\"levels\": [1]}"});
    // A refused dictionary gives 1 for these commands, where fmt gives 2.
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "standard input:1:13: error: a level must be a JSON object\n");
  }
  // The item list from standard input.
  ProgramRun run =
      RunProgram({kProgram, "recode", "--items", "-", kExample}, {.stdinText = ReadFile(kItems)});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, Result("recode"));
}

TEST(KorvaDictUnchangedTest, UsageErrorsOfCheckAndStandardInput) {
  ScratchDir dir;
  const std::string copy = dir.File("copy.json");
  WriteFile(copy, ReadFile(kExample));
  // Standard input can be read once, so it can't serve as two files or as both item list and
  // dictionary, and -i has no file there to save to. --check excludes the options that write or
  // preview.
  const std::vector<std::vector<std::string>> commands = {
      {"sort", "--check", "-i", copy},
      {"delete", "--check", "-o", dir.File("x.json"), copy},
      {"sort", "--check", "--dry-run", copy},
      {"sort", "-i", "-"},
      {"delete", "-", "-"},
      {"recode", "--items", "-", "-"},
      {"recode", "--items=-", copy, "-"},
      {"sort", "--strict", copy},
      {"report", "--check", copy},
  };
  for (const auto& args : commands) {
    const ProgramRun run = RunProgram(Plus({kProgram}, args), {.stdinText = ""});
    EXPECT_EQ(run.status, 2) << args[0] << " " << args[1];
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("Try 'korva-dict --help'"), std::string::npos) << run.err;
  }
  // A wrong command line is refused before any work is done: the copy is unchanged and x.json was
  // not made.
  EXPECT_EQ(ReadFile(copy), ReadFile(kExample));
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"copy.json"});
}

}  // namespace
}  // namespace korva::testing
