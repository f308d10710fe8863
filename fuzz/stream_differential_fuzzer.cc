// Holds the stream, the one reader of the file, to itself and to the edits
// made on the model it loads, on arbitrary bytes; and the listing of special
// values (which follows levels and records through the stream's place
// visitor) to the model's walk.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "dictionary/dictionary_file.h"
#include "dictionary/json_stream.h"
#include "dictionary/json_writer.h"
#include "dictionary/memory_file_system.h"
#include "edits/recode.h"
#include "edits/results.h"
#include "edits/special_value_list.h"
#include "edits/special_values.h"
#include "edits/walk.h"

namespace {

using namespace korva;

// What the model gives: ParseDictionary, the edit on the whole model,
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

// The stream read in pieces of `piece` bytes, with every value set written
// again (or, with `listed`, recode mode's item visitor), with a place visitor
// and the notes given out as they come when `places` is set, on a text that
// can go back to any place read, or with `refuseSeeks` on one whose every
// seek fails: its bytes and its error. A seek past what was read is the
// reader's fault and stops the run.
struct Streamed {
  std::string out;
  Error error;
  bool operator==(const Streamed&) const = default;
};
Streamed StreamInPieces(std::string_view text, size_t piece, const ItemNames* listed = nullptr,
                        bool places = false, const ValueEdit* values = nullptr, bool refuseSeeks = false) {
  Streamed got;
  size_t offset = 0, reached = 0;
  StreamTarget target;
  if (places) {
    target.place = [](Place, const std::string* name, std::string& notes) { notes += name ? *name : "-"; };
    target.noteSink = [](std::string_view) {};
  }
  target.sink = [&got](std::string_view s) {
    got.out.append(s);
    return true;
  };
  StreamVisitor visit = [](const CDictItem&, CDictVSet&, std::string&) { return true; };
  if (listed != nullptr) visit = RecodeVisitor(*listed);
  if (values != nullptr) visit = *values;
  got.error = StreamDictionary(
      [&](char* data, size_t size) {
        const size_t n = std::min({size, piece, text.size() - offset});
        std::memcpy(data, text.data() + offset, n);
        offset += n;
        reached = std::max(reached, offset);
        return static_cast<ssize_t>(n);
      },
      [&](int64_t to) {
        if (to < 0 || static_cast<uint64_t>(to) > reached) {
          std::fprintf(stderr, "a seek to %lld, past what was read\n", static_cast<long long>(to));
          std::abort();
        }
        if (refuseSeeks) {
          errno = EIO;
          return false;
        }
        offset = static_cast<size_t>(to);
        return true;
      },
      visit, target);
  if (!got.error.ok()) got.out.clear();
  return got;
}

// The names of every other item of the dictionary, the first included.
ItemNames EveryOtherItem(const CDataDict& dict) {
  ItemNames listed;
  bool take = true;
  ForEachItem(dict, [&](const CDictItem& item) {
    if (take) listed.insert(item.name);
    take = !take;
  });
  return listed;
}

// The special values as the listing gives them, their pairs' unknown
// members and their notes left out (the listing does not carry them).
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
            value.note.clear();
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

// The stream is held to itself: the same bytes and the same error (line and
// column included) however the text falls into reads; what it writes is what
// the model it loads writes; and each edit made as the text passes (the
// value-set visitors of report, sort and delete mode, recode mode's item
// visitor) gives what the same edit made on the whole model gives.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const Streamed whole = StreamInPieces(text, text.size() + 1);
  for (const size_t piece : {size % 13 + 1, size_t{1}}) {
    if (!(StreamInPieces(text, piece) == whole)) {
      std::fprintf(stderr, "reading in pieces of %zu changes the outcome\n", piece);
      std::abort();
    }
  }
  // An input that cannot go back fails where the reader must, with the
  // reason of a failed read; a text already in the layout never needs it.
  const Streamed refusing = StreamInPieces(text, size % 5 + 1, nullptr, false, nullptr, true);
  if (!(refusing == whole) &&
      (refusing.error.kind != ErrorKind::kUnreadable || refusing.error.reason.empty() || whole.out == text)) {
    std::fprintf(stderr, "an input that cannot go back changes the outcome wrongly\n");
    std::abort();
  }
  CDataDict dict;
  const Error loaded = ParseDictionary(text, dict);
  if (!(loaded == whole.error)) std::abort();
  if (!loaded.ok()) {
    if (loaded.kind != ErrorKind::kRefused || loaded.reason.empty() || loaded.line < 1 || loaded.column < 1) {
      std::abort();
    }
    return 0;
  }
  if (SerializeDictionary(dict) != whole.out) {
    std::fprintf(stderr, "the stream writes what its model does not\n");
    std::abort();
  }
  for (Mode mode : {Mode::kReport, Mode::kSort, Mode::kDelete}) {
    std::string byModel, byStream;
    if (!ModelPath(text, mode, byModel) || !StreamPath(text, mode, byStream)) std::abort();
    if (byModel != byStream) {
      std::fprintf(stderr, "mode %d: different output\n--- model\n%s\n--- stream\n%s\n",
                   static_cast<int>(mode), byModel.c_str(), byStream.c_str());
      std::abort();
    }
    // The edit of values, value by value, read in pieces.
    if (mode != Mode::kReport) {
      const ValueEdit edit = SpecialValueEdit(mode);
      const Streamed pieces = StreamInPieces(text, size % 7 + 1, nullptr, false, &edit);
      if (!pieces.error.ok() || pieces.out != byStream) {
        std::fprintf(stderr, "mode %d: the edit of values read in pieces differs\n", static_cast<int>(mode));
        std::abort();
      }
    }
  }
  if (!(StreamInPieces(text, size % 11 + 1, nullptr, true) == whole)) {
    std::fprintf(stderr, "a place visitor changes the outcome\n");
    std::abort();
  }
  if (ListedRows(text) != ModelRows(text)) {
    std::fprintf(stderr, "the listing of special values is not the model's walk\n");
    std::abort();
  }
  const ItemNames listed = EveryOtherItem(dict);
  PrepareListedItems(dict, listed);
  if (StreamInPieces(text, size % 7 + 1, &listed).out != SerializeDictionary(dict)) {
    std::fprintf(stderr, "recode mode: the stream and the model differ\n");
    std::abort();
  }
  return 0;
}
