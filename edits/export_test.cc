#include "edits/export.h"

#include <gtest/gtest.h>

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

TEST(ExportNamesTest, ARenameSkipsEveryNameAnItemAsksFor) {
  const std::string n70(70, 'N'), n64(64, 'N'), n62(62, 'N'), x40(40, 'x'), x32(32, 'x'), x30(30, 'x');
  struct Case {
    ExportTarget target;
    std::vector<std::string> items, want;
  } cases[] = {
      // BY is reserved: it must not take the name BY_1 asks for, even
      // though BY_1 comes after it; `by` is the same name ignoring case.
      {ExportTarget::kSpss, {"BY", "BY_1", "by"}, {"BY_2", "BY_1", "by_3"}},
      {ExportTarget::kSpss, {"age", "AGE", "AGE_1"}, {"age", "AGE_2", "AGE_1"}},
      // One counter a name: a name asked for later is skipped, not taken.
      {ExportTarget::kSpss, {"Q", "Q", "Q_2", "Q"}, {"Q", "Q_1", "Q_2", "Q_3"}},
      // Cut at the target's longest name, the suffix within it; a name made
      // valid is a rename too, and takes no name an item asks for.
      {ExportTarget::kSpss, {n70, n70, n64}, {n62 + "_1", n62 + "_2", n64}},
      {ExportTarget::kSpss, {n70, n70}, {n64, n62 + "_1"}},
      {ExportTarget::kStata, {x40, x40}, {x32, x30 + "_1"}},
      {ExportTarget::kStata, {"in", "in_1", "IN"}, {"in_2", "in_1", "IN_3"}},
      {ExportTarget::kR, {"if", "IF_1"}, {"if_2", "IF_1"}},
      {ExportTarget::kR, {"a b", "a_b", "a-b"}, {"a_b_1", "a_b", "a_b_2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(ExportTargetName(c.target) + std::string(": ") + c.items[0]);
    EXPECT_EQ(Names(c.target, c.items), c.want);
  }
}

TEST(ExportNamesTest, ManyItemsOfOneNameCountOn) {
  std::vector<std::string> items(3000, "Q"), want;
  for (size_t k = 0; k < items.size(); ++k) want.push_back(k == 0 ? "Q" : "Q_" + std::to_string(k));
  EXPECT_EQ(Names(ExportTarget::kSpss, items), want);
}

}  // namespace
}  // namespace korva
