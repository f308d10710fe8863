// Holds the streaming editor to the model path on arbitrary bytes: both
// refuse the text, or both accept it and give the same report lines and the
// same saved bytes in sort and delete mode.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "dictionary/json_reader.h"
#include "dictionary/json_stream.h"
#include "dictionary/json_text.h"
#include "dictionary/json_writer.h"
#include "dictionary/memory_file_system.h"
#include "edits/results.h"
#include "edits/stream_scan.h"
#include "edits/walk.h"

namespace {

using namespace korva;

// Whether the text, after a byte-order mark, is one JSON value and white
// space, by the checker the model loader uses for unknown members.
bool IsOneJsonValue(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  const char* p = text.data();
  const char* const end = p + text.size();
  std::string why;
  if (!SkipJsonValue(p, end, why)) return false;
  while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
  return p == end;
}

// What the model path gives: ParseDictionary, the scan, SerializeDictionary.
bool ModelPath(std::string_view text, ScanMode mode, std::string& out) {
  CDataDict dict;
  if (!ParseDictionary(text, dict).ok()) return false;
  std::string report;
  ForEachValueSet(dict, [&](CDictItem& item, CDictVSet& vset) { ScanValueSet(item, vset, mode, report); });
  out = mode == ScanMode::kReport ? report : SerializeDictionary(dict);
  return true;
}

// What the streaming path gives, on an in-memory file system.
bool StreamPath(std::string_view text, ScanMode mode, std::string& out) {
  MemoryFileSystem fs;
  fs.PutFile("/in.json", std::string(text));
  fs.PutFile("/out.json", "old");
  char* reportText = nullptr;
  size_t reportSize = 0;
  std::FILE* report = open_memstream(&reportText, &reportSize);
  if (report == nullptr) std::abort();
  const int result = StreamSpecialValues("/in.json", "/out.json", mode == ScanMode::kSort,
                                         mode == ScanMode::kDelete, report, fs);
  std::fclose(report);
  const std::string lines(reportText, reportSize);
  std::free(reportText);
  // Nothing but the input and the output may be left, whatever happened.
  if (fs.Entries("/").size() != 2) std::abort();
  if (result == kCannotOpenFirstFile) {
    if (!lines.empty() || fs.Content("/out.json") != "old") std::abort();
    return false;
  }
  if (result != kSucceeded) std::abort();
  out = mode == ScanMode::kReport ? lines : fs.Content("/out.json");
  if (mode == ScanMode::kReport && fs.Content("/out.json") != "old") std::abort();
  return true;
}

// The stream read in small pieces, so that tokens fall across reads, with
// every value set written again: the same bytes as read in one piece.
bool StreamInPieces(std::string_view text, size_t piece, std::string& out) {
  size_t offset = 0;
  StreamTarget target;
  target.sink = [&out](std::string_view s) {
    out.append(s);
    return true;
  };
  const Error error = StreamDictionary(
      [&](char* data, size_t size) {
        const size_t n = std::min({size, piece, text.size() - offset});
        std::memcpy(data, text.data() + offset, n);
        offset += n;
        return static_cast<ssize_t>(n);
      },
      [](const CDictItem&, CDictVSet&, std::string&) { return true; }, target);
  return error.ok();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (ScanMode mode : {ScanMode::kReport, ScanMode::kSort, ScanMode::kDelete}) {
    std::string byModel, byStream;
    bool modelAccepts = ModelPath(text, mode, byModel);
    const bool streamAccepts = StreamPath(text, mode, byStream);
    // The model loader takes some texts that are not JSON, such as
    // {"levels":[{"name":"":}}]} (a known text it takes without stepping
    // over it lets the parser skip what follows unchecked); the stream
    // must refuse them.
    if (modelAccepts && !IsOneJsonValue(text)) {
      modelAccepts = false;
      byModel.clear();
    }
    if (modelAccepts != streamAccepts) {
      std::fprintf(stderr, "mode %d: the model %s, the stream %s\n", static_cast<int>(mode),
                   modelAccepts ? "accepts" : "refuses", streamAccepts ? "accepts" : "refuses");
      std::abort();
    }
    if (byModel != byStream) {
      std::fprintf(stderr, "mode %d: different output\n--- model\n%s\n--- stream\n%s\n",
                   static_cast<int>(mode), byModel.c_str(), byStream.c_str());
      std::abort();
    }
    // Acceptance does not depend on the mode.
    if (!modelAccepts) break;
  }
  std::string whole, pieces;
  const bool accepted = StreamInPieces(text, text.size() + 1, whole);
  if (StreamInPieces(text, size % 13 + 1, pieces) != accepted || pieces != whole) {
    std::fprintf(stderr, "reading in pieces changes the outcome\n");
    std::abort();
  }
  return 0;
}
