/*
 * Tests the counting of a data file's fields by dictionary item and the codebook written from
 * those counts. The counting tests pass a dictionary and data text through CountData, which writes
 * both to a scratch directory, reads the layout, feeds the fields to a CodeCounter and collects
 * one ItemCounts per item. The output tests go through Codebook, which runs the complete writer
 * and returns the written file as a string to search. Most of them share one dictionary and six
 * data lines, so the expected numbers can be worked out by hand from those lines.
 */
#include "edits/codebook.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dictionary/file_io.h"
#include "edits/data_file.h"
#include "tests/test_support.h"

namespace korva {
namespace {

using testing::ScratchDir;
using testing::WriteFile;

// One record of four items: a coded number with a range, a blank NOTAPPL
// and a special kind of its own; a number with implied decimals and no
// value set; a text with codes; a number with no blank code.
constexpr char kDictionary[] = R"({"name": "T", "label": "Test <survey> & \"more\"", "levels": [
  {"name": "L", "label": "The <level>", "head": {"name": "R", "label": "Record & co", "items": [
     {"name": "AGE", "label": "Age", "start": 1, "length": 3, "valueSets": [
       {"name": "AGE_VS", "values": [
         {"label": "Under one", "pairs": [{"from": "0"}]},
         {"label": "Years", "pairs": [{"from": "1", "to": "120"}]},
         {"label": "Not asked", "special": "NOTAPPL", "pairs": [{"from": "   "}]},
         {"label": "Don't know", "special": "MISSING", "pairs": [{"from": "999"}]},
         {"label": "Elsewhere", "special": 7, "pairs": [{"from": "998"}]}]},
       {"name": "AGE_GROUPS", "values": [{"label": "All", "pairs": [{"from": "0", "to": "999"}]}]}]},
     {"name": "INCOME", "label": "=cmd|' /C calc'!A0", "length": 5, "decimals": 2},
     {"name": "KIND", "label": "<b>Kind</b>\u0001", "length": 2, "contentType": "alpha", "valueSets": [
       {"name": "KIND_VS", "values": [
         {"label": "A & B", "pairs": [{"from": "A"}]},
         {"label": "<script>", "pairs": [{"from": "B "}]}]}]},
     {"name": "SEX", "length": 1, "valueSets": [{"name": "SEX_VS", "values": [
         {"label": "Male", "pairs": [{"from": "1"}]}, {"label": "Female", "pairs": [{"from": "2"}]}]}]}]}}
]})";

// AGE, INCOME (2 decimals), KIND, SEX: columns 1-3, 4-8, 9-10, 11.
constexpr char kData[] =
    " 3212.50A 1\n"   // AGE 32 (Years); INCOME 12.50; KIND A; SEX 1
    "  0 1000B 2\n"   // AGE 0; INCOME 10.00; KIND "B "; SEX 2
    "   12.5 ZZ \n"   // AGE blank (NOTAPPL); INCOME 12.5 as written; KIND ZZ (no value); SEX blank
    "999  x  A 9\n"   // AGE MISSING; INCOME not a number; KIND A; SEX 9 (no value)
    "998\n"           // AGE special 7; the rest blank
    "130     B 9\n";  // AGE 130 (no value); INCOME blank; KIND B; SEX 9

// What CountData hands back: the layout read from the dictionary, and the counts in the order of
// the layout's item indexes, so items[0] is the first item.
struct Counted {
  DataLayout layout;
  std::vector<ItemCounts> items;
};

// Uses EXPECT rather than ASSERT because the function returns a value, and a fatal assertion can
// only return from a void function. A failed read is therefore reported and the function still
// goes on to collect counts.
Counted CountData(const std::string& dictionary, const std::string& data) {
  ScratchDir dir;
  WriteFile(dir.File("d.json"), dictionary);
  WriteFile(dir.File("d.dat"), data);
  Counted out;
  EXPECT_TRUE(ReadDataLayout(FileSystem::Default(), dir.File("d.json"), out.layout).ok());
  // The counter keeps a reference to the layout, so out.layout has to be filled before this and
  // must outlive the counter.
  CodeCounter counter(out.layout);
  // Forwards each field the reader hands over to the counter; the line itself is not needed for
  // counting.
  struct Visitor : DataVisitor {
    explicit Visitor(CodeCounter& c) : counter(c) {}
    void Field(const DataLine&, const DataField& field) override { counter.Count(field); }
    CodeCounter& counter;
  } visitor(counter);
  EXPECT_TRUE(ReadDataFile(FileSystem::Default(), dir.File("d.dat"), out.layout, visitor).error.ok());
  // Counts are taken only after the whole data file has been read, and copied out before the
  // counter goes away with this scope.
  for (uint32_t k = 0; k < counter.size(); ++k) out.items.push_back(counter.Counts(k));
  return out;
}

// Each of the six data lines gives one field to every item, even the short line "998", whose
// missing columns count as blank.
TEST(CodeCounterTest, CountsEachFieldOnceByValueKindAndCode) {
  const Counted c = CountData(kDictionary, kData);
  // Fatal on purpose: the indexing below would run past the vector if fewer items came back.
  ASSERT_EQ(c.items.size(), 4u);
  const ItemCounts& age = c.items[0];
  EXPECT_EQ(age.fields, 6);
  // One line falls in each value of AGE_VS: 0, 32, blank, 999 and 998. With the unlisted 130 that
  // accounts for all six fields.
  EXPECT_EQ(age.byValue, (std::vector<int64_t>{1, 1, 1, 1, 1}));
  EXPECT_EQ(age.unlisted, 1);
  ASSERT_EQ(age.unlistedCodes.size(), 1u);
  EXPECT_EQ(age.unlistedCodes[0], (std::pair<std::string, int64_t>{"130", 1}));
  // Valid numbers: 32 (Years), 0 (Under one) and 130 (in no value); the
  // special codes are left out.
  EXPECT_EQ(age.numbers, 3);
  EXPECT_EQ(age.minimum, 0);
  // The special codes 998 and 999 would raise this if they were taken as numbers.
  EXPECT_EQ(age.maximum, 130);
  // 32 + 0 + 130.
  EXPECT_DOUBLE_EQ(age.sum, 162);

  const ItemCounts& income = c.items[1];
  // INCOME has no value set, so its six fields split into one that is no number, two blanks and
  // three unlisted numbers.
  EXPECT_EQ(income.fields, 6);
  EXPECT_EQ(income.notANumber, 1);
  EXPECT_EQ(income.blank, 2);
  // "1250" with 2 implied decimals and "12.5" as written are one code.
  ASSERT_EQ(income.unlistedCodes.size(), 2u);
  EXPECT_EQ(income.unlistedCodes[0], (std::pair<std::string, int64_t>{"10", 1}));
  EXPECT_EQ(income.unlistedCodes[1], (std::pair<std::string, int64_t>{"12.5", 2}));
  // 12.5 + 10 + 12.5; the number written twice in different forms adds twice.
  EXPECT_DOUBLE_EQ(income.sum, 35);

  const ItemCounts& kind = c.items[2];
  // The field "A " matches the code "A" and "B " matches "B ", so trailing padding does not keep a
  // text from its value.
  EXPECT_EQ(kind.byValue, (std::vector<int64_t>{2, 2}));
  EXPECT_EQ(kind.blank, 1);
  ASSERT_EQ(kind.unlistedCodes.size(), 1u);
  EXPECT_EQ(kind.unlistedCodes[0].first, "ZZ");
  EXPECT_EQ(kind.numbers, 0);

  const ItemCounts& sex = c.items[3];
  EXPECT_EQ(sex.byValue, (std::vector<int64_t>{1, 1}));
  // Blank on the third line and past the end of the short fifth line; SEX has no value for blank,
  // so these are not in byValue.
  EXPECT_EQ(sex.blank, 2);
  // The code 9 on two lines: unlisted counts fields, not distinct codes.
  EXPECT_EQ(sex.unlisted, 2);
}

TEST(CodeCounterTest, KeepsUnlistedCodesUpToTheBoundAndCountsTheRest) {
  const std::string dictionary =
      R"({"levels": [{"name": "L", "head": {"name": "R", "items": [{"name": "N", "start": 1, "length": 2}]}}]})";
  std::string data;
  for (int k = 0; k < 30; ++k) {
    // Pads to the item's two columns, so that 7 is written " 7".
    if (k < 10) data += ' ';
    data += std::to_string(k);
    data += '\n';
    // The second line of each pair overlaps the first series: the codes run from 0 to 39, and 10
    // to 29 occur twice.
    data += std::to_string(k + 10);
    data += '\n';
  }
  const Counted c = CountData(dictionary, data);
  const ItemCounts& n = c.items[0];
  EXPECT_EQ(n.fields, 60);
  EXPECT_EQ(n.unlisted, 60);
  // The first twenty codes met are 0 to 19, all seen by k = 9. They hold 30 fields, and codes 20
  // to 39 the other 30, which go to unlistedRest.
  EXPECT_EQ(n.unlistedCodes.size(), CodeCounter::kUnlistedKept);
  int64_t kept = 0;
  for (const auto& [code, count] : n.unlistedCodes) kept += count;
  EXPECT_EQ(kept + n.unlistedRest, 60);
  // Sorted as numbers.
  EXPECT_EQ(n.unlistedCodes.front().first, "0");
  EXPECT_EQ(n.numbers, 60);
}

// Empty data leaves dataPath empty, which asks for the dictionary alone. The descriptor is -1
// because an output path is given.
std::string Codebook(const std::string& dictionary, const std::string& data, CodebookFormat format,
                     CodebookOutcome* outcome = nullptr) {
  ScratchDir dir;
  WriteFile(dir.File("d.json"), dictionary);
  CodebookRequest request;
  request.format = format;
  if (!data.empty()) {
    WriteFile(dir.File("d.dat"), data);
    request.dataPath = dir.File("d.dat");
  }
  const CodebookOutcome got = WriteCodebookFile(request, dir.File("d.json"), dir.File("out"), -1);
  if (outcome) *outcome = got;
  EXPECT_TRUE(got.error.ok()) << got.error.reason;
  return got.error.ok() ? testing::ReadFile(dir.File("out")) : "";
}

TEST(CodebookTest, TextShowsEachItemWithItsValuesAndCounts) {
  const std::string text = Codebook(kDictionary, kData, CodebookFormat::kText);
  EXPECT_NE(text.find("Codebook of T: Test <survey> & \"more\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("== Level L: The <level>\n"), std::string::npos);
  EXPECT_NE(text.find("-- Record R: Record & co (head of L)\n"), std::string::npos);
  EXPECT_NE(text.find("AGE: Age\n  columns 1-3, numeric, 0 decimals\n  fields read: 6\n"), std::string::npos);
  // The blank code is shown in quotes so that its width can be seen; 1 of 6 fields is 16.7%.
  EXPECT_NE(text.find("    \"   \"  NOTAPPL        1   16.7%  Not asked\n"), std::string::npos) << text;
  EXPECT_NE(text.find("    998    special 7      1   16.7%  Elsewhere\n"), std::string::npos);
  EXPECT_NE(text.find("  value set AGE_GROUPS (not counted)\n"), std::string::npos);
  EXPECT_NE(text.find("KIND: <b>Kind</b>\\x01\n  columns 9-10, alphanumeric\n"), std::string::npos);
  EXPECT_NE(text.find("    not a number      1   16.7%\n"), std::string::npos);
  // The mean is 162 / 3, over the valid numbers and not over the six fields read.
  EXPECT_NE(text.find("  valid numbers: 3, minimum 0, maximum 130, mean 54.00\n"), std::string::npos);
  // Without the data: no counts.
  const std::string bare = Codebook(kDictionary, "", CodebookFormat::kText);
  EXPECT_EQ(bare.find("fields read"), std::string::npos);
  EXPECT_NE(bare.find("    1-120             Years\n"), std::string::npos) << bare;
}

TEST(CodebookTest, HtmlEscapesEveryDictionaryText) {
  const std::string html = Codebook(kDictionary, kData, CodebookFormat::kHtml);
  // Searching backwards from position 0 can match only at the start, so this checks the page's
  // first line.
  EXPECT_EQ(html.rfind("<!DOCTYPE html>\n", 0), 0u);
  EXPECT_EQ(html.find("<script>"), std::string::npos);
  EXPECT_EQ(html.find("<b>"), std::string::npos);
  // The control character must appear as the visible text \x01, never as the raw byte.
  EXPECT_EQ(html.find('\x01'), std::string::npos);
  EXPECT_NE(html.find("&lt;b&gt;Kind&lt;/b&gt;\\x01"), std::string::npos);
  EXPECT_NE(html.find("<title>Codebook: T</title>"), std::string::npos);
  // Contents links number the items from 1 through the dictionary, so the third item is i3.
  EXPECT_NE(html.find("<a href=\"#i3\">KIND</a>"), std::string::npos);
  EXPECT_NE(html.find("style=\"width:16.7%\""), std::string::npos);
}

TEST(CodebookTest, CsvQuotesWhatASpreadsheetWouldRun) {
  const std::string csv = Codebook(kDictionary, kData, CodebookFormat::kCsv);
  // A label starting with = gets an apostrophe in front, so a spreadsheet takes it as text and not
  // as a formula.
  EXPECT_NE(csv.find(",\"'=cmd|' /C calc'!A0\","), std::string::npos) << csv;
  EXPECT_NE(csv.find("L,R,INCOME,total,,,,,not a number,,,,,,1,"), std::string::npos);
}

TEST(CodebookTest, ErrorsSayWhichFileAndWriteNothing) {
  ScratchDir dir;
  WriteFile(dir.File("bad.json"), "{\"levels\": [");
  WriteFile(dir.File("good.json"), kDictionary);
  CodebookRequest request;
  // The dictionary is cut off inside its levels array, so it is refused and dataFault stays false.
  CodebookOutcome got = WriteCodebookFile(request, dir.File("bad.json"), dir.File("out"), -1);
  EXPECT_EQ(got.error.kind, ErrorKind::kRefused);
  EXPECT_FALSE(got.dataFault);
  // With a good dictionary the missing data file is what fails, and dataFault tells the two cases
  // apart.
  request.dataPath = dir.File("absent.dat");
  got = WriteCodebookFile(request, dir.File("good.json"), dir.File("out"), -1);
  EXPECT_FALSE(got.error.ok());
  EXPECT_TRUE(got.dataFault);
  // Both calls name the same output path, so one check at the end covers both failures.
  EXPECT_FALSE(testing::FileExists(dir.File("out")));
}

}  // namespace
}  // namespace korva
