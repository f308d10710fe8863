/*
 * Tests the data file reader by writing data files to a scratch directory, reading them against a
 * layout made from a JSON dictionary, and comparing what a visitor collected with exact expected
 * strings. Layout turns dictionary text into a DataLayout, Recorder turns the reader's callbacks
 * into strings, and FaultsOf joins the two for tests that look only at faults. Faults are compared
 * as whole ordered lists, so a missing fault, an extra one or a changed order fails. Larger
 * generated files push the reader past its chunk size and the identifiers it holds in memory. A
 * few tests call the layout functions directly, without a data file.
 */
#include "edits/data_file.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "dictionary/file_io.h"
#include "edits/field_number.h"
#include "tests/test_support.h"

namespace korva {
namespace {

using testing::MustParse;
using testing::ScratchDir;
using testing::WriteFile;

// Two levels: a household (head H, record R) and its persons (head P,
// record D), each line's kind in column 1.
constexpr char kDictionary[] = R"({"levels": [
  {"name": "HH", "head": {"name": "H", "typeCode": "H", "items": [
     {"name": "ID", "start": 2, "length": 3}]},
   "records": [{"name": "R", "typeCode": "R", "items": [
     {"name": "ROOMS", "start": 2, "length": 2, "valueSets": [{"name": "ROOMS_VS", "values": [
        {"label": "Rooms", "pairs": [{"from": "1", "to": "30"}]},
        {"label": "Refused", "special": "MISSING", "pairs": [{"from": "99"}]}]}]},
     {"name": "NOTE", "length": 3, "contentType": "alpha"}]}]},
  {"name": "PERSON", "head": {"name": "P", "typeCode": "P", "items": [
     {"name": "LINE", "start": 2, "length": 2}]},
   "records": [{"name": "D", "typeCode": "D", "items": [
     {"name": "SEX", "start": 2, "length": 1, "valueSets": [{"name": "SEX_VS", "values": [
        {"label": "Male", "pairs": [{"from": "1"}]},
        {"label": "Female", "pairs": [{"from": "2"}]},
        {"label": "Not asked", "special": "NOTAPPL", "pairs": [{"from": " "}]}]}]},
     {"name": "INCOME", "length": 4, "decimals": 2, "valueSets": [{"name": "INCOME_VS", "values": [
        {"label": "Amount", "pairs": [{"from": "0", "to": "9000"}]},
        {"label": "Refused", "special": "MISSING", "pairs": [{"from": "99.99"}]}]}]},
     {"name": "KIND", "length": 1, "contentType": "alpha", "valueSets": [{"name": "KIND_VS", "values": [
        {"label": "A", "pairs": [{"from": "A"}]}, {"label": "B", "pairs": [{"from": "B "}]}]}]}]}]}
]})";

// Keeps what the reader hands over, a line of text each.
class Recorder : public DataVisitor {
 public:
  // Keeps a reference, so the layout must outlive the recorder.
  explicit Recorder(const DataLayout& layout) : layout_(layout) {}
  void Line(const DataLine& line) override {
    lines.push_back(std::to_string(line.line) + " " + layout_.records[static_cast<size_t>(line.record)].name);
  }
  // Gives "name=text/value", with value -1 where no code matches. The text keeps its blanks, so a
  // short line's padding shows: NOTE read from "R99x" becomes "NOTE=x  /-1".
  void Field(const DataLine&, const DataField& field) override {
    fields.push_back(field.item->name + "=" + std::string(field.text) + "/" + std::to_string(field.value));
  }
  void Fault(const DataFault& fault) override {
    // A field's fault is named by its item, a line's fault by its record, and the fault of a line
    // that is no record's by "-". A duplicate identifier carries the head's item, as in "3:2 ID
    // duplicate-id".
    std::string subject = fault.item >= 0     ? layout_.items[static_cast<size_t>(fault.item)].name
                          : fault.record >= 0 ? layout_.records[static_cast<size_t>(fault.record)].name
                                              : "-";
    faults.push_back(std::to_string(fault.line) + ":" + std::to_string(fault.column) + " " + subject + " " +
                     DataFaultName(fault.kind));
    reasons.push_back(fault.reason);
  }
  std::vector<std::string> lines, fields, faults, reasons;

 private:
  const DataLayout& layout_;
};

// Uses EXPECT because ASSERT returns without a value, which a function returning a layout cannot
// do. After a failure the layout is still returned and the test goes on.
DataLayout Layout(const char* text = kDictionary) {
  DataLayout layout;
  const Error error = MakeDataLayout(MustParse(text), layout);
  EXPECT_TRUE(error.ok()) << error.reason;
  return layout;
}

// The default layout is a temporary that lives until the calling expression ends, so the
// recorder's reference to it holds for the whole read.
std::vector<std::string> FaultsOf(const std::string& data, const DataLayout& layout = Layout()) {
  ScratchDir dir;
  WriteFile(dir.File("data"), data);
  Recorder recorder(layout);
  const DataReadResult result = ReadDataFile(FileSystem::Default(), dir.File("data"), layout, recorder);
  EXPECT_TRUE(result.error.ok()) << result.error.reason;
  return recorder.faults;
}

// Under kDictionary the records are 4 (H), 6 (R), 3 (P) and 7 (D) columns wide. An item without
// `start` follows the one before it: NOTE takes columns 4 to 6, INCOME 3 to 6 and KIND 7.
TEST(DataFileTest, FindsEachFaultWithItsLineAndColumn) {
  // The data is a std::string so that the NUL case can hold bytes after the NUL. Its explicit
  // length of 11 is 5 bytes for the first line and 6 for the second, which leaves the closing line
  // break out.
  struct Case {
    const char* name;
    std::string data;
    std::vector<std::string> faults;
  };
  // INCOME's two implied decimals apply to its codes too: code 9000 is 90.00, so field 9001 is
  // 90.01 and matches nothing, while 9999 is 99.99 and matches the code written with a point. In
  // the cut UTF-8 case the two-byte character starts in column 6, the last of NOTE, so the field
  // holds half of it. The other byte makes the line too long, and that line fault comes before the
  // field's.
  const Case cases[] = {
      {"clean", "H001\nR 1abc\nP01\nD1 500A\nD 9999B\nR99   \n", {}},
      {"no final line break", "H001\nR 1abc", {}},
      {"crlf line ends", "H001\r\nR 1abc\r\n", {}},
      {"unknown record type", "H001\nX 1abc\n", {"2:1 - unknown-record"}},
      {"record before its head", "R 1abc\nH001\n", {"1:1 R before-head"}},
      {"person before any household", "P01\nD1 500A\n", {"1:1 P before-head", "2:1 D before-head"}},
      {"record of a level before its head", "H001\nD1 500A\n", {"2:1 D before-head"}},
      {"duplicate household", "H001\nH002\nH001\n", {"3:2 ID duplicate-id"}},
      {"same person line in two households", "H001\nP01\nH002\nP01\n", {}},
      {"duplicate person", "H001\nP01\nP01\n", {"3:2 LINE duplicate-id"}},
      {"not a number", "H0x1\n", {"1:2 ID not-a-number"}},
      {"leading blanks are a number", "H  1\n", {}},
      {"blank numeric without a blank code", "H001\nR  abc\n", {"2:2 ROOMS blank"}},
      {"blank numeric with a blank code", "H001\nP01\nD  000A\n", {}},
      {"blank numeric without a value set", "H   \n", {}},
      {"code in no value", "H001\nR31abc\n", {"2:2 ROOMS no-value"}},
      {"implied decimals", "H001\nP01\nD19001A\n", {"3:3 INCOME no-value"}},
      {"a point as written", "H001\nP01\nD190.0A\nD199.9A\n", {"4:3 INCOME no-value"}},
      {"text code", "H001\nP01\nD1 000C\n", {"3:7 KIND no-value"}},
      {"short line", "H001\nR 1\n", {"2:4 R short-line"}},
      {"long line", "H001\nR 1abcdef\n", {"2:7 R long-line"}},
      {"bad utf-8", "H001\nR 1\xC3(x\n", {"2:4 NOTE bad-utf8"}},
      {"utf-8 cut at the field's end", "H001\nR 1ab\xC3\xA9\n", {"2:7 R long-line", "2:4 NOTE bad-utf8"}},
      {"nul byte", std::string("H001\nR 1a\0c\n", 11), {"2:5 R nul-byte"}},
      {"cr-only line ends", "H001\rR 1abc\r", {"1:5 H cr-line-end", "2:7 R cr-line-end"}},
      {"empty line", "H001\n\n", {"2:1 - unknown-record"}},
  };
  // Each case has its own file and recorder, so heads and identifiers of one case cannot affect
  // the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FaultsOf(c.data), c.faults);
  }
}

TEST(DataFileTest, HandsEachRecordLineAndFieldWithItsValue) {
  const DataLayout layout = Layout();
  ScratchDir dir;
  WriteFile(dir.File("data"), "H001\nR99x\nP01\nD 9999B\n");
  Recorder recorder(layout);
  const DataReadResult result = ReadDataFile(FileSystem::Default(), dir.File("data"), layout, recorder);
  ASSERT_TRUE(result.error.ok());
  EXPECT_EQ(result.lines, 4);
  EXPECT_EQ(recorder.lines, (std::vector<std::string>{"1 H", "2 R", "3 P", "4 D"}));
  // Values are places in the value set, from 0. ROOMS 99 is the second value, blank SEX matches
  // the blank code in third place, and INCOME 9999 reads as 99.99. KIND matches the code "B "
  // because text codes lose their trailing blanks. ID, NOTE and LINE have no value set, hence -1.
  EXPECT_EQ(recorder.fields, (std::vector<std::string>{"ID=001/-1", "ROOMS=99/1", "NOTE=x  /-1", "LINE=01/-1",
                                                       "SEX= /2", "INCOME=9999/1", "KIND=B/1"}));
  // The line has 4 of R's 6 columns, so the fault stands at column 5, the first one missing.
  EXPECT_EQ(recorder.faults, (std::vector<std::string>{"2:5 R short-line"}));
}

TEST(DataFileTest, ReadsLinesAcrossChunksAndLongerThanAnyRecord) {
  const DataLayout layout = Layout();
  std::string data = "H001\n";
  // A line of 3 MiB: read over several chunks, only its first bytes held.
  data += "R 1abc" + std::string(3 << 20, 'z') + "\n";
  for (int k = 0; k < 200000; ++k) data += "R 1abc\n";
  // The NUL is appended as a char, since a literal converted to a string would end at it. The line
  // has no line break, so the fault must also be found in an unended last line.
  data += std::string("R 1a") + '\0' + "c";
  const std::vector<std::string> faults = FaultsOf(data, layout);
  EXPECT_EQ(faults, (std::vector<std::string>{"2:7 R long-line", "200003:5 R nul-byte"}));
}

TEST(DataFileTest, ALineEndAcrossTheChunksIsOneLineEnd) {
  // The reader takes 1 MiB at a time: a CR LF split between two reads is
  // one line end, a CR alone at the end of a read is one too.
  const size_t chunk = size_t{1} << 20;
  std::string data = "H001\n";
  data += "R 1abc" + std::string(chunk - 1 - data.size() - 6, ' ');
  // Checks the setup: one byte off, and the CR LF would no longer straddle the chunks, so the test
  // could pass without trying the split.
  ASSERT_EQ(data.size(), chunk - 1);
  data += "\r\nR 1abc\n";
  EXPECT_EQ(FaultsOf(data), (std::vector<std::string>{"2:7 R long-line"}));
  data = "H001\n";
  data += "R 1abc" + std::string(chunk - 1 - data.size() - 6, ' ');
  data += "\rR 1abc\n";
  EXPECT_EQ(FaultsOf(data), (std::vector<std::string>{"2:1048571 R cr-line-end", "2:7 R long-line"}));
}

TEST(DataFileTest, FindsDuplicatesPastTheTableInTheSpilledIdentifiers) {
  // Without a type code each line is an H record, and ID takes its columns 1 to 8.
  const DataLayout layout = Layout(R"({"levels": [{"name": "L", "head": {"name": "H", "items": [
      {"name": "ID", "length": 8}]}}]})");
  std::string data;
  const int count = 1200000;
  for (int k = 0; k < count; ++k) {
    char line[16];
    std::snprintf(line, sizeof line, "%08d\n", k);
    data += line;
  }
  data += "00000007\n00999999\n";
  const std::vector<std::string> faults = FaultsOf(data, layout);
  EXPECT_EQ(faults, (std::vector<std::string>{"1200001:1 ID duplicate-id", "1200002:1 ID duplicate-id"}));
}

TEST(DataFileTest, FindsDuplicatesWithinAParentCasePastWhatItHoldsOfIt) {
  // Past 65,536 persons in one household their identifiers join the file's.
  const DataLayout layout = Layout(R"({"levels": [
      {"name": "A", "head": {"name": "HA", "typeCode": "A", "items": [{"name": "ID", "start": 2, "length": 1}]}},
      {"name": "B", "head": {"name": "HB", "typeCode": "B", "items": [{"name": "N", "start": 2, "length": 6}]}}]})");
  std::string data = "A1\n";
  for (int k = 0; k < 70000; ++k) {
    char line[16];
    std::snprintf(line, sizeof line, "B%06d\n", k);
    data += line;
  }
  data += "B000005\nB069999\nA2\nB000005\nB000005\n";
  EXPECT_EQ(FaultsOf(data, layout),
            (std::vector<std::string>{"70002:2 N duplicate-id", "70003:2 N duplicate-id",
                                      "70006:2 N duplicate-id"}));
}

TEST(DataFileTest, MatchesLongValueSetsAsShortOnes) {
  // A value set of many codes, ranges overlapping: the first value in order
  // that holds the number, as a scan from the first code finds it.
  std::string values;
  // Code k runs from 3k to 3k + 5(k mod 4): 0 to 0, 3 to 8, 6 to 16, 9 to 24, 12 to 12 and so on.
  // Number 12 lies in codes 2, 3 and 4 and must give 2, though code 4 starts exactly at it.
  for (int k = 0; k < 40; ++k) {
    if (k) values += ",";
    values += R"({"label": "v", "pairs": [{"from": ")" + std::to_string(k * 3) + R"(", "to": ")" +
              std::to_string(k * 3 + (k % 4) * 5) + R"("}]})";
  }
  const std::string text = R"({"levels": [{"head": {"items": [{"name": "N", "length": 3, "valueSets": [
      {"name": "VS", "values": [)" +
                           values + "]}]}]}}]}";
  const DataLayout layout = Layout(text.c_str());
  const DataItem& item = layout.items[0];
  // 40 codes are more than kLinearCodes, so Finish must have made a sorted index. Without this
  // check the test could pass on the linear scan alone.
  ASSERT_NE(item.sorted, UINT32_MAX);
  // The last range ends at 117 + 15 = 132, so 133 to 139 match nothing, and neither do 1 and 2,
  // between the first two codes.
  for (int x = 0; x < 140; ++x) {
    int32_t want = -1;
    for (uint32_t k = item.codesBegin; k < item.codesEnd && want < 0; ++k) {
      if (layout.codes[k].from <= x && x <= layout.codes[k].to) want = layout.codes[k].value;
    }
    const std::string field = std::to_string(x);
    EXPECT_EQ(layout.Match(item, field, FieldNumber(field, 0)), want) << x;
  }
}

// The reader's own reading of a field's number (without a copy, for the
// usual field) gives what FieldNumber gives, to the bit, for every decimals.
TEST(DataFileTest, ReadsEachNumberAsFieldNumberDoes) {
  const DataLayout layout = Layout(R"({"levels": [{"name": "L", "head": {"name": "H", "items": [
      {"name": "D0", "start": 1, "length": 20},
      {"name": "D2", "start": 21, "length": 20, "decimals": 2},
      {"name": "D15", "start": 41, "length": 20, "decimals": 15}]}}]})");
  // Compares inside the callback, where the field's text and item are at hand. Fault keeps its
  // empty default, so the texts that are no numbers do not fail the test by being reported.
  class Numbers : public DataVisitor {
   public:
    void Field(const DataLine&, const DataField& field) override {
      const std::optional<double> expected = FieldNumber(field.text, field.item->decimals);
      EXPECT_EQ(field.number.has_value(), expected.has_value())
          << field.item->name << " '" << field.text << "'";
      if (field.number && expected) {
        // -0 equals 0 under ==, so the sign needs a comparison of its own; the "  -0" row depends
        // on it.
        EXPECT_EQ(std::signbit(*field.number), std::signbit(*expected)) << "'" << field.text << "'";
        EXPECT_EQ(*field.number, *expected) << field.item->name << " '" << field.text << "'";
      }
      ++fields;
    }
    int fields = 0;
  } numbers;
  // The 20 nines lie beyond 2^53, up to which a double holds whole numbers exactly, so a
  // difference in rounding would show there.
  const std::vector<std::string> texts = {"0",
                                          "   7",
                                          "42   ",
                                          "  -0",
                                          "+15",
                                          "-123",
                                          "123456789012345",
                                          "1234567890123456",
                                          "99999999999999999999",
                                          "-999999999999999",
                                          "12.5",
                                          ".5",
                                          "5.",
                                          "-",
                                          "+",
                                          "1 2",
                                          "1-",
                                          "--1",
                                          "1x",
                                          "0000000000000001",
                                          "1e5"};
  std::string data;
  for (const std::string& text : texts) {
    std::string field = text;
    // Pads to the items' 20 bytes, so three copies fill columns 1 to 60 and the same text is read
    // with 0, 2 and 15 decimals. A text longer than 20 characters would be cut here.
    field.resize(20, ' ');
    data += field + field + field + "\n";
  }
  ScratchDir dir;
  WriteFile(dir.File("data"), data);
  const DataReadResult result = ReadDataFile(FileSystem::Default(), dir.File("data"), layout, numbers);
  EXPECT_TRUE(result.error.ok()) << result.error.reason;
  // The comparisons run only when Field is called, so this catches a read that hands over too
  // little: 21 texts times 3 items is 63 fields.
  EXPECT_EQ(numbers.fields, static_cast<int>(texts.size()) * 3);
}

TEST(DataFileTest, RefusesDictionariesNoDataFileCanFollow) {
  const struct {
    const char* dictionary;
    const char* reason;
  } cases[] = {
      {R"({"levels": [{"head": {"name": "A", "typeCode": "1", "items": [{"name": "X", "length": 1}]},
          "records": [{"name": "B", "items": [{"name": "Y", "length": 1}]}]}]})",
       "record 'B' has no type code and record 'A' one: either every record that has items has a type code, "
       "or none has"},
      {R"({"levels": [{"head": {"name": "A", "typeCode": "1", "items": [{"name": "X", "length": 1}]},
          "records": [{"name": "B", "typeCode": "1", "items": [{"name": "Y", "length": 1}]}]}]})",
       "two records have the type code '1'"},
      {R"({"levels": [{"head": {"name": "A", "typeCode": "1", "items": [{"name": "X", "length": 1}]},
          "records": [{"name": "B", "typeCode": "2", "typeStart": 3, "items": [{"name": "Y", "length": 1}]}]}]})",
       "the type code of record 'B' stands in other columns than that of record 'A'"},
  };
  for (const auto& c : cases) {
    DataLayout layout;
    const Error error = MakeDataLayout(MustParse(c.dictionary), layout);
    EXPECT_EQ(error.kind, ErrorKind::kRefused);
    // The three cases share one error kind, so only the reason shows that the intended rule
    // refused the dictionary.
    EXPECT_EQ(error.reason, c.reason);
  }
}

TEST(DataFileTest, StreamsTheLayoutAsTheModelMakesIt) {
  ScratchDir dir;
  WriteFile(dir.File("dict.json"), kDictionary);
  DataLayout streamed;
  ASSERT_TRUE(ReadDataLayout(FileSystem::Default(), dir.File("dict.json"), streamed).ok());
  const DataLayout made = Layout();
  // An ASSERT, because the loop indexes the streamed items by the other layout's count.
  ASSERT_EQ(streamed.items.size(), made.items.size());
  for (size_t k = 0; k < made.items.size(); ++k) {
    EXPECT_EQ(streamed.items[k].name, made.items[k].name);
    // NOTE, INCOME and KIND have no `start` in the dictionary, so this also compares the columns
    // resolved for them.
    EXPECT_EQ(streamed.items[k].start, made.items[k].start);
    EXPECT_EQ(streamed.items[k].record, made.items[k].record);
  }
  ASSERT_EQ(streamed.records.size(), made.records.size());
  for (size_t k = 0; k < made.records.size(); ++k) {
    EXPECT_EQ(streamed.records[k].name, made.records[k].name);
    EXPECT_EQ(streamed.records[k].head, made.records[k].head);
    EXPECT_EQ(streamed.records[k].width, made.records[k].width);
  }
  EXPECT_EQ(streamed.levels.size(), 2u);
  EXPECT_EQ(streamed.levels[1].name, "PERSON");
  // The records in walk order are H, R, P and D, so the head of PERSON is at place 2.
  EXPECT_EQ(streamed.levels[1].head, made.levels[1].head);
}

}  // namespace
}  // namespace korva
