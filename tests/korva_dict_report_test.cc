// korva-dict report's text columns, as wide on screen as their widest cell
// over every file listed, and its JSON for a file name that is not UTF-8.
#include <gtest/gtest.h>

#include "tests/run_program.h"
#include "tests/test_support.h"

namespace korva::testing {
namespace {

const std::string kProgram = KORVA_BINARY;
const std::string kExample = SourcePath("examples/census.json");

// Columns on screen of the fixtures' text: ASCII 1, the CJK characters
// (three bytes, lead 0xE4 to 0xE9) 2, other UTF-8 characters 1.
size_t Columns(std::string_view text) {
  size_t columns = 0;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte & 0xC0) == 0x80) continue;
    columns += byte >= 0xE4 && byte <= 0xE9 ? 2 : 1;
  }
  return columns;
}

std::string FromBase64(std::string_view text) {
  static constexpr std::string_view kDigits =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string bytes;
  uint32_t bits = 0;
  int count = 0;
  for (const char c : text) {
    if (c == '=') break;
    bits = (bits << 6) | static_cast<uint32_t>(kDigits.find(c));
    count += 6;
    if (count >= 8) {
      count -= 8;
      bytes += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  return bytes;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

TEST(KorvaDictReportTest, TextColumnsAreAsWideOnScreenAsTheirWidestCellInAnyFile) {
  ScratchDir dir;
  // A level named in wide characters, an item with an accent, a code of
  // ten digits, and a short file name beside a long one. Both stand in the
  // scratch folder, so the long one is the widest wherever the repository
  // and the temporary folder are.
  const std::string wide = dir.File("w.json");
  const std::string example = dir.File(std::string(48, 'e') + ".json");
  WriteFile(example, ReadFile(kExample));
  WriteFile(wide, R"({"levels": [{"name": "年齢年齢年齢年齢年齢", "records": [{"name": "R", "items": [
    {"name": "Åge", "length": 3, "valueSets": [{"name": "V", "values": [
      {"label": "odd", "special": 1234567890, "pairs": [{"from": "999"}]}]}]}]}]}]})");
  const ProgramRun run = RunProgram({kProgram, "report", wide, example});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::vector<std::string> lines = Lines(run.out);
  ASSERT_GT(lines.size(), 3u);
  const std::string& head = lines[0];
  // Where each head's column starts on screen.
  std::vector<size_t> starts;
  for (const char* name : {"LEVEL", "RECORD", "ITEM", "VALUE SET", "KIND", "KEYWORD", "PAIRS", "LABEL"}) {
    starts.push_back(Columns(head.substr(0, head.find(name))));
  }
  EXPECT_EQ(starts[0], example.size() + 2);   // the widest file name
  EXPECT_EQ(starts[1] - starts[0], 20u + 2);  // ten wide characters
  EXPECT_EQ(starts[5] - starts[4], 10u + 2);  // ten digits
  size_t rows = 0;
  for (size_t k = 1; k < lines.size() && !lines[k].empty(); ++k, ++rows) {
    // Every cell starts under its head: two blanks before each start.
    for (const size_t start : starts) {
      size_t bytes = 0;
      while (Columns(lines[k].substr(0, bytes)) < start) ++bytes;
      EXPECT_EQ(lines[k].substr(bytes - 2, 2), "  ") << lines[k];
      EXPECT_NE(lines[k][bytes], ' ') << lines[k];
    }
  }
  EXPECT_EQ(rows, 1u + Lines(RunProgram({kProgram, "report", "--format=csv", kExample}).out).size() - 1);
}

TEST(KorvaDictReportTest, AFileNameThatIsNotUtf8GivesValidJsonWithItsBytes) {
  ScratchDir dir;
  const std::string name = dir.File("caf\xE9.json");
  WriteFile(name, ReadFile(kExample));
  const ProgramRun run = RunProgram({kProgram, "report", "--format", "json", name});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string first = Lines(run.out).at(0);
  // The folder's name is ASCII: the name in JSON ends with U+FFFD for the
  // byte, and "file-bytes" holds it whole in base64.
  const std::string shown = dir.File("caf\xEF\xBF\xBD.json");
  EXPECT_EQ(first.substr(0, 10 + shown.size()), "{\"file\":\"" + shown + "\"");
  const size_t bytes = first.find(",\"file-bytes\":\"");
  ASSERT_EQ(bytes, 10 + shown.size()) << first;
  const size_t from = bytes + 15;
  EXPECT_EQ(FromBase64(first.substr(from, first.find('"', from) - from)), name);
}

}  // namespace
}  // namespace korva::testing
