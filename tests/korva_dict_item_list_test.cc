// korva-dict recode's word on the item list: each line that names no item
// is named, with the item it probably meant; korva-specials stays silent.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "tests/run_program.h"
#include "tests/test_support.h"

namespace korva::testing {
namespace {

const std::string kProgram = KORVA_BINARY;
const std::string kExample = SourcePath("examples/census.json");
const std::string kOdd = SourcePath("tests/korva_dict/odd-order.json");

// A list with a good name, a wrong case, blanks around, a tab after, a
// typo, a blank line and a name with a comment after it.
constexpr char kList[] = "P03_MARITAL\np02_age\n  H01_TENURE \nP10_SCHOOL\t\nP02_AEG\n\nH02_ROOMS rooms\n";
constexpr char kWarnings[] =
    ":2: warning: no item named 'p02_age'; did you mean 'P02_AGE'?\n"
    "LIST:3: warning: no item named ''; did you mean 'H01_TENURE'?\n"
    "LIST:4: warning: no item named 'P10_SCHOOL\\t'; did you mean 'P10_SCHOOL'?\n"
    "LIST:5: warning: no item named 'P02_AEG'\n";

// The warnings for the list at `path`.
std::string Warnings(const std::string& path) {
  std::string text = path + kWarnings;
  for (size_t at = text.find("LIST"); at != std::string::npos; at = text.find("LIST", at + path.size())) {
    text.replace(at, 4, path);
  }
  return text;
}

TEST(KorvaDictRecodeListTest, EachLineThatNamesNoItemIsNamedOnceWhateverTheOutput) {
  ScratchDir dir;
  const std::string list = dir.File("items.txt");
  WriteFile(list, kList);
  const std::string expected = dir.File("expected.json");
  {
    const char* args[] = {KORVA_SPECIALS_BINARY, list.c_str(), kExample.c_str(), expected.c_str(), nullptr};
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execv(args[0], const_cast<char**>(args));
      ::_exit(127);
    }
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    ASSERT_EQ(WEXITSTATUS(wstatus), 1);  // korva-specials' success, and no word
  }
  const std::string copy = dir.File("copy.json");
  const std::string out = dir.File("out.json");
  const struct {
    const char* name;
    std::vector<std::string> options;
    int status;  // without --strict
    bool edits;  // whether `copy` or `out` gets the result
  } kCases[] = {
      {"standard output", {}, 0, false},  {"-o", {"-o", out}, 0, true},
      {"-i", {"-i", copy}, 0, true},      {"--dry-run", {"--dry-run"}, 0, false},
      {"--check", {"--check"}, 1, false},
  };
  for (const auto& c : kCases) {
    for (const bool strict : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (strict ? " --strict" : ""));
      WriteFile(copy, ReadFile(kExample));
      ::unlink(out.c_str());
      std::vector<std::string> args = {kProgram, "recode", "--items", list};
      if (strict) args.push_back("--strict");
      args.insert(args.end(), c.options.begin(), c.options.end());
      if (c.options.empty() || c.options[0] != "-i") args.push_back(copy);
      const ProgramRun run = RunProgram(args);
      EXPECT_EQ(run.status, strict ? 1 : c.status);
      EXPECT_EQ(run.err.substr(run.err.size() - std::min(run.err.size(), Warnings(list).size())),
                Warnings(list));
      if (c.edits) {
        EXPECT_EQ(ReadFile(c.options[0] == "-o" ? out : copy), ReadFile(expected));
      }
      if (c.options.empty()) {
        EXPECT_EQ(run.out, ReadFile(expected));
      }
    }
  }
}

TEST(KorvaDictRecodeListTest, ANameIsFoundInAnyFileAndTheListMayBeStandardInput) {
  ScratchDir dir;
  // P02_AGE is only in the example; the odd file's items are not.
  const ProgramRun both = RunProgram({kProgram, "recode", "--items", "-", "--dry-run", kOdd, kExample},
                                     {.stdinText = "P02_AGE\nNOWHERE\n"});
  EXPECT_EQ(both.status, 0);
  EXPECT_EQ(both.err, "standard input:2: warning: no item named 'NOWHERE'\n");
  // A list of good names says nothing.
  const std::string list = dir.File("items.txt");
  WriteFile(list, "P02_AGE\n\n   \nH01_TENURE  the tenure\n");
  const ProgramRun quiet = RunProgram({kProgram, "recode", "--strict", "--items", list, "--check", kExample});
  EXPECT_EQ(quiet.err, kExample + ": would change\n");
  // With a file refused, a name may stand in it: no word of the names.
  const std::string bad = dir.File("bad.json");
  WriteFile(bad, "{\"levels\": [1]}");
  WriteFile(list, "NOWHERE\n");
  const ProgramRun refused =
      RunProgram({kProgram, "recode", "--strict", "--items", list, "--dry-run", kExample, bad});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, bad + ":1:13: error: a level must be a JSON object\n");
}

}  // namespace
}  // namespace korva::testing
