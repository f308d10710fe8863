#include "app/command_line.h"

#include <gtest/gtest.h>

#include <vector>

namespace korva {
namespace {

Classification Classify(std::vector<const char*> args) {
  args.insert(args.begin(), "korva-specials");
  return ClassifyCommandLine(static_cast<int>(args.size()), args.data());
}

TEST(ClassifyCommandLineTest, SelectsTheModeFromCountAndWords) {
  const struct {
    std::vector<const char*> args;
    Mode mode;
  } cases[] = {
      {{}, Mode::kUsage},
      {{"?"}, Mode::kUsage},
      {{"/?"}, Mode::kUsage},
      {{"/h"}, Mode::kUsage},
      {{"/HELP"}, Mode::kUsage},
      {{"-h"}, Mode::kUsage},
      {{"-HeLp"}, Mode::kUsage},
      {{"/H"}, Mode::kUsage},
      {{"help"}, Mode::kReport},
      {{"--help"}, Mode::kReport},
      {{"-s"}, Mode::kReport},
      {{"-help "}, Mode::kReport},
      {{"dict.json"}, Mode::kReport},
      {{""}, Mode::kReport},
      {{"in", "out"}, Mode::kUsage},
      {{"-h", "out"}, Mode::kUsage},
      {{"in", "out", "-s"}, Mode::kSort},
      {{"in", "out", "-sort"}, Mode::kSort},
      {{"in", "out", "-d"}, Mode::kDelete},
      {{"in", "out", "-del"}, Mode::kDelete},
      {{"in", "out", "-S"}, Mode::kRecode},
      {{"in", "out", "-DEL"}, Mode::kRecode},
      {{"in", "out", "-delete"}, Mode::kRecode},
      {{"in", "out", "--sort"}, Mode::kRecode},
      {{"in", "out", "-sorted"}, Mode::kRecode},
      {{"in", "out", "/s"}, Mode::kRecode},
      {{"-h", "in", "out"}, Mode::kRecode},
      {{"items", "in", "out"}, Mode::kRecode},
      {{"-s", "-s", "out"}, Mode::kRecode},
      {{"in", "out", "-s", "x"}, Mode::kUsage},
      {{"?", "?", "?", "?"}, Mode::kUsage},
      {{"a", "b", "c", "d", "e"}, Mode::kUsage},
  };
  for (const auto& c : cases) {
    std::string words;
    for (const char* a : c.args) words += std::string("[") + a + "]";
    const Classification got = Classify(c.args);
    EXPECT_EQ(got.mode, c.mode) << words;
    EXPECT_FALSE(got.sortFlag && got.deleteFlag) << words;
    EXPECT_EQ(got.sortFlag, c.mode == Mode::kSort) << words;
    EXPECT_EQ(got.deleteFlag, c.mode == Mode::kDelete) << words;
  }
}

TEST(ClassifyCommandLineTest, NoProgramNameIsTheUsageText) {
  EXPECT_EQ(ClassifyCommandLine(0, nullptr).mode, Mode::kUsage);
}

}  // namespace
}  // namespace korva
