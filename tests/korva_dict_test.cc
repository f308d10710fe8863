// korva-dict as a user runs it: what it prints, its exit status, and what it
// leaves on disk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <memory>

#include "dictionary/json_writer.h"
#include "tests/run_program.h"
#include "tests/test_support.h"

namespace korva::testing {
namespace {

// The example is a file of the source tree, shared by many tests. A test that formats in place
// must therefore copy it into a ScratchDir first and work on the copy; the tests that name
// kExample directly send the result to another file or to standard output.
const std::string kProgram = KORVA_BINARY;
const std::string kExample = SourcePath("examples/census.json");

// Runs korva-specials with its output streams discarded; returns its exit status.
int RunSpecials(std::vector<std::string> args) {
  // The vector is taken by value, so putting the program's path in front as argument zero leaves
  // the caller's list as it was, which matters where one list is used in a loop.
  args.insert(args.begin(), KORVA_SPECIALS_BINARY);
  int wstatus = 0;
  ::waitpid(SpawnProgram(args, KORVA_SPECIALS_BINARY), &wstatus, 0);
  // A run ended by a signal gives -1, which no exit status from 0 to 255 can equal, so a crash
  // fails a comparison with 0 as well as one with 1.
  return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
}

// The identity of the file at a path and when it was last written: a file
// left untouched keeps both, one saved anew has a new inode.
struct FileStamp {
  ino_t inode = 0;
  int64_t modified = 0;
  // The defaulted comparison covers both members: a file replaced by a new one within the clock's
  // resolution still differs by inode, and one rewritten in place differs by time.
  bool operator==(const FileStamp&) const = default;
};
FileStamp Stamp(const std::string& path) {
  // The braces zero the structure, so a failed stat() is recorded as a test failure and the stamp
  // returned is {0, 0} instead of stray memory. ASSERT_EQ can't be used here because it needs a
  // function that returns void.
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  // Seconds and nanoseconds are joined into one count, so two writes within the same second can
  // still be told apart. The LL suffix keeps the product in 64 bits: 2 s and 5 ns become
  // 2000000005.
  return {status.st_ino, status.st_mtim.tv_sec * 1000000000LL + status.st_mtim.tv_nsec};
}

// The expected text comes from calling the parser and the writer directly in the test process,
// while the text it is compared with comes from running the program. A change of layout in the
// writer thus moves both sides together, and these tests would not notice it.
std::string Canonical(const std::string& text) { return SerializeDictionary(MustParse(text)); }

TEST(KorvaDictCheckTest, RefusedFilesGiveFileLineColumnAndReason) {
  struct Case {
    const char* name;
    std::string text;
    const char* where;   // what follows the file name
    const char* reason;  // the start of the reason
  };
  // This prefix is 32 characters long, so an item appended to it starts in column 33, the column
  // expected when a name or length is absent. Changing the prefix shifts the columns of all the
  // cases built on it.
  const std::string item = "{\"levels\": [{\"head\": {\"items\": [";
  // Positions count from 1. A fault at the end of the text lies one past its last character: the
  // 12 characters of the "cut short" case give column 13. A wrong value is reported where the
  // value starts, a repeated member where its second name starts (3:2), and a bad byte or raw
  // control character at that byte. In the "special past 32 bits" case 2147483648 is one more than
  // the largest allowed value.
  const Case cases[] = {
      {"empty file", "", ":1:1: error: ", "the file holds no JSON value"},
      {"not JSON", "levels: []", ":1:1: error: ", "not valid JSON"},
      {"cut short", "{\"levels\": [", ":1:13: error: ", "not valid JSON"},
      {"string never closed", "{\"levels\": [], \"name\": \"ab", ":1:27: error: ", "not valid JSON"},
      {"second value", "{\"levels\": []}\n{\"levels\": []}", ":2:1: error: ", "more than one JSON value"},
      {"invalid UTF-8", "{\"levels\": [],\n \"name\": \"a\xC3\x28\"}", ":2:12: error: ", "not valid UTF-8"},
      {"top not an object", "[]", ":1:1: error: ", "the dictionary must be a JSON object"},
      {"no levels", "{\"name\": \"x\"}", ":1:1: error: ", "the dictionary has no 'levels'"},
      {"level not an object", "{\"levels\": [1]}", ":1:13: error: ", "a level must be a JSON object"},
      {"name not a string", "{\"levels\": [], \"name\": 5}", ":1:24: error: ", "'name' must be a string"},
      {"item without name", item + "{\"length\": 1}]}}]}", ":1:33: error: ", "an item has no 'name'"},
      {"item without length", item + "{\"name\": \"A\"}]}}]}", ":1:33: error: ", "item 'A' has no 'length'"},
      {"length out of range", item + "{\"name\": \"A\", \"length\": 100000}]}}]}",
       ":1:57: error: ", "'length' must be an integer from 0 to 99999"},
      {"content type", item + "{\"name\": \"A\", \"length\": 1, \"contentType\": \"text\"}]}}]}",
       ":1:75: error: ", "'contentType' must be \"numeric\" or \"alpha\""},
      {"special name",
       item + "{\"name\": \"A\", \"length\": 1, \"valueSets\": [{\"values\": [{\"special\": "
              "\"missing\"}]}]}]}}]}",
       ":1:98: error: ", "'special' must be"},
      {"special past 32 bits",
       item + "{\"name\": \"A\", \"length\": 1, \"valueSets\": [{\"values\": [{\"special\": "
              "2147483648}]}]}]}}]}",
       ":1:98: error: ", "'special' must be an integer from -2147483648 to 2147483647"},
      {"version 2", "{\"version\": 2, \"levels\": []}", ":1:13: error: ", "unsupported version 2"},
      {"member twice", "{\"levels\": [],\n \"name\": \"a\",\n \"name\": \"b\"}",
       ":3:2: error: ", "member 'name' appears twice in one object"},
      {"U+0000 in a text", "{\"levels\": [], \"label\": \"a\\u0000b\"}",
       ":1:25: error: ", "'label' holds the character U+0000"},
      {"unknown member not JSON", "{\"levels\": [], \"x\": [1 2]}", ":1:24: error: ", "not valid JSON"},
      // Faults of the JSON inside a known list are faults of the JSON.
      {"a list cut by a brace", "{\"levels\": [}",
       ":1:13: error: ", "not valid JSON: a comma, colon, bracket or brace is missing or out of place"},
      {"a comma before a list's end", "{\"levels\": [{},]}",
       ":1:16: error: ", "not valid JSON: a comma, colon, bracket or brace is missing or out of place"},
      {"raw control character", "{\n  \"levels\": [],\n  \"label\": \"Te\x01st\"\n}\n",
       ":3:15: error: ", "not valid JSON: control character inside a string"},
  };
  ScratchDir dir;
  const std::string path = dir.File("census.json");
  for (const Case& c : cases) {
    // All cases share one path, so each text replaces the one before it, and c.name in the
    // messages tells which case failed.
    WriteFile(path, c.text);
    const ProgramRun run = RunProgram({kProgram, "check", path});
    EXPECT_EQ(run.status, 1) << c.name;
    EXPECT_EQ(run.out, "") << c.name;
    // The path, position and reason are compared as one run of text, so nothing may stand between
    // them. Several reasons are given only by their first words and leave the rest of the message
    // free.
    const std::string start = path + c.where + c.reason;
    // substr() stops at the end of a shorter string, so an empty or cut message fails the
    // comparison and is shown instead of throwing.
    EXPECT_EQ(run.err.substr(0, start.size()), start) << c.name;
    // One line break means one message for the file: checking stops at the first fault instead of
    // listing those that follow from it.
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << c.name << ": " << run.err;
  }
}

// Sends `start` and then blanks for ever into a new FIFO at `path`, from a
// child process, until no one reads it any more.
class EndlessFifo {
 public:
  // The constructor returns without waiting for a reader, because the child is the one that opens
  // the FIFO. The path must not exist yet, since mkfifo() refuses a name already in use.
  EndlessFifo(const std::string& path, const std::string& start) : path_(path) {
    EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::signal(SIGPIPE, SIG_DFL);
      // Opening a FIFO for writing blocks until some process opens it for reading, so the child
      // waits here until the program under test opens its input.
      const int fd = ::open(path.c_str(), O_WRONLY);
      const std::string blanks(65536, ' ');
      // The child leaves through _exit(), which skips the exit handlers and buffered output it
      // inherited from the test process; a plain exit() could print the parent's pending output
      // twice.
      if (fd < 0 || ::write(fd, start.data(), start.size()) < 0) ::_exit(1);
      // Once the reader has closed its end, the next write raises SIGPIPE, whose default action
      // restored above ends the child. As long as a reader keeps the FIFO open without reading,
      // the write simply blocks.
      while (::write(fd, blanks.data(), blanks.size()) > 0) {
      }
      ::_exit(0);
    }
  }
  // The child may still be blocked in open() or write() if the program stopped early or did not
  // open the FIFO, so it is killed before the wait, which would otherwise hang. Removing the name
  // lets the next EndlessFifo be made at the same path.
  ~EndlessFifo() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ::unlink(path_.c_str());
  }
  // A copy would kill and wait for the same child and remove the same path a second time.
  EndlessFifo(const EndlessFifo&) = delete;
  EndlessFifo& operator=(const EndlessFifo&) = delete;

 private:
  std::string path_;
  pid_t pid_ = -1;
};

// A brace followed by NUL bytes (a sparse file of 3 GB), or by blanks that
// never end (a FIFO), is refused on its first bytes by every mode and every
// command: none reads on, and none waits for an end that never comes.
TEST(HostileInputTest, RefusedAtOnceByEveryProgramAndCommand) {
  ScratchDir dir;
  const std::string sparse = dir.File("nul.json");
  WriteFile(sparse, "{");
  // Lengthening the file by truncate() adds bytes that read as NUL without writing them. The shift
  // is done in off_t because 3 << 30, which is 3221225472, does not fit a 32-bit int.
  ASSERT_EQ(::truncate(sparse.c_str(), off_t{3} << 30), 0);
  const std::string fifo = dir.File("fifo.json");
  const std::string items = dir.File("items.txt");
  WriteFile(items, "AGE\n");
  const std::string out = dir.File("out.json");
  // In the sparse file the brace is column 1 and the first NUL column 2. In the FIFO 1 MiB of
  // blanks, 1048576 of them, fills columns 2 to 1048577, so the first blank over the limit stands
  // in column 1048578.
  const struct {
    std::string input;
    bool endless;
    std::string reason;
  } inputs[] = {
      {sparse, false,
       ":1:2: error: not valid JSON: a comma, colon, bracket or brace is missing or out of place\n"},
      {fifo, true, ":1:1048578: error: more than 1 MiB of white space in a row\n"},
  };
  for (const auto& input : inputs) {
    // Each run needs a writer of its own, since the child ends when its reader goes away and the
    // bytes already read are gone.
    const auto feed = [&] { return std::make_unique<EndlessFifo>(fifo, "{"); };
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {input.input}, {input.input, out, "-s"}, {input.input, out, "-d"}, {items, input.input, out}}) {
      // The writer lives until the end of the loop body, so it outlasts the run it feeds, and its
      // path is free again before the next round calls mkfifo(). For the sparse file the pointer
      // is null and no child is started.
      const auto writer = input.endless ? feed() : nullptr;
      // korva-specials uses its exit status the other way round from korva-dict: a refused input
      // gives 0 here, while the tests below expect 1 from a run that did its work.
      EXPECT_EQ(RunSpecials(args), 0) << input.input << " " << args.size();
      EXPECT_FALSE(FileExists(out)) << input.input;
    }
    const std::string& path = input.input;
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"check", path},
                                               {"fmt", "--check", path},
                                               {"fmt", path, "-o", out},
                                               {"fmt", path, "-o", "-"},
                                               {"diff", path, kExample}}) {
      const auto writer = input.endless ? feed() : nullptr;
      std::vector<std::string> command = args;
      command.insert(command.begin(), kProgram);
      const ProgramRun run = RunProgram(command);
      // For fmt and diff a status of 1 already means "not in the layout" or "different", so a
      // refused file gives 2; check has no such answer to keep apart and gives 1.
      EXPECT_EQ(run.status, args[0] == "check" ? 1 : 2) << args[0];
      EXPECT_EQ(run.out, "") << args[0];
      // The whole error output is compared, so diff must complain about the bad file alone and say
      // nothing about the example given beside it.
      EXPECT_EQ(run.err, path + input.reason) << args[0];
      EXPECT_FALSE(FileExists(out)) << args[0];
    }
  }
}

TEST(KorvaDictCheckTest, FilesThatCannotBeReadHaveNoPosition) {
  ScratchDir dir;
  const std::string missing = dir.File("missing.json");
  // Both unreadable paths go into one run, so the second message also shows that the first failure
  // does not end the run.
  const ProgramRun run = RunProgram({kProgram, "check", missing, dir.path()});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, missing + ": error: cannot open '" + missing + "': No such file or directory\n" +
                         dir.path() + ": error: cannot read '" + dir.path() + "': it is a directory\n");
}

TEST(KorvaDictCheckTest, ChecksEveryFileAndFailsIfAnyFailed) {
  ScratchDir dir;
  const std::string good = dir.File("good.json");
  const std::string bad = dir.File("bad.json");
  WriteFile(good, "{\"levels\": []}");
  WriteFile(bad, "{\"levels\": [], \"name\": 5}");

  ProgramRun run = RunProgram({kProgram, "check", kExample, good});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");

  // The bad file stands between two good ones: the "ok" for the last one proves that checking went
  // on after the failure, though the status is still 1.
  run = RunProgram({kProgram, "check", "-v", kExample, bad, good});
  EXPECT_EQ(run.status, 1);
  // With -v the good files are named on standard output in the order given, while the fault goes
  // to standard error, so the two can be read apart.
  EXPECT_EQ(run.out, kExample + ": ok\n" + good + ": ok\n");
  EXPECT_EQ(run.err, bad + ":1:24: error: 'name' must be a string\n");
}

TEST(KorvaDictFmtTest, RewritesInPlaceOnceAndThenLeavesTheFileAlone) {
  ScratchDir dir;
  const std::string path = dir.File("census.json");
  const std::string original = ReadFile(kExample);
  const std::string canonical = Canonical(original);
  // If the example were already canonical, the first --check below would find nothing to report
  // and the rewrite would prove nothing.
  ASSERT_NE(original, canonical) << "the example is meant to be hand-written, not canonical";
  WriteFile(path, original);

  ProgramRun run = RunProgram({kProgram, "fmt", "--check", path});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, path + ": not in the canonical layout\n");
  // --check must report the file without formatting it.
  EXPECT_EQ(ReadFile(path), original);

  run = RunProgram({kProgram, "fmt", path});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out + run.err, "");
  EXPECT_EQ(ReadFile(path), canonical);
  // The folder holds nothing but the file itself, so no temporary file outlives a successful save.
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"census.json"});

  // The stamp is taken after the first save and before the second run. Equal contents alone could
  // not tell a file left alone from one saved again with the same text.
  const FileStamp formatted = Stamp(path);
  run = RunProgram({kProgram, "fmt", path});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(ReadFile(path), canonical);
  EXPECT_EQ(Stamp(path), formatted) << "a canonical file was written again";

  run = RunProgram({kProgram, "fmt", "--check", path});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out + run.err, "");
}

// The layout's text compared with the file as it is read: a file that is the
// layout's text but for a byte anywhere, first or last, is not in it.
TEST(KorvaDictFmtTest, ANearlyCanonicalFileIsNotInTheLayout) {
  ScratchDir dir;
  const std::string path = dir.File("census.json");
  const std::string canonical = Canonical(ReadFile(kExample));
  // The variants are made from the canonical text itself. The last one relies on the middle of
  // that text lying between tokens: a blank put inside a string would change the dictionary, and
  // fmt would rightly keep it. An edit to the example moves this point.
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"a byte-order mark", "\xEF\xBB\xBF" + canonical},
      {"one more line break", canonical + "\n"},
      {"no last line break", canonical.substr(0, canonical.size() - 1)},
      {"a blank more in the middle",
       canonical.substr(0, canonical.size() / 2) + " " + canonical.substr(canonical.size() / 2)},
  };
  for (const auto& c : cases) {
    WriteFile(path, c.text);
    // --check runs first, on the file as it was altered; the fmt that follows must then bring back
    // the canonical text, which also shows that each variant is still read as a valid dictionary.
    ProgramRun run = RunProgram({kProgram, "fmt", "--check", path});
    EXPECT_EQ(run.status, 1) << c.name << ": " << run.err;
    run = RunProgram({kProgram, "fmt", path});
    EXPECT_EQ(run.status, 0) << c.name << ": " << run.err;
    EXPECT_EQ(ReadFile(path), canonical) << c.name;
  }
}

TEST(KorvaDictFmtTest, WritesToAnotherFileOrStandardOutput) {
  ScratchDir dir;
  const std::string canonical = Canonical(ReadFile(kExample));
  const std::string out = dir.File("out.json");

  ProgramRun run = RunProgram({kProgram, "fmt", kExample, "-o", "-"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, canonical);

  run = RunProgram({kProgram, "fmt", kExample, "-o", out});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(ReadFile(out), canonical);
  const FileStamp written = Stamp(out);
  // The same output is named in the long form, with the option ahead of the input. Since the file
  // already holds the result, its stamp must stay the same.
  run = RunProgram({kProgram, "fmt", "--output=" + out, kExample});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(Stamp(out), written) << "an output already canonical was written again";

  // An output that exists with other contents is replaced whole, unlike the untouched one above.
  WriteFile(out, "old");
  run = RunProgram({kProgram, "fmt", kExample, "-o", out});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(ReadFile(out), canonical);
}

TEST(KorvaDictFmtTest, FailedSaveLeavesTheFileWholeAndNoLeftovers) {
  ScratchDir dir;
  const std::string path = dir.File("census.json");
  const std::string original = ReadFile(kExample);
  WriteFile(path, original);
  // The canonical text is longer than this limit, the original is not.
  RunOptions options;
  options.fileSizeLimit = 4096;
  // The save can only fail as intended if the canonical text exceeds the limit, so an example that
  // became too short stops the test here.
  ASSERT_GT(Canonical(original).size(), 4096u);
  const ProgramRun run = RunProgram({kProgram, "fmt", path}, options);
  EXPECT_EQ(run.status, 2);
  // rfind() with position 0 can match only at the start, so a result of 0 means "begins with". The
  // system's own reason after it is left open.
  EXPECT_EQ(run.err.rfind(path + ": error: ", 0), 0u) << run.err;
  // Unchanged contents after a save that broke off halfway show that the new text does not go
  // straight over the old file.
  EXPECT_EQ(ReadFile(path), original);
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"census.json"});
}

TEST(KorvaDictFmtTest, RefusedOrUnwritableIsTroubleAndWritesNothing) {
  ScratchDir dir;
  const std::string bad = dir.File("bad.json");
  WriteFile(bad, "{\"levels\": [], \"name\": 5}");
  ProgramRun run = RunProgram({kProgram, "fmt", bad});
  // The same fault that gives 1 under check gives 2 under fmt, where 1 is the answer of --check.
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err, bad + ":1:24: error: 'name' must be a string\n");
  EXPECT_EQ(ReadFile(bad), "{\"levels\": [], \"name\": 5}");

  const std::string nowhere = dir.File("no-such-folder/out.json");
  run = RunProgram({kProgram, "fmt", kExample, "-o", nowhere});
  EXPECT_EQ(run.status, 2);
  // The input is good here, so the message must name the output path, which is the one that
  // failed.
  EXPECT_EQ(run.err.rfind(nowhere + ": error: ", 0), 0u) << run.err;
}

// The bundled example before and after each mode of korva-specials.
TEST(KorvaDictDiffTest, ShowsWhatEachModeOfKorvaSpecialsChanged) {
  ScratchDir dir;
  struct Mode {
    const char* name;
    std::vector<std::string> specialsArgs;
    const char* expected;
  };
  const std::string out = dir.File("out.json");
  // Sort and delete take input, output and a flag, while recode takes the item list first, then
  // input and output. Each listing is compared byte for byte, so a change in diff's wording means
  // renewing all three.
  const Mode modes[] = {
      {"sort", {kExample, out, "-s"}, "tests/korva_dict/census-sort.diff"},
      {"delete", {kExample, out, "-d"}, "tests/korva_dict/census-delete.diff"},
      {"recode",
       {SourcePath("examples/recode-items.txt"), kExample, out},
       "tests/korva_dict/census-recode.diff"},
  };
  for (const Mode& mode : modes) {
    // All modes write to the same output file, so the test stops if one fails; otherwise the diff
    // would be made against the result of the mode before it.
    ASSERT_EQ(RunSpecials(mode.specialsArgs), 1) << mode.name;
    const ProgramRun run = RunProgram({kProgram, "diff", kExample, out});
    EXPECT_EQ(run.status, 1) << mode.name;
    EXPECT_EQ(run.err, "") << mode.name;
    EXPECT_EQ(run.out, ReadFile(SourcePath(mode.expected))) << mode.name;
  }
}

// Edits made by hand to the example's text: each difference is a line of
// its own, in text and in JSON, and a change of order can be read.
TEST(KorvaDictDiffTest, ShowsEveryChangeMadeByHand) {
  struct Case {
    const char* name;
    // The pairs of old and new text are applied in order, each to the result of the one before.
    std::vector<std::pair<std::string, std::string>> replace;
    std::vector<std::string> expected;
  };
  const std::string rooms = "level HOUSEHOLD record HOUSING item H02_ROOMS member \"x-range-check\": ";
  const std::string school = "level PERSON record EDUCATION item P10_SCHOOL value-set P10_SCHOOL_VS1 ";
  // The texts to replace must match the example's bytes, blanks included. The expected lines show
  // that numbers keep their spelling (1.50, not 1.5) and that a member name with a blank is
  // written as .["x y"]. In the last case the second of six values is taken out and put back at
  // the end; the four values that shift up by one place are not reported, only the one that moved.
  const Case cases[] = {
      {"two members changed",
       {{R"("max": 30, "weight": 1.50)", R"("max": 40, "weight": 2.50)"}},
       {rooms + "changed at .max: 30 -> 40", rooms + "changed at .weight: 1.50 -> 2.50"}},
      {"one changed, one added",
       {{R"("max": 30, "weight": 1.50 })", R"("max": 40, "weight": 1.50, "x y": [1] })"}},
       {rooms + "changed at .max: 30 -> 40", rooms + "added at .[\"x y\"]: [1]"}},
      {"values reordered",
       {{R"({ "label": "Attended in the past", "pairs": [ { "from": "2" } ] },)", ""},
        {R"({ "label": "Coded elsewhere", "special": 7, "pairs": [ { "from": "8" } ] })",
         R"({ "label": "Coded elsewhere", "special": 7, "pairs": [ { "from": "8" } ] },
            { "label": "Attended in the past", "pairs": [ { "from": "2" } ] })"}},
       {school + "value 6: moved from 2 of 6 to 6 of 6: \"Attended in the past\" from \"2\""}},
  };
  ScratchDir dir;
  const std::string edited = dir.File("edited.json");
  for (const Case& c : cases) {
    std::string text = ReadFile(kExample);
    for (const auto& [from, to] : c.replace) {
      // find() gives the first match, so the old text must be long enough to be found first at the
      // intended place.
      const size_t at = text.find(from);
      // Without this stop, a text no longer in the example would make replace() throw on npos and
      // hide which edit failed.
      ASSERT_NE(at, std::string::npos) << c.name << ": " << from;
      text.replace(at, from.size(), to);
    }
    WriteFile(edited, text);
    const ProgramRun run = RunProgram({kProgram, "diff", kExample, edited});
    EXPECT_EQ(run.status, 1) << c.name;
    EXPECT_EQ(run.err, "") << c.name;
    std::string expected;
    for (const std::string& line : c.expected) expected += line + "\n";
    // The whole output is compared, so an extra line for an unrelated part of the dictionary fails
    // too.
    EXPECT_EQ(run.out, expected) << c.name;
    const ProgramRun json = RunProgram({kProgram, "diff", "--json", kExample, edited});
    EXPECT_EQ(json.status, 1) << c.name;
    // Both forms must report the same number of changes. The cast is there because std::count
    // returns a signed number and size() an unsigned one.
    EXPECT_EQ(static_cast<size_t>(std::count(json.out.begin(), json.out.end(), '\n')), c.expected.size())
        << c.name;
  }
}

TEST(KorvaDictDiffTest, EqualDictionariesPrintNothing) {
  ScratchDir dir;
  // Another layout of the same dictionary is the same dictionary.
  const std::string formatted = dir.File("formatted.json");
  WriteFile(formatted, Canonical(ReadFile(kExample)));
  for (const std::string& other : {kExample, formatted}) {
    const ProgramRun run = RunProgram({kProgram, "diff", kExample, other});
    EXPECT_EQ(run.status, 0) << other;
    EXPECT_EQ(run.out + run.err, "") << other;
  }
}

TEST(KorvaDictDiffTest, JsonGivesOneObjectPerChange) {
  ScratchDir dir;
  const std::string out = dir.File("out.json");
  ASSERT_EQ(RunSpecials({kExample, out, "-d"}), 1);
  const ProgramRun run = RunProgram({kProgram, "diff", "--json", kExample, out});
  EXPECT_EQ(run.status, 1);
  const std::string first = run.out.substr(0, run.out.find('\n'));
  // The path leads from the level down to the value, which is named by its place, 3, and a removed
  // value is given in full, so the change can be understood without the old file.
  EXPECT_EQ(first,
            "{\"path\":[{\"level\":\"HOUSEHOLD\"},{\"record\":\"HOUSING\"},{\"item\":\"H01_TENURE\"},"
            "{\"value-set\":\"H01_TENURE_VS1\"},{\"value\":3}],\"change\":\"removed\","
            "\"value\":{\"label\":\"Refused\",\"keyword\":\"MISSING\",\"special\":\"MISSING\","
            "\"pairs\":[{\"from\":\"9\",\"to\":\"\"}]}}");
  const std::string listing = ReadFile(SourcePath("tests/korva_dict/census-delete.diff"));
  // The text listing of the same deletion serves as the measure: one JSON line for each of its
  // lines.
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'),
            std::count(listing.begin(), listing.end(), '\n'));
}

TEST(KorvaDictDiffTest, AFileThatCannotBeLoadedIsTrouble) {
  ScratchDir dir;
  const std::string bad = dir.File("bad.json");
  WriteFile(bad, "{\"levels\": [1]}");
  const ProgramRun run = RunProgram({kProgram, "diff", kExample, bad});
  // Status 2 keeps a failed load apart from 1, which would mean that the dictionaries differ.
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, bad + ":1:13: error: a level must be a JSON object\n");
}

TEST(KorvaDictTest, UsageErrorsExitTwoWithAHint) {
  // Besides missing or surplus files, the list holds options that are valid for one command and
  // given to another, such as --json for check and -v for diff, and pairs that exclude each other,
  // such as fmt's --check with -o.
  const std::vector<std::vector<std::string>> commands = {
      {kProgram},
      {kProgram, "frob"},
      {kProgram, "check"},
      {kProgram, "check", "-x", kExample},
      {kProgram, "check", "--json", kExample},
      {kProgram, "fmt"},
      {kProgram, "fmt", kExample, "-o"},
      {kProgram, "fmt", kExample, kExample, "-o", "x.json"},
      {kProgram, "fmt", "--check", kExample, "-o", "-"},
      {kProgram, "diff", kExample},
      {kProgram, "diff", kExample, kExample, kExample},
      {kProgram, "diff", "-v", kExample, kExample},
  };
  for (const auto& command : commands) {
    const ProgramRun run = RunProgram(command);
    // The command name alone is shown; the first case has none, so the size is tested before
    // command[1] is read.
    const std::string shown = command.size() > 1 ? command[1] + " ..." : "(none)";
    EXPECT_EQ(run.status, 2) << shown;
    EXPECT_EQ(run.out, "") << shown;
    EXPECT_EQ(run.err.rfind("korva-dict: ", 0), 0u) << shown << ": " << run.err;
    EXPECT_NE(run.err.find("Try 'korva-dict --help'"), std::string::npos) << shown;
  }
}

TEST(KorvaDictTest, HelpAndVersionGoToStandardOutput) {
  // Help asked for after a command gives the same general text, which begins with the usage of
  // check.
  for (const std::vector<std::string>& command :
       {std::vector<std::string>{kProgram, "--help"}, {kProgram, "-h"}, {kProgram, "diff", "--help"}}) {
    const ProgramRun run = RunProgram(command);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out.rfind("Usage: korva-dict check", 0), 0u) << run.out;
    EXPECT_EQ(run.err, "");
  }
  const ProgramRun run = RunProgram({kProgram, "--version"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "korva-dict " KORVA_VERSION "\n");
}

TEST(KorvaDictTest, OutputThatCannotBeWrittenIsTrouble) {
  RunOptions options;
  options.closeStdout = true;
  ScratchDir dir;
  const std::string out = dir.File("out.json");
  // The two files must differ, because diff prints nothing for equal ones and would have no failed
  // write to report.
  ASSERT_EQ(RunSpecials({kExample, out, "-d"}), 1);
  const ProgramRun run = RunProgram({kProgram, "diff", kExample, out}, options);
  // The lost output outweighs the difference found: the status is 2, not 1.
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err.rfind("korva-dict: cannot write to standard output", 0), 0u) << run.err;
}

}  // namespace
}  // namespace korva::testing
