// Holds the streaming editor to the model path on arbitrary bytes: both
// refuse the text, or both accept it and give the same report lines and the
// same saved bytes in sort and delete mode, and the listing of special values
// (which follows levels and records through the stream's place visitor) is
// the model's walk.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "dictionary/dictionary_file.h"
#include "dictionary/json_reader.h"
#include "dictionary/json_stream.h"
#include "dictionary/json_writer.h"
#include "dictionary/memory_file_system.h"
#include "edits/results.h"
#include "edits/special_value_list.h"
#include "edits/special_values.h"
#include "edits/walk.h"

namespace {

using namespace korva;

// What the model path gives: ParseDictionary, the edit in memory,
// SerializeDictionary or the report lines.
bool ModelPath(std::string_view text, Mode mode, std::string& out) {
  CDataDict dict;
  if (!ParseDictionary(text, dict).ok()) return false;
  switch (mode) {
    case Mode::kReport: ReportSpecialValues(dict, out); return true;
    case Mode::kSort: SortSpecialValues(dict); break;
    default: DeleteSpecialValues(dict); break;
  }
  out = SerializeDictionary(dict);
  return true;
}

// What the worker gives, streaming on an in-memory file system.
bool StreamPath(std::string_view text, Mode mode, std::string& out) {
  MemoryFileSystem fs;
  fs.PutFile("/in.json", std::string(text));
  fs.PutFile("/out.json", "old");
  char* reportText = nullptr;
  size_t reportSize = 0;
  std::FILE* report = open_memstream(&reportText, &reportSize);
  if (report == nullptr) std::abort();
  const int result =
      ScanSpecialValues("/in.json", "/out.json", mode == Mode::kSort, mode == Mode::kDelete, report, fs);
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
  out = mode == Mode::kReport ? lines : fs.Content("/out.json");
  if (mode == Mode::kReport && fs.Content("/out.json") != "old") std::abort();
  return true;
}

// The stream read in small pieces, so that tokens fall across reads, with
// every value set written again: the same bytes as read in one piece, with a
// place visitor and the notes given out as they come or without.
bool StreamInPieces(std::string_view text, size_t piece, bool places, std::string& out) {
  size_t offset = 0;
  StreamTarget target;
  if (places) {
    target.place = [](Place, const std::string* name, std::string& notes) { notes += name ? *name : "-"; };
    target.noteSink = [](std::string_view) {};
  }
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

// The special values as the listing gives them, their pairs' unknown
// members left out (the listing does not carry them).
std::vector<SpecialValueRow> ListedRows(std::string_view text) {
  MemoryFileSystem fs;
  fs.PutFile("/in.json", std::string(text));
  std::vector<SpecialValueRow> rows;
  if (!ListSpecialValues(
           "/in.json", [&](const SpecialValueRow& row) { rows.push_back(row); }, fs)
           .ok()) {
    std::abort();
  }
  return rows;
}

std::vector<SpecialValueRow> ModelRows(std::string_view text) {
  CDataDict dict;
  if (!ParseDictionary(text, dict).ok()) std::abort();
  std::vector<SpecialValueRow> rows;
  for (const CDictLevel& level : dict.levels) {
    for (int r = HEAD_RECORD_INDEX; r < level.recordCount(); r = r == HEAD_RECORD_INDEX ? 0 : r + 1) {
      const CDictRecord& record = level.GetRecord(r);
      for (const CDictItem& item : record.items) {
        for (const CDictVSet& vset : item.valueSets) {
          for (CDictValue value : vset.values) {
            if (!value.isSpecial) continue;
            value.unknown.clear();
            for (CDictVPair& pair : value.pairs) pair.unknown.clear();
            rows.push_back({"/in.json", level.name, record.name, item.name, vset.name, std::move(value)});
          }
        }
      }
    }
  }
  return rows;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (Mode mode : {Mode::kReport, Mode::kSort, Mode::kDelete}) {
    std::string byModel, byStream;
    const bool modelAccepts = ModelPath(text, mode, byModel);
    const bool streamAccepts = StreamPath(text, mode, byStream);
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
  const bool accepted = StreamInPieces(text, text.size() + 1, false, whole);
  if (StreamInPieces(text, size % 13 + 1, true, pieces) != accepted || pieces != whole) {
    std::fprintf(stderr, "reading in pieces changes the outcome\n");
    std::abort();
  }
  if (accepted && ListedRows(text) != ModelRows(text)) {
    std::fprintf(stderr, "the listing of special values is not the model's walk\n");
    std::abort();
  }
  return 0;
}
