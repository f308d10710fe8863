/*
 * Runs the classifier over a table of argument lists and compares the mode it returns, with no
 * mode standing for the usage text.
 */
#include "app/command_line.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace korva {
namespace {

// No mode: the usage text.
constexpr std::optional<Mode> kUsage = std::nullopt;

// Takes the list by value so that the program name can go in front: {"in", "out", "-s"} becomes
// four words, and the count passed is 4.
std::optional<Mode> Classify(std::vector<const char*> args) {
  args.insert(args.begin(), "korva-specials");
  return ClassifyCommandLine(static_cast<int>(args.size()), args.data());
}

TEST(ClassifyCommandLineTest, SelectsTheModeFromCountAndWords) {
  // Rows come in near pairs: "-HeLp" is still a help word, while "-S" is no switch and so becomes
  // the output name of a recode.
  const struct {
    std::vector<const char*> args;
    std::optional<Mode> mode;
  } cases[] = {
      {{}, kUsage},
      {{"?"}, kUsage},
      {{"/?"}, kUsage},
      {{"/h"}, kUsage},
      {{"/HELP"}, kUsage},
      {{"-h"}, kUsage},
      {{"-HeLp"}, kUsage},
      {{"/H"}, kUsage},
      {{"help"}, Mode::kReport},
      {{"--help"}, Mode::kReport},
      {{"-s"}, Mode::kReport},
      {{"-help "}, Mode::kReport},
      {{"dict.json"}, Mode::kReport},
      {{""}, Mode::kReport},
      {{"in", "out"}, kUsage},
      {{"-h", "out"}, kUsage},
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
      {{"in", "out", "-s", "x"}, kUsage},
      {{"?", "?", "?", "?"}, kUsage},
      {{"a", "b", "c", "d", "e"}, kUsage},
  };
  for (const auto& c : cases) {
    std::string words;
    // Brackets make an empty word or a trailing space visible when a row fails, as in [-help ].
    for (const char* a : c.args) words += std::string("[") + a + "]";
    EXPECT_EQ(Classify(c.args), c.mode) << words;
  }
}

TEST(ClassifyCommandLineTest, NoProgramNameIsTheUsageText) {
  // A null argv is fine here because a count of 0 returns before any word is read.
  EXPECT_EQ(ClassifyCommandLine(0, nullptr), kUsage);
}

}  // namespace
}  // namespace korva
