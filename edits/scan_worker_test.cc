// The worker of report, sort and delete mode on files: it streams, and must
// give what the whole dictionary loaded, edited in memory and saved gives.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "dictionary/json_writer.h"
#include "dictionary/memory_file_system.h"
#include "edits/special_values.h"
#include "tests/test_support.h"

namespace korva {
namespace {

using testing::ReadFile;
using testing::ScratchDir;
using testing::SourcePath;
using testing::WriteFile;

struct Outcome {
  int result;
  std::string report;
  std::string saved;
};

// Runs `worker` on real files: IN holds `input`, OUT "old".
template <class Worker>
Outcome RunOnDisk(const std::string& input, const char* flag, Worker worker) {
  ScratchDir dir;
  const std::string in = dir.File("in.json"), out = dir.File("out.json");
  WriteFile(in, input);
  WriteFile(out, "old");
  std::FILE* report = std::tmpfile();
  const bool sort = std::string(flag) == "-s", del = std::string(flag) == "-d";
  Outcome outcome;
  outcome.result = worker(in.c_str(), flag[0] ? out.c_str() : nullptr, sort, del, report);
  std::rewind(report);
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, report)) > 0;) outcome.report.append(buffer, n);
  std::fclose(report);
  outcome.saved = ReadFile(out);
  EXPECT_EQ(dir.Entries().size(), 2u) << "a temporary file was left";
  return outcome;
}

// The model path: the whole dictionary loaded, edited in memory, saved.
int ModelPath(const char* in, const char* out, bool sort, bool del, std::FILE* report) {
  CDataDict dict;
  if (!LoadDictionary(in, dict).ok()) return kCannotOpenFirstFile;
  if (!sort && !del) {
    std::string lines;
    ReportSpecialValues(dict, lines);
    std::fwrite(lines.data(), 1, lines.size(), report);
    return kSucceeded;
  }
  if (del) {
    DeleteSpecialValues(dict);
  } else {
    SortSpecialValues(dict);
  }
  return SaveDictionary(dict, out).ok() ? kSucceeded : kCannotSave;
}
int StreamPath(const char* in, const char* out, bool sort, bool del, std::FILE* report) {
  return ScanSpecialValues(in, out, sort, del, report);
}

TEST(ScanSpecialValuesStreamTest, GivesWhatTheModelPathGivesInEveryMode) {
  const std::string census = ReadFile(SourcePath("examples/census.json"));
  // The example as given, on one line, and cut short.
  std::string oneLine = census;
  for (char& c : oneLine) {
    if (c == '\n') c = ' ';
  }
  const std::string inputs[] = {census, oneLine, census.substr(0, census.size() - 3) + "x"};
  for (const std::string& input : inputs) {
    for (const char* flag : {"", "-s", "-d"}) {
      const Outcome model = RunOnDisk(input, flag, ModelPath);
      const Outcome stream = RunOnDisk(input, flag, StreamPath);
      EXPECT_EQ(stream.result, model.result) << flag;
      EXPECT_EQ(stream.report, model.report) << flag;
      EXPECT_EQ(stream.saved, model.saved) << flag;
    }
  }
  EXPECT_EQ(RunOnDisk(census, "", StreamPath).report.size(), 7 * 92u);
}

// A valid start of any length followed by a fault at the very end.
std::string RefusedAtTheEnd() {
  std::string text = R"({"levels": [{"head": {"items": [)";
  for (int i = 0; i < 20000; ++i) {
    if (i > 0) text += ',';
    text.append(R"({"name": "I)").append(std::to_string(i));
    text +=
        R"(", "length": 1, "valueSets": [{"name": "V", "values": [{"label": "x", "special": "MISSING"}]}]})";
  }
  return text + "]}}]} trailing";
}

TEST(ScanSpecialValuesStreamTest, ALateRefusalWritesNothing) {
  const std::string text = RefusedAtTheEnd();
  for (const char* flag : {"", "-s", "-d"}) {
    MemoryFileSystem fs;
    fs.PutFile("/in.json", text);
    fs.PutFile("/out.json", "old");
    fs.PutStream("/fifo", S_IFIFO);
    for (const char* out : {"/out.json", "/fifo", "/new.json"}) {
      char* lines = nullptr;
      size_t size = 0;
      std::FILE* report = open_memstream(&lines, &size);
      const bool sort = std::string(flag) == "-s", del = std::string(flag) == "-d";
      EXPECT_EQ(ScanSpecialValues("/in.json", flag[0] ? out : nullptr, sort, del, report, fs),
                kCannotOpenFirstFile)
          << flag << " " << out;
      std::fclose(report);
      EXPECT_EQ(std::string(lines, size), "") << "report lines were not held back";
      std::free(lines);
    }
    EXPECT_EQ(fs.Content("/out.json"), "old");
    EXPECT_EQ(fs.Content("/fifo"), "");
    EXPECT_EQ(fs.Entries("/"), (std::vector<std::string>{"fifo", "in.json", "out.json"}));
  }
}

TEST(ScanSpecialValuesStreamTest, AFaultOfTheInputCountsBeforeAFailedSave) {
  const std::string census = ReadFile(SourcePath("examples/census.json"));
  const struct {
    const char* name;
    std::string input;  // "" for no input file at all
    const char* output;
    int result;
  } cases[] = {
      {"no input", "", "/out.json", kCannotOpenFirstFile},
      {"no input, no output folder", "", "/missing/out.json", kCannotOpenFirstFile},
      {"bad input, no output folder", RefusedAtTheEnd(), "/missing/out.json", kCannotOpenFirstFile},
      {"bad input, output a folder", RefusedAtTheEnd(), "/folder", kCannotOpenFirstFile},
      {"good input, no output folder", census, "/missing/out.json", kCannotSave},
      {"good input, output a folder", census, "/folder", kCannotSave},
      {"good input, output a stream", census, "/fifo", kSucceeded},
      {"good input, saved over itself", census, "/in.json", kSucceeded},
  };
  for (const auto& c : cases) {
    MemoryFileSystem fs;
    if (!c.input.empty()) fs.PutFile("/in.json", c.input);
    fs.MakeFolder("/folder");
    fs.PutStream("/fifo", S_IFIFO);
    EXPECT_EQ(ScanSpecialValues("/in.json", c.output, true, false, stdout, fs), c.result) << c.name;
  }
}

TEST(ScanSpecialValuesStreamTest, SavesOnTheFileSystemItIsGiven) {
  const std::string census = ReadFile(SourcePath("examples/census.json"));
  MemoryFileSystem fs;
  fs.PutFile("/in.json", census);
  fs.PutFile("/out.json", "old");
  EXPECT_EQ(ScanSpecialValues("/in.json", "/out.json", false, true, stdout, fs), kSucceeded);
  CDataDict dict = testing::MustParse(census);
  DeleteSpecialValues(dict);
  EXPECT_EQ(fs.Content("/out.json"), SerializeDictionary(dict));
}

}  // namespace
}  // namespace korva
