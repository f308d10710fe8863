// The worker of report, sort and delete mode on files: it streams, and must
// give what the whole dictionary loaded, edited in memory and saved gives.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>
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
  // The example as given, on one line, cut short, and after more white
  // space than the look at how the input starts reads ahead.
  std::string oneLine = census;
  for (char& c : oneLine) {
    if (c == '\n') c = ' ';
  }
  const std::string inputs[] = {census, oneLine, census.substr(0, census.size() - 3) + "x",
                                std::string(100000, ' ') + census};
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
  // The report's lines and the text for the stream are long enough to wait
  // in a temporary file.
  const std::string text = RefusedAtTheEnd();
  for (const char* flag : {"", "-s", "-d"}) {
    MemoryFileSystem fs;
    fs.set_unnamed_files(flag[0] != '-');
    fs.MakeFolder("/tmp", 01777);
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
    EXPECT_EQ(fs.Entries("/"), (std::vector<std::string>{"fifo", "in.json", "out.json", "tmp"}));
    EXPECT_EQ(fs.Entries("/tmp"), std::vector<std::string>{});
    EXPECT_EQ(fs.OpenUnnamedFiles(), 0u);
  }
}

// A dictionary of `count` items, each with a value set that holds a special
// value: its report and its sorted text are each longer than what waits in
// memory before a temporary file takes it.
CDataDict ManySpecials(int count) {
  std::vector<CDictItem> items;
  for (int i = 0; i < count; ++i) {
    const std::string name = "ITEM" + std::to_string(i);
    items.push_back(testing::Item(
        name, 3,
        {testing::VSet(name + "_VS", {testing::Special(MISSING, "M", "999"), testing::Value("one", "1")})}));
  }
  return testing::DictWithItems(std::move(items));
}

// Runs report mode on `fs`; the lines it printed.
int Report(MemoryFileSystem& fs, std::string& lines) {
  char* text = nullptr;
  size_t size = 0;
  std::FILE* report = open_memstream(&text, &size);
  const int result = ScanSpecialValues("/in.json", nullptr, false, false, report, fs);
  std::fclose(report);
  lines.assign(text, size);
  std::free(text);
  return result;
}

TEST(ScanSpecialValuesStreamTest, ManyReportLinesAndALongTextForAStreamComeBackWholeAndInOrder) {
  const CDataDict dict = ManySpecials(20000);
  std::string expectedLines;
  ReportSpecialValues(dict, expectedLines);
  ASSERT_GT(expectedLines.size(), SpillBuffer::kMemoryBound);
  CDataDict sorted = dict;
  SortSpecialValues(sorted);
  const std::string expectedText = SerializeDictionary(sorted);
  for (const bool unnamed : {false, true}) {
    MemoryFileSystem fs;
    fs.set_unnamed_files(unnamed);
    fs.MakeFolder("/tmp", 01777);
    fs.PutFile("/in.json", SerializeDictionary(dict));
    fs.PutStream("/fifo", S_IFIFO);
    std::string lines;
    EXPECT_EQ(Report(fs, lines), kSucceeded);
    EXPECT_TRUE(lines == expectedLines) << "the report differs";
    EXPECT_EQ(ScanSpecialValues("/in.json", "/fifo", true, false, stdout, fs), kSucceeded);
    EXPECT_TRUE(fs.Content("/fifo") == expectedText) << "the text differs";
    EXPECT_EQ(fs.Entries("/tmp"), std::vector<std::string>{});
    EXPECT_EQ(fs.OpenUnnamedFiles(), 0u);
  }
}

// Makes the temporary file's creation, a write to it or a read from it fail,
// or has memory run out as the text comes back from it (the allocation of a
// piece to read it into throws, as the allocator's refusal does).
class TemporaryFileFaults : public MemoryFileSystem {
 public:
  enum class Fault { kNoFolder, kCreate, kWrite, kRead, kOutOfMemory };
  explicit TemporaryFileFaults(Fault fault) : fault_(fault) {
    set_unnamed_files(true);
    if (fault != Fault::kNoFolder) MakeFolder("/tmp", 01777);
  }
  int OpenScratch(int folder) override {
    if (fault_ == Fault::kCreate) return Fail(EACCES);
    scratch_ = MemoryFileSystem::OpenScratch(folder);
    return scratch_;
  }
  ssize_t Write(int fd, const char* data, size_t size) override {
    return fault_ == Fault::kWrite && fd == scratch_ ? Fail(ENOSPC) : MemoryFileSystem::Write(fd, data, size);
  }
  ssize_t ReadAt(int fd, char* data, size_t size, off_t offset) override {
    if (fault_ == Fault::kOutOfMemory && fd == scratch_) throw std::bad_alloc();
    return fault_ == Fault::kRead && fd == scratch_ ? Fail(EIO)
                                                    : MemoryFileSystem::ReadAt(fd, data, size, offset);
  }

 private:
  static int Fail(int error) {
    errno = error;
    return -1;
  }
  Fault fault_;
  int scratch_ = -1;
};

// Never a short report or a signal: the run fails, and the front end says so.
TEST(ScanSpecialValuesStreamTest, ATemporaryFileThatFailsFailsTheSaveOrTheReportAndWritesNothing) {
  using Fault = TemporaryFileFaults::Fault;
  const std::string text = SerializeDictionary(ManySpecials(20000));
  for (const Fault fault :
       {Fault::kNoFolder, Fault::kCreate, Fault::kWrite, Fault::kRead, Fault::kOutOfMemory}) {
    TemporaryFileFaults fs(fault);
    fs.PutFile("/in.json", text);
    fs.PutStream("/fifo", S_IFIFO);
    EXPECT_EQ(ScanSpecialValues("/in.json", "/fifo", true, false, stdout, fs), kCannotSave);
    EXPECT_EQ(fs.Content("/fifo"), "");
    std::string lines;
    EXPECT_EQ(Report(fs, lines), kCannotWriteReport);
    EXPECT_EQ(lines, "");
    EXPECT_EQ(fs.OpenUnnamedFiles(), 0u);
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
