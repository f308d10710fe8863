// What counts as layout for korva-dict and what does not: bytes after the
// canonical text make a file not canonical, and inside an unknown member
// white space and line ends are no difference while a changed value is one.
#include <gtest/gtest.h>

#include "dictionary/json_writer.h"
#include "tests/run_program.h"
#include "tests/test_support.h"

namespace korva::testing {
namespace {

const std::string kProgram = KORVA_BINARY;
const std::string kExample = SourcePath("examples/census.json");

TEST(KorvaDictLayoutTest, BytesAfterTheCanonicalTextAreNotCanonical) {
  ScratchDir dir;
  const std::string canonical = SerializeDictionary(MustParse(ReadFile(kExample)));
  const std::string path = dir.File("d.json");
  for (const std::string& extra : {std::string("\n\n"), std::string(" "), std::string("\r\n")}) {
    WriteFile(path, canonical + extra);
    ProgramRun run = RunProgram({kProgram, "fmt", "--check", path});
    EXPECT_EQ(run.status, 1) << extra.size();
    EXPECT_EQ(run.err, path + ": not in the canonical layout\n");
    run = RunProgram({kProgram, "fmt", path});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(ReadFile(path), canonical);
  }
  EXPECT_EQ(RunProgram({kProgram, "fmt", "--check", path}).status, 0);
}

// A dictionary with an unknown member `x` on its level, a record, a value set
// and a value, each holding `inner`.
std::string WithMembers(const std::string& inner, const char* lineEnd) {
  std::string text = R"({"levels": [{"name": "L", "x": INNER, "records": [{"name": "R", "x": INNER, "items": [
    {"name": "A", "length": 1, "valueSets": [{"name": "V", "x": INNER, "values": [
      {"label": "One", "pairs": [{"from": "1"}], "x": INNER}]}]}]}]}]}
)";
  std::string out;
  for (size_t k = 0; k < text.size(); ++k) {
    if (text.compare(k, 5, "INNER") == 0) {
      out += inner;
      k += 4;
    } else if (text[k] == '\n') {
      out += lineEnd;
    } else {
      out += text[k];
    }
  }
  return out;
}

TEST(KorvaDictLayoutTest, DiffComparesUnknownMembersAsJsonValues) {
  ScratchDir dir;
  const std::string before = dir.File("before.json");
  const std::string after = dir.File("after.json");
  WriteFile(before, WithMembers("{\n \"a\": 1\n}", "\n"));
  // White space, and CRLF against LF, inside the members: equal.
  for (const auto& [inner, lineEnd] :
       {std::pair{"{\n     \"a\": 1\n}", "\n"}, {"{\r\n \"a\": 1\r\n}", "\r\n"}, {"{\"a\":1}", "\n"}}) {
    WriteFile(after, WithMembers(inner, lineEnd));
    const ProgramRun run = RunProgram({kProgram, "diff", before, after});
    EXPECT_EQ(run.status, 0) << inner;
    EXPECT_EQ(run.out + run.err, "") << inner;
  }
  // A changed value inside them: one difference in each, where it is.
  WriteFile(after, WithMembers("{\n \"a\": 2\n}", "\n"));
  const ProgramRun run = RunProgram({kProgram, "diff", before, after});
  EXPECT_EQ(run.status, 1);
  // An object's members come after what it holds.
  EXPECT_EQ(
      run.out,
      "level L record R item A value-set V value 1 member \"x\": changed at .a: 1 -> 2: \"One\" from \"1\"\n"
      "level L record R item A value-set V member \"x\": changed at .a: 1 -> 2\n"
      "level L record R member \"x\": changed at .a: 1 -> 2\n"
      "level L member \"x\": changed at .a: 1 -> 2\n");
}

}  // namespace
}  // namespace korva::testing
