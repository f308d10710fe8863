#include "edits/export.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <string>
#include <vector>

#include "dictionary/memory_file_system.h"

namespace korva {
namespace {

// A dictionary of one record whose items are given as JSON objects.
std::string Dictionary(const std::vector<std::string>& items) {
  std::string text =
      R"({"version": 1, "name": "D", "levels": [{"name": "L", "head": {"name": "R", "items": [)";
  for (size_t k = 0; k < items.size(); ++k) text += (k ? ", " : "") + items[k];
  return text + "]}}]}";
}

std::string Item(const std::string& name, int length = 1) {
  return R"({"name": ")" + name + R"(", "length": )" + std::to_string(length) + "}";
}

std::string Export(ExportTarget target, const std::string& dictionary, const std::string& data = "d.dat") {
  MemoryFileSystem fs;
  fs.MakeFolder("/tmp", 01777);
  fs.PutFile("/in.json", dictionary);
  ExportRequest request;
  request.target = target;
  request.dataPath = data;
  const ExportOutcome outcome = ExportDictionaryFile(request, "/in.json", "/out", -1, fs);
  EXPECT_TRUE(outcome.error.ok()) << outcome.error.ToString();
  return fs.Content("/out");
}

// The names of the variables, in order, as the output reads the data.
std::vector<std::string> Names(ExportTarget target, const std::vector<std::string>& items) {
  std::vector<std::string> dictItems;
  for (const std::string& name : items) dictItems.push_back(Item(name));
  const std::string text = Export(target, Dictionary(dictItems));
  const std::regex line(target == ExportTarget::kSpss    ? R"(\n  (\S+) \d+-\d+)"
                        : target == ExportTarget::kStata ? R"(\n    \w+ (\S+) \d+-\d+ ///)"
                                                         : R"re(\n  data\[\["([^"]+)"\]\])re");
  std::vector<std::string> names;
  for (auto m = std::sregex_iterator(text.begin(), text.end(), line); m != std::sregex_iterator(); ++m) {
    names.push_back((*m)[1]);
  }
  return names;
}

std::string Value(const std::string& code, const char* special = nullptr, const std::string& label = "L") {
  std::string text = R"({"label": ")" + label + R"(", "pairs": [{"from": ")" + code + R"("}])";
  if (special) text += R"(, "special": ")" + std::string(special) + R"(")";
  return text + "}";
}

std::string ItemWithValues(const std::string& name, int length, const std::vector<std::string>& values,
                           bool numeric = true) {
  std::string text = R"({"name": ")" + name + R"(", "length": )" + std::to_string(length) +
                     (numeric ? "" : R"(, "contentType": "alpha")") +
                     R"(, "valueSets": [{"name": "S", "values": [)";
  for (size_t k = 0; k < values.size(); ++k) text += (k ? ", " : "") + values[k];
  // A second value set, whose codes are not the item's labels.
  return text + R"(]}, {"name": "T", "values": [)" + Value("77", "MISSING") + "]}]}";
}

// The text between `from` and the next `to` after it.
std::string Between(const std::string& text, const std::string& from, const std::string& to) {
  const size_t a = text.find(from);
  if (a == std::string::npos) return "(no " + from + ")";
  const size_t b = text.find(to, a + from.size());
  return text.substr(a + from.size(), b - a - from.size());
}

TEST(ExportSpecialValuesTest, EachCodeOnceInTheOrderFirstMet) {
  // A code twice is refused by the check; "7" and "7." are one value.
  const std::string numeric =
      Dictionary({ItemWithValues("A", 2,
                                 {Value("7", "MISSING"), Value("5", "NOTAPPL"), Value("7.", "DEFAULT"),
                                  Value("1"), Value("9", "MISSING"), Value("5.", "MISSING")})});
  EXPECT_EQ(Between(Export(ExportTarget::kR, numeric), "na_values = c(", ")"), "7, 5, 9");
  // Three codes: SPSS holds them as they are.
  EXPECT_EQ(Between(Export(ExportTarget::kSpss, numeric), "MISSING VALUES A (", ")"), "7, 5, 9");
  const std::string text =
      Dictionary({ItemWithValues("B", 2, {Value("b", "MISSING"), Value("a", "NOTAPPL"), Value("c")}, false)});
  EXPECT_EQ(Between(Export(ExportTarget::kR, text), "na_values = c(", ")"), R"("b ", "a ")");
  EXPECT_EQ(Between(Export(ExportTarget::kSpss, text), "MISSING VALUES B (", ")"), "'b', 'a'");
}

TEST(ExportSpecialValuesTest, AValueSetLongerThanItsBufferStreams) {
  // 200,000 special codes, each value twice (1000 and 1000.), past what
  // waits in memory: every code once, in order; the labels in order; SPSS
  // folds them into a range that holds no valid code, the valid one read
  // back after them.
  std::vector<std::string> values;
  for (int k = 0; k < 200000; ++k) {
    values.push_back(Value(std::to_string(1000 + 2 * (k % 100000)) + (k < 100000 ? "" : "."), "MISSING"));
  }
  values.push_back(Value("5"));
  const std::string dictionary = Dictionary({ItemWithValues("A", 6, values)});
  std::string want;
  for (int k = 0; k < 100000; ++k) want += (k ? ", " : "") + std::to_string(1000 + 2 * k);
  const std::string r = Export(ExportTarget::kR, dictionary);
  EXPECT_EQ(Between(r, "na_values = c(", ")"), want);
  const std::string codes = Between(r, "labels = stats::setNames(c(", ")");
  EXPECT_EQ(codes.substr(0, 12), "1000, 1002, ");
  EXPECT_TRUE(codes.ends_with("200998, 5")) << codes.substr(codes.size() - 40);
  EXPECT_EQ(Between(Export(ExportTarget::kSpss, dictionary), "MISSING VALUES A (", ")"), "1000 THRU 200998");
  // A valid code inside every range: the first three kept.
  values.push_back(Value("50001"));
  EXPECT_EQ(Between(Export(ExportTarget::kSpss, Dictionary({ItemWithValues("A", 6, values)})),
                    "MISSING VALUES A (", ")"),
            "1000, 1002, 1004");
}

TEST(ExportNamesTest, ARenameSkipsEveryNameAnItemAsksFor) {
  // Two items of one name are refused by the check: the names here differ,
  // if only in case.
  const std::string n70(70, 'N'), n64(64, 'N'), n62(62, 'N'), m70(70, 'n'), m62(62, 'n'), x40(40, 'x'),
      x32(32, 'x'), X40(40, 'X'), X30(30, 'X');
  struct Case {
    ExportTarget target;
    std::vector<std::string> items, want;
  } cases[] = {
      // BY is reserved: it must not take the name BY_1 asks for, even
      // though BY_1 comes after it; `by` is the same name ignoring case.
      {ExportTarget::kSpss, {"BY", "BY_1", "by"}, {"BY_2", "BY_1", "by_3"}},
      {ExportTarget::kSpss, {"age", "AGE", "AGE_1"}, {"age", "AGE_2", "AGE_1"}},
      // One counter a name: a name asked for later is skipped, not taken.
      {ExportTarget::kSpss, {"QQ", "qq", "QQ_2", "Qq"}, {"QQ", "qq_1", "QQ_2", "Qq_3"}},
      // Cut at the target's longest name, the suffix within it; a name made
      // valid is a rename too, and takes no name an item asks for.
      {ExportTarget::kSpss, {n70, m70, n64}, {n62 + "_1", m62 + "_2", n64}},
      {ExportTarget::kSpss, {n70, m70}, {n64, m62 + "_1"}},
      {ExportTarget::kStata, {x40, X40}, {x32, X30 + "_1"}},
      {ExportTarget::kStata, {"in", "in_1", "IN"}, {"in_2", "in_1", "IN_3"}},
      {ExportTarget::kR, {"if", "IF_1"}, {"if_2", "IF_1"}},
      {ExportTarget::kR, {"a b", "a_b", "a-b"}, {"a_b_1", "a_b", "a_b_2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(ExportTargetName(c.target) + std::string(": ") + c.items[0]);
    EXPECT_EQ(Names(c.target, c.items), c.want);
  }
}

// Names the check takes as different (a number past SPSS's 64 bytes) that
// SPSS cuts to one.
std::string LongQ(size_t k) { return std::string(64, 'Q') + std::to_string(k); }

TEST(ExportNamesTest, ManyItemsOfOneNameCountOn) {
  std::vector<std::string> items, want;
  for (size_t k = 0; k < 3000; ++k) {
    items.push_back(LongQ(k));
    std::string suffix = "_";
    suffix += std::to_string(k);
    want.push_back(k == 0 ? std::string(64, 'Q') : std::string(64 - suffix.size(), 'Q') + suffix);
  }
  EXPECT_EQ(Names(ExportTarget::kSpss, items), want);
}

TEST(ExportNamesTest, AnInputThatCannotSeekIsReadTwiceFromItsCopy) {
  // Longer than the copy keeps in memory: the second reading comes back
  // from its temporary file.
  std::vector<std::string> items = {Item("BY"), Item("BY_1")};
  for (int k = 0; k < 40000; ++k) items.push_back(Item(LongQ(k)));
  const std::string text = Dictionary(items);
  ASSERT_GT(text.size(), SpillBuffer::kMemoryBound);
  const std::string fromFile = Export(ExportTarget::kSpss, text);
  MemoryFileSystem fs;
  fs.MakeFolder("/tmp", 01777);
  fs.PutStream("/in.json", S_IFIFO);
  const int writeEnd = fs.Open("/in.json", O_WRONLY, 0);
  fs.Write(writeEnd, text.data(), text.size());
  fs.Close(writeEnd);
  ExportRequest request;
  request.dataPath = "d.dat";
  const ExportOutcome outcome = ExportDictionaryFile(request, "/in.json", "/out", -1, fs);
  ASSERT_TRUE(outcome.error.ok()) << outcome.error.ToString();
  const std::string fromFifo = fs.Content("/out");
  EXPECT_NE(fromFifo.find("\n  BY_2 1-1\n  BY_1 2-2\n  " + std::string(64, 'Q') + " 3-3\n  " +
                          std::string(62, 'Q') + "_1 4-4\n"),
            std::string::npos);
  EXPECT_EQ(fromFifo, fromFile);
  EXPECT_EQ(fs.Entries("/tmp"), std::vector<std::string>{});
}

}  // namespace
}  // namespace korva
