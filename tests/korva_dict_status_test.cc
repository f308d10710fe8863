// korva-dict's exit statuses, command by command, as the man page's table
// gives them: a usage error, a file that cannot be read, a file refused, a
// file an edit would change, and one already as it would be left.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/run_program.h"
#include "tests/test_support.h"

namespace korva::testing {
namespace {

// Checks korva-dict's exit statuses, and the text that goes with them, over a small set of input
// files. Each test builds a Files, which makes its fixtures in a fresh scratch folder, two of them
// with korva-dict itself. The first test is a table of command lines run one after another on the
// same fixtures. The others follow single behaviours further: when an output is rewritten, how
// standard input is read and named, and where a repeated member is reported.
const std::string kProgram = KORVA_BINARY;

// `dir` has to stay the first member. Members are initialized in the order they are declared, and
// most of the names below are made by calling it; being first also means it is destroyed last.
struct Files {
  ScratchDir dir;
  std::string example = SourcePath("examples/census.json");
  // Only a name: nothing creates this file, so it stands for an input that cannot be opened.
  std::string missing = dir.File("missing.json");
  std::string folder = dir.path();
  std::string refused = dir.File("refused.json");
  // The example in the canonical layout, and sorted.
  std::string canonical = dir.File("canonical.json");
  std::string sorted = dir.File("sorted.json");
  std::string items = dir.File("items.txt");
  std::string out = dir.File("out.txt");

  Files() {
    // The array is closed by a brace, so the text is not valid JSON and is refused while being
    // parsed.
    WriteFile(refused, "{\"levels\": [}");
    WriteFile(items, "P02_AGE\n");
    // The fixtures depend on fmt and sort working, so a fault in either shows here first and then
    // in the tests that use them. Both write with -o, which leaves the example in the source tree
    // alone. These are EXPECTs because gtest's ASSERT macros cannot be used in a constructor.
    EXPECT_EQ(RunProgram({kProgram, "fmt", example, "-o", canonical}).status, 0);
    EXPECT_EQ(RunProgram({kProgram, "sort", example, "-o", sorted}).status, 0);
  }
};

// One command line without the program's name, and the status it must give. `stdinText` has a
// default so that rows which do not read standard input can leave it out.
struct Case {
  std::vector<std::string> args;
  int status;
  std::string stdinText = {};
};

TEST(KorvaDictStatusTest, EveryCommandExitsWithTheStatusItsManPageGives) {
  const Files f;
  const std::string bad = "--no-such-option";
  // The commands do not agree on failures. An unreadable input gives 1 from check, sort, delete,
  // recode and report, but 2 from fmt, diff and export. A refused one gives 2 from fmt and diff,
  // where 1 already means "not canonical" or "differ", and 1 from the rest. The rows share their
  // fixtures, so a new row must not change a file that others use: plain `fmt` on f.canonical is
  // harmless only because that file is already canonical.
  const std::vector<Case> cases = {
      // check: 0 good, 1 refused or unreadable, 2 usage.
      {{"check", f.example}, 0},
      {{"check", f.missing}, 1},
      {{"check", f.folder}, 1},
      {{"check", f.refused}, 1},
      {{"check", bad, f.example}, 2},
      {{"check"}, 2},
      // fmt: 0 done or canonical, 1 --check not canonical, 2 usage,
      // unreadable or refused.
      {{"fmt", "--check", f.canonical}, 0},
      {{"fmt", "--check", f.example}, 1},
      {{"fmt", "--check", f.missing}, 2},
      {{"fmt", "--check", f.refused}, 2},
      {{"fmt", f.canonical}, 0},
      {{"fmt", f.missing}, 2},
      {{"fmt", f.refused}, 2},
      {{"fmt", bad, f.example}, 2},
      {{"fmt", f.example, f.canonical, "-o", f.out}, 2},
      // diff: 0 equal, 1 differ, 2 usage, unreadable or refused.
      {{"diff", f.example, f.canonical}, 0},
      {{"diff", f.example, f.sorted}, 1},
      {{"diff", f.example, f.missing}, 2},
      {{"diff", f.refused, f.example}, 2},
      {{"diff", f.example}, 2},
      // sort, delete, recode: 0 done or unchanged, 1 refused, unreadable
      // or would change, 2 usage.
      {{"sort", "--check", f.sorted}, 0},
      {{"sort", "--check", f.example}, 1},
      {{"sort", "--check", f.missing}, 1},
      {{"sort", "--check", f.folder}, 1},
      {{"sort", "--check", f.refused}, 1},
      {{"sort", "--dry-run", f.sorted}, 0},
      {{"sort", "--dry-run", f.missing}, 1},
      {{"sort", f.missing, "-o", f.out}, 1},
      {{"sort", f.refused, "-o", f.out}, 1},
      {{"sort", "-i", "-o", f.out, f.example}, 2},
      {{"delete", "--check", f.missing}, 1},
      {{"delete", "--check", f.example}, 1},
      {{"delete", bad, f.example}, 2},
      {{"recode", "--items", f.items, "--check", f.missing}, 1},
      {{"recode", "--items", f.items, "--check", f.refused}, 1},
      {{"recode", "--items", f.missing, "--check", f.example}, 1},
      {{"recode", "--check", f.example}, 2},
      // report: 0 done, 1 refused or unreadable, 2 usage.
      {{"report", f.example}, 0},
      {{"report", f.missing}, 1},
      {{"report", f.refused}, 1},
      {{"report", "--format", "xml", f.example}, 2},
      // export: 0 written, 1 refused, 2 usage, unreadable or not saved.
      {{"export", "--to", "r", f.example}, 0},
      {{"export", "--to", "r", f.refused}, 1},
      {{"export", "--to", "r", f.missing}, 2},
      {{"export", "--to", "r", f.folder}, 2},
      {{"export", "--to", "r", f.example, "-o", f.dir.File("no/such/folder.R")}, 2},
      {{"export", "--to", "sas", f.example}, 2},
      {{"export", f.example}, 2},
      // Standard input, once a command line.
      {{"check", "-"}, 0, "{\"levels\": []}"},
      {{"check", "-"}, 1, "{\"levels\": [}"},
      {{"check", "-", "-"}, 2, ""},
      {{"report", "-", "-"}, 2, ""},
      {{"diff", "-", "-"}, 2, ""},
      {{"fmt", "-", "-", "--check"}, 2, ""},
      {{"fmt", "-"}, 2, ""},
      {{"sort", "--check", "-", "-"}, 2, ""},
      {{"recode", "--items", "-", "--check", "-"}, 2, ""},
      {{"export", "--to", "r", "-"}, 1, "{\"levels\": [}"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{kProgram};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string shown;
    // Rebuilds the command line as text, so that a failing row can be told from the others in the
    // trace.
    for (const std::string& a : c.args) shown += " " + a;
    SCOPED_TRACE("korva-dict" + shown);
    RunOptions options;
    // Text is supplied only to rows that name "-". The other rows keep the default of RunOptions.
    if (std::count(c.args.begin(), c.args.end(), "-") > 0) options.stdinText = c.stdinText;
    const ProgramRun run = RunProgram(args, options);
    EXPECT_EQ(run.status, c.status) << run.err;
  }
}

TEST(KorvaDictStatusTest, AnOutputIsComparedWithTheResultNotWithTheInput) {
  const Files f;
  // The input is sorted already; the output holds something else, which
  // is replaced.
  const std::string out = f.dir.File("out.json");
  // Sorting f.sorted changes nothing, so a program that compared the result with its input would
  // find nothing to do and leave the unsorted example in `out`.
  WriteFile(out, ReadFile(f.example));
  ProgramRun run = RunProgram({kProgram, "sort", f.sorted, "-o", out});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(ReadFile(out), ReadFile(f.sorted));
  // The same for fmt: a canonical input, a stale output.
  WriteFile(out, ReadFile(f.example));
  run = RunProgram({kProgram, "fmt", f.canonical, "-o", out});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(ReadFile(out), ReadFile(f.canonical));
  // An output that holds the result already is left as it is.
  struct stat before {
  }, after{};
  ASSERT_EQ(::stat(out.c_str(), &before), 0);
  run = RunProgram({kProgram, "fmt", f.canonical, "-o", out});
  EXPECT_EQ(run.status, 0) << run.err;
  ASSERT_EQ(::stat(out.c_str(), &after), 0);
  // The same inode means that no new file has taken the name.
  EXPECT_EQ(before.st_ino, after.st_ino);
  // The reverse case: the input is not sorted, so the result differs from it, but the output
  // already holds that result. `before` is taken again because the file has just been rewritten.
  WriteFile(out, ReadFile(f.sorted));
  ASSERT_EQ(::stat(out.c_str(), &before), 0);
  run = RunProgram({kProgram, "sort", f.example, "-o", out});
  EXPECT_EQ(run.status, 0) << run.err;
  ASSERT_EQ(::stat(out.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST(KorvaDictStatusTest, StandardInputIsReadByEveryCommand) {
  const Files f;
  const std::string text = ReadFile(f.example);
  RunOptions options;
  // The same options serve the runs below, so each child gets the whole text from its start.
  options.stdinText = text;
  ProgramRun run = RunProgram({kProgram, "check", "-v", "-"}, options);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "standard input: ok\n");
  run = RunProgram({kProgram, "diff", f.canonical, "-"}, options);
  EXPECT_EQ(run.status, 0) << run.err;
  // Standard input now stands on the left; the run before had it on the right. The output must
  // equal that of a diff between named files.
  run = RunProgram({kProgram, "diff", "-", f.sorted}, options);
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_EQ(run.out, RunProgram({kProgram, "diff", f.example, f.sorted}).out);
  // fmt needs an output here, since standard input is no file it could rewrite: the table above
  // expects 2 for a plain `fmt -`.
  run = RunProgram({kProgram, "fmt", "-", "-o", "-"}, options);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, ReadFile(f.canonical));
  run = RunProgram({kProgram, "fmt", "--check", "-"}, options);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "standard input: not in the canonical layout\n");
  run = RunProgram({kProgram, "report", "--format", "csv", "-"}, options);
  EXPECT_EQ(run.status, 0) << run.err;
  const ProgramRun named = RunProgram({kProgram, "report", "--format", "csv", f.example});
  // The rows name the file as the messages do.
  std::string renamed = named.out;
  // Replaces every occurrence of the path. The loop ends because each pass removes one and the
  // text put in does not contain the path.
  for (size_t at; (at = renamed.find(f.example)) != std::string::npos;) {
    renamed.replace(at, f.example.size(), "standard input");
  }
  EXPECT_EQ(run.out, renamed);
  for (const char* target : {"spss", "r", "stata"}) {
    run = RunProgram({kProgram, "export", "--to", target, "-"}, options);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_FALSE(run.out.empty());
  }
  // An error of meaning on standard input is told with its place, and
  // refused by export with the same message.
  const std::string wide =
      "{\"levels\": [{\"records\": [{\"items\": [\n"
      "  {\"name\": \"A\", \"length\": 1, \"valueSets\": [{\"values\": [{\"label\": \"x\", \"pairs\": "
      "[{\"from\": "
      "\"12\"}]}]}]}]}]}]}\n";
  options.stdinText = wide;
  // Column 56 of the second line is the brace that opens the value object, not the code itself.
  // The code "12" has two characters where the item's length is 1.
  const std::string message = ":2:56: error: code '12' of item 'A' is 2 columns wide; the item has 1\n";
  run = RunProgram({kProgram, "check", "-"}, options);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "standard input" + message);
  run = RunProgram({kProgram, "export", "--to", "spss", "-"}, options);
  EXPECT_EQ(run.status, 1);
  // export refuses with check's exact message, and the next line makes sure that no part of a
  // script was printed before the fault was found.
  EXPECT_EQ(run.err, "standard input" + message);
  EXPECT_EQ(run.out, "");
}

TEST(KorvaDictStatusTest, AMemberTwiceInAValueSetInTheLayoutIsToldAsSuchByEveryCommand) {
  const Files f;
  const std::string canonical = ReadFile(f.canonical);
  // A value set as the writer writes it, with a member again: after the
  // values, at the start, and inside a value.
  const std::string head = "\"name\": \"PROVINCE_VS1\",\n";
  // The search starts at the value set's name, so that an earlier value set's "values" is not
  // taken instead.
  const size_t values = canonical.find("\"values\": [", canonical.find(head));
  // The end of the values array and of its value set, with the writer's indentation. Searching for
  // it from `values` finds the end of this value set.
  const std::string close = "\n                ]\n              }";
  const size_t end = canonical.find(close, values);
  ASSERT_NE(end, std::string::npos);
  // `member` is the repeated key: it selects how the place is found below and is named in the
  // expected message.
  struct Variant {
    std::string text;
    std::string member;
  };
  std::vector<Variant> variants;
  // Puts the second "name" between the end of the array and the closing brace. As in the other
  // variants, the added text follows the writer's line breaks and indentation.
  variants.push_back({canonical.substr(0, end) +
                          "\n                ],\n                \"name\": \"X\"\n              }" +
                          canonical.substr(end + close.size()),
                      "name"});
  variants.push_back({canonical.substr(0, end) +
                          "\n                ],\n                \"values\": []\n              }" +
                          canonical.substr(end + close.size()),
                      "values"});
  std::string twice = canonical;
  // Doubles the first member. The text found already has its blanks before it, so only the second
  // copy needs them added.
  twice.replace(twice.find(head), head.size(), head + "                " + head);
  variants.push_back({twice, "name"});
  std::string inValue = canonical;
  const std::string label = "\"label\": \"North\",\n";
  inValue.replace(inValue.find(label), label.size(), label + "                    " + label);
  variants.push_back({inValue, "label"});
  const std::string path = f.dir.File("twice.json");
  const std::string out = f.dir.File("twice-out.json");
  for (const Variant& v : variants) {
    WriteFile(path, v.text);
    // The place: the second key's opening quote.
    const size_t first = v.member == "label" ? v.text.find("\"label\": \"North\"")
                         : v.member == "values"
                             ? v.text.find("\"values\": [", v.text.find(head))
                             : v.text.find("\"" + v.member + "\": \"", v.text.find(head) - 1);
    // Starting one past the first key makes this the repeat, which is the one the message must
    // point at.
    const size_t second = v.text.find("\"" + v.member + "\": ", first + 1);
    // The distance from the preceding newline is the column counted from 1: a key after 16 blanks
    // is 17 past the newline, so column 17. The repeated label, after 20 blanks, is at column 21.
    const size_t lineStart = v.text.rfind('\n', second);
    std::string where = ":";
    where.append(std::to_string(1 + std::count(v.text.begin(), v.text.begin() + second, '\n')))
        .append(":")
        .append(std::to_string(second - lineStart))
        .append(": error: member '")
        .append(v.member)
        .append("' appears twice in one object\n");
    SCOPED_TRACE(where);
    // These commands read the file for different purposes, yet each must stop at the same place
    // with the same words.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"check", path},
             {"fmt", "--check", path},
             {"fmt", path, "-o", out},
             {"sort", path, "-o", out},
             {"sort", "--check", path},
             {"delete", path},
             {"report", path},
         }) {
      std::vector<std::string> command{kProgram};
      command.insert(command.end(), args.begin(), args.end());
      const ProgramRun run = RunProgram(command);
      // All of standard error is compared, so a second message would fail as well.
      EXPECT_EQ(run.err, path + where) << args[0];
      // The exact status is left open because it differs: fmt gives 2 for a refused file and the
      // others give 1.
      EXPECT_NE(run.status, 0) << args[0];
    }
  }
}

}  // namespace
}  // namespace korva::testing
