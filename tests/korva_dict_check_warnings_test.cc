// korva-dict check names the known member a misspelt one probably meant;
// the file is still accepted, as an unknown member is legal.
#include <gtest/gtest.h>

#include "tests/run_program.h"
#include "tests/test_support.h"

namespace korva::testing {
namespace {

const std::string kProgram = KORVA_BINARY;

TEST(KorvaDictCheckWarningsTest, AMemberOneSlipFromAKnownOneIsWarnedOfAndTheFileAccepted) {
  ScratchDir dir;
  const std::string good = dir.File("good.json");
  WriteFile(
      good,
      "{\"levels\": [{\"name\": \"P\", \"records\": [{\"items\": [\n"
      "  {\"name\": \"AGE\", \"length\": 3, \"lenght\": 3, \"x-note\": {\"lable\": 1},\n"
      "   \"valueSets\": [{\"values\": [{\"Label\": \"x\", \"pairs\": [{\"from\": \"1\"}]}]}]}]}]}]}\n");
  const std::string expected =
      good + ":2:32: warning: unknown member 'lenght' of an item; did you mean 'length'?\n" + good +
      ":3:31: warning: unknown member 'Label' of a value; did you mean 'label'?\n";
  ProgramRun run = RunProgram({kProgram, "check", "-v", good});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, good + ": ok\n");
  EXPECT_EQ(run.err, expected);
  // A refused file is warned of up to its fault, then refused.
  const std::string bad = dir.File("bad.json");
  WriteFile(bad, "{\"levels\": [{\"records\": [{\"items\": [{\"name\": \"A\", \"lenght\": 1}]}]}]}\n");
  run = RunProgram({kProgram, "check", bad, good});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, bad + ":1:51: warning: unknown member 'lenght' of an item; did you mean 'length'?\n" +
                         bad + ":1:37: error: item 'A' has no 'length'\n" + expected);
  // Members far from every known one, and every member of the example,
  // say nothing.
  const std::string far = dir.File("far.json");
  WriteFile(far, "{\"levels\": [], \"x-range-check\": {\"max\": 30}, \"note\": \"n\", \"weight\": 1.5}\n");
  run = RunProgram({kProgram, "check", far, SourcePath("examples/census.json")});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out + run.err, "");
}

}  // namespace
}  // namespace korva::testing
